// One resumable upload of a file over one connection: created, then PATCHed
// in chunks, each sent only after the one before was acknowledged.
//   tus_bench <port> <file> <chunk bytes>
// Prints the seconds it took and where the photo was saved.
#include "loopback.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The answer's head (its body, if any, is read and dropped); "" on failure.
std::string answer_head(int fd)
{
    std::string in;
    char buffer[4096];
    // The head can arrive in several pieces, and the last piece may already hold part of the body,
    // so everything received is kept in one string.
    while (in.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return "";
        in.append(buffer, static_cast<std::size_t>(n));
    }
    std::size_t end = in.find("\r\n\r\n") + 4;
    std::size_t length = 0;
    // Only a match inside the head counts, since body text could contain the same words. The 16 is
    // the length of the name with its colon and space; without the header the length stays 0.
    if (auto at = in.find("Content-Length: "); at != std::string::npos && at < end)
        length = std::strtoul(in.c_str() + at + 16, nullptr, 10);
    // The body must be taken off the connection too, or its bytes would be read as the start of
    // the next answer.
    while (in.size() < end + length) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return "";
        in.append(buffer, static_cast<std::size_t>(n));
    }
    return in.substr(0, end);
}

std::string header(const std::string& head, const std::string& name)
{
    // The line break in front ties the name to the start of a line, so asking for Location does
    // not match inside a longer header name. Upper and lower case must agree.
    auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return "";
    // Skips the line break, the name, the colon and the space: 8 + 4 = 12 characters for Location.
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
}

}  // namespace

int main(int argc, char** argv)
{
    // Exit status 2 stands for wrong arguments or a file that cannot be read, 1 for a failure on
    // the service's side of the exchange.
    if (argc != 4) {
        std::fprintf(stderr, "usage: tus_bench <port> <file> <chunk bytes>\n");
        return 2;
    }
    int port = std::atoi(argv[1]);
    int file = ::open(argv[2], O_RDONLY);
    struct stat st {};
    if (file < 0 || ::fstat(file, &st) != 0)
        return 2;
    std::size_t chunk = std::strtoul(argv[3], nullptr, 10);
    auto size = static_cast<std::uint64_t>(st.st_size);
    int fd = connect_loopback(port);
    if (fd < 0)
        return 1;

    // The connection is already open here, so the time covers the creation, the chunks and their
    // answers, but not connecting.
    auto began = std::chrono::steady_clock::now();
    std::string create = "POST /files/ HTTP/1.1\r\nHost: 127.0.0.1\r\nTus-Resumable: 1.0.0\r\nUpload-Length: " +
                         std::to_string(size) +
                         "\r\nUpload-Metadata: project YmVuY2g=,device_id dHVzLWJlbmNo,filename YmlnLmpwZw==\r\n"
                         "Content-Length: 0\r\n\r\n";
    send_all(fd, create.data(), create.size());
    std::string head = answer_head(fd);
    std::string location = header(head, "Location");
    if (location.empty()) {
        std::fprintf(stderr, "creation failed: %s\n", head.c_str());
        return 1;
    }
    // The next chunk is read while the service answers the one before, so
    // that the client's own reading is not what is measured.
    std::vector<char> buffer(chunk), next(chunk);
    // An offset at or past the end succeeds without reading, which lets the loop ask for the chunk
    // after the last. For 2500 bytes in chunks of 1000 it reads 1000, 1000 and 500, then returns
    // true at 2500. A short read counts as a failure.
    auto read_chunk = [&](std::vector<char>& into, std::uint64_t offset) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, size - offset));
        return offset >= size || ::pread(file, into.data(), n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
    };
    if (!read_chunk(buffer, 0))
        return 2;
    std::string saved_as;
    for (std::uint64_t offset = 0; offset < size;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, size - offset));
        std::string patch = "PATCH " + location + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTus-Resumable: 1.0.0\r\n"
                            "Content-Type: application/offset+octet-stream\r\nUpload-Offset: " +
                            std::to_string(offset) + "\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
        // Sends n bytes, not the whole buffer: on a shorter last chunk the rest of the buffer is
        // left from an earlier one.
        if (!send_all(fd, patch.data(), patch.size()) || !send_all(fd, buffer.data(), n))
            return 1;
        if (!read_chunk(next, offset + n))
            return 2;
        // The old chunk has been handed to the socket by now, so its buffer can be given up and
        // reused for the following read.
        buffer.swap(next);
        head = answer_head(fd);
        if (head.find(" 204 ") == std::string::npos) {
            std::fprintf(stderr, "PATCH at %llu failed: %s\n", static_cast<unsigned long long>(offset), head.c_str());
            return 1;
        }
        // The offset moves only after a 204, so each PATCH names the end of the acknowledged
        // bytes. The saved name is overwritten every time; the last answer's value decides the
        // output and the exit status.
        offset += n;
        saved_as = header(head, "Photo-Saved-As");
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("%.3f %s\n", seconds, saved_as.c_str());
    return saved_as.empty() ? 1 : 0;
}
