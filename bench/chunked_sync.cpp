// What acknowledging every chunk durably costs this disk, without HTTP: a
// file of the given size written in 64 KiB pieces with writeback started
// every MiB and waited for one MiB behind (as the service writes an
// upload's bytes), synced once at the end, then again with a data sync
// after every chunk.
//   chunked_sync <file> <MiB> <chunk bytes>
// Prints the seconds of each and their ratio (one sync / a sync per chunk).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr std::size_t PIECE = 64 * 1024;
constexpr std::size_t STEP = 1024 * 1024;

double seconds_to_write(const char* path, std::size_t total, std::size_t chunk)
{
    int fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        std::perror(path);
        std::exit(2);
    }
    std::vector<char> piece(PIECE, 'x');
    auto began = std::chrono::steady_clock::now();
    std::size_t size = 0, started = 0;
    while (size < total) {
        if (::write(fd, piece.data(), PIECE) != static_cast<ssize_t>(PIECE)) {
            std::perror("write");
            std::exit(2);
        }
        size += PIECE;
        if (size - started >= STEP) {
            if (started >= STEP) {
                auto before = static_cast<off_t>(started - STEP);
                ::sync_file_range(fd, before, STEP,
                                  SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
                ::posix_fadvise(fd, before, STEP, POSIX_FADV_DONTNEED);
            }
            ::sync_file_range(fd, static_cast<off_t>(started), static_cast<off_t>(size - started),
                              SYNC_FILE_RANGE_WRITE);
            started = size;
        }
        if (size % chunk == 0 || size == total)
            ::fdatasync(fd);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ::close(fd);
    ::unlink(path);
    return seconds;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: chunked_sync <file> <MiB> <chunk bytes>\n");
        return 2;
    }
    std::size_t total = std::strtoul(argv[2], nullptr, 10) << 20;
    std::size_t chunk = std::strtoul(argv[3], nullptr, 10);
    if (chunk == 0 || chunk % PIECE != 0) {
        std::fprintf(stderr, "chunk bytes must be a multiple of %zu\n", PIECE);
        return 2;
    }
    ::sync();
    double once = seconds_to_write(argv[1], total, total);
    ::sync();
    ::sleep(2);
    double each = seconds_to_write(argv[1], total, chunk);
    std::printf("one sync %.3f s, a sync per chunk %.3f s, ratio %.2f\n", once, each, once / each);
    return 0;
}
