/*
 * A test-side HTTP client over raw sockets, plus the code that starts the service's executable,
 * watches it and cleans up after it. Requests are built as plain strings and sent as they stand,
 * so a test can choose the bytes, the pieces and the timing; answers come back through read_until,
 * with parse_reply judging when one is whole. start_with_store joins the parts: a fresh folder, a
 * claimed port, a written config and a forked process held by a Service handle. Starting does not
 * wait for the service to answer, so wait_ready comes before the first request. The handle's pid
 * is -1 once its process has been reaped, and its other methods rely on that.
 */
#include "http_client.h"

#include "text.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace fs = std::filesystem;
using namespace std::chrono;

int connect_loopback(int port)
{
    // The caller owns the returned descriptor and must close it. SOCK_CLOEXEC keeps it out of a
    // service started while the connection is open, which would otherwise hold the connection open
    // too.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // Without this the kernel may hold back a small write until earlier data is acknowledged, and
    // the pieces of send_request would reach the server merged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

namespace {

bool send_all(int fd, const char* data, std::size_t size)
{
    // send() may take fewer bytes than offered, so the loop moves on by what was taken until
    // nothing is left.
    while (size > 0) {
        // MSG_NOSIGNAL turns a connection the server has closed into an error return; the default
        // SIGPIPE would end the whole test program.
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Parses what has been read; true once a whole answer is there.
bool parse_reply(const std::string& raw, HttpReply& reply, bool head_only)
{
    // read_until has this called again on all the bytes so far after each read, so it starts from
    // scratch every time. A false result can leave status and headers already filled in, which is
    // why read_reply resets the status.
    auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos)
        return false;
    std::istringstream head(raw.substr(0, end));
    std::string line;
    std::getline(head, line);
    // For "HTTP/1.1 200 OK" the text after the first space is "200 OK", and atoi stops at the next
    // space, giving 200.
    reply.status = std::atoi(line.substr(line.find(' ') + 1).c_str());
    reply.headers.clear();
    while (std::getline(head, line)) {
        // getline splits at "\n" only, so the "\r" of each line end is still there.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        // A value of nothing but spaces gives npos here, and erase then empties it.
        value.erase(0, value.find_first_not_of(' '));
        // A field sent on several lines: its values a line each.
        auto [field, added] = reply.headers.emplace(name, value);
        // emplace leaves an existing entry alone, so the later value is appended: "a: 1" followed
        // by "a: 2" ends as "1\n2".
        if (!added)
            field->second += "\n" + value;
    }
    // An answer without Content-Length counts as having an empty body and is whole once its
    // headers are. The count() test keeps operator[] from adding an empty entry to the headers the
    // test will look at.
    std::size_t length = std::stoul(reply.headers.count("content-length") ? reply.headers["content-length"] : "0");
    // The answer to HEAD may state the length of a body that is not sent; waiting for it would
    // last until the deadline.
    if (head_only)
        return true;
    // The 4 is the blank line "\r\n\r\n" itself. With the headers ending at 100 and a length of
    // 20, at least 124 bytes must be there.
    if (raw.size() < end + 4 + length)
        return false;
    reply.body = raw.substr(end + 4, length);
    return true;
}

// Reads into `raw` until `done` says so, the peer closes (true is returned),
// or the deadline passes.
template <class Done>
bool read_until(int fd, std::string& raw, steady_clock::time_point deadline, Done&& done)
{
    char buffer[65536];
    while (steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // The deadline can pass between the loop's test and this line, and less than a millisecond
        // rounds down to 0. The lower bound of 1 below matters because poll() takes a negative
        // timeout as no timeout at all.
        int left = static_cast<int>(duration_cast<milliseconds>(deadline - steady_clock::now()).count());
        if (::poll(&p, 1, std::max(left, 1)) <= 0)
            return false;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // An orderly close (0) and a connection error (negative) both count as the peer having
        // closed.
        if (n <= 0)
            return true;
        raw.append(buffer, static_cast<std::size_t>(n));
        // False covers both a satisfied `done` and a passed deadline; read_reply tells them apart
        // by parsing `raw` once more.
        if (done(raw))
            return false;
    }
    return false;
}

}  // namespace

HttpReply send_request(int port, const std::string& request, const std::vector<std::size_t>& pieces,
                   microseconds gap, milliseconds timeout)
{
    HttpReply reply;
    int fd = connect_loopback(port);
    // The untouched reply has status 0, the same as for a connection closed without an answer.
    if (fd < 0)
        return reply;
    std::size_t sent = 0;
    bool ok = true;
    for (std::size_t piece : pieces) {
        // Pieces beyond the request's end shrink to what is left: 10 bytes with pieces 4 and 20 go
        // out as 4 and 6, and the final send has nothing to do.
        piece = std::min(piece, request.size() - sent);
        ok = ok && send_all(fd, request.data() + sent, piece);
        sent += piece;
        std::this_thread::sleep_for(gap);  // let the server read the piece on its own
    }
    ok = ok && send_all(fd, request.data() + sent, request.size() - sent);

    // The answer is read even after a failed send, since a server may refuse a request and answer
    // before taking all of it.
    reply = read_reply(fd, request.starts_with("HEAD "), timeout);
    ::close(fd);
    return reply;
}

HttpReply read_reply(int fd, bool head_only, milliseconds timeout)
{
    HttpReply reply;
    std::string raw;
    read_until(fd, raw, steady_clock::now() + timeout,
               [&](const std::string& got) { return parse_reply(got, reply, head_only); });
    // This decides the result whether reading ended by a whole answer, a close or the deadline. An
    // answer cut off in its body gets status 0, though its headers may stay filled in.
    if (!parse_reply(raw, reply, head_only))
        reply.status = 0;
    return reply;
}

HttpReply get(int port, const std::string& path)
{
    return send_request(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

std::string multipart_body(const std::vector<Part>& parts, const std::string& boundary)
{
    std::string body;
    for (const auto& part : parts) {
        // Names, file names and values go in unescaped. Each part opens with "--" and the
        // boundary, and the closing one after the loop carries a further "--".
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
        if (part.filename)
            body += std::string("; filename=\"") + part.filename + "\"\r\nContent-Type: application/octet-stream";
        body += "\r\n\r\n" + part.value + "\r\n";
    }
    return body + "--" + boundary + "--\r\n";
}

std::string multipart_request(const std::vector<Part>& parts, const std::string& path, const std::string& boundary)
{
    std::string body = multipart_body(parts, boundary);
    // Content-Length counts the body alone, so the body has to be built before the headers.
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
           "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

namespace {

// Ports the tests' services listen on come from below the kernel's range
// for outgoing connections, so that no client connection of a test running
// beside (a crowd opens thousands) can take one between its choice and the
// service's bind; each is claimed by a file naming the claiming process, so
// that two tests never choose the same. Node and Python tests claim the same
// way (tests/clients/service.cjs, tests/test_ports.py).
std::pair<int, int> claimable_ports()
{
    // These values stand when the file cannot be opened.
    int low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    // With the usual low of 32768 the claimable ports are 25068 up to but not including 32768. If
    // the kernel's range starts at 1024 or below, nothing remains and free_port falls back to
    // ephemeral_port.
    return {std::max(1024, low - 7700), low};
}

bool claim(const fs::path& file)
{
    // The second attempt is for the case where the first found a dead process's claim and removed
    // it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // O_EXCL makes creating the file the claim itself: of several processes trying at once,
        // one succeeds. Nothing here removes a claim on exit; it lapses when its process is gone.
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            std::string pid = std::to_string(::getpid());
            bool written = ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
            ::close(fd);
            return written;
        }
        if (errno != EEXIST)
            return false;
        // A claim of a process that has ended is taken over.
        long owner = std::atol(read_file(file).c_str());
        // Signal 0 sends nothing and only asks whether the process exists; ESRCH alone means it
        // does not, while EPERM means it runs under another user. An owner of 0 is what an empty
        // file gives, as when the claimant has created it but not yet written its pid. The test's
        // own earlier claims are refused too, so it does not get the same port twice.
        if (owner <= 0 || ::kill(static_cast<pid_t>(owner), 0) == 0 || errno != ESRCH)
            return false;
        ::unlink(file.c_str());
    }
    return false;
}

// Tries the port on all addresses and lets it go at once. SO_REUSEADDR keeps connections lingering
// in TIME_WAIT from making it look taken; a listening socket still does.
bool bindable(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

int ephemeral_port()
{
    // Where there is no range to claim from: the port stays bound (not
    // listening, SO_REUSEADDR) for as long as the test runs, so that no other
    // bind of port 0 or outgoing connection is given it; the service, which
    // also binds with SO_REUSEADDR, may listen beside it.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0 from the initialisation, which asks the kernel to pick one; getsockname
    // then reads which it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);  // the descriptor is kept open on purpose
}

}  // namespace

int free_port()
{
    auto [low, high] = claimable_ports();
    fs::path claims = fs::temp_directory_path() / "photo-intake-test-ports";
    std::error_code ec;
    // The mode is set in a separate step because the umask trims that of a new folder. Any user's
    // tests may then add claims, while the sticky bit keeps them from removing each other's.
    fs::create_directories(claims, ec);
    ::chmod(claims.c_str(), 01777);
    if (high - low >= 100) {
        // Starts at a place that depends on the process and the time, so that tests started
        // together seldom try the same ports. It is static and atomic, so later calls and other
        // threads go on from there.
        static std::atomic<unsigned> next{static_cast<unsigned>(::getpid()) * 7919u +
                                          static_cast<unsigned>(steady_clock::now().time_since_epoch().count())};
        for (int tried = 0; tried < 2000; ++tried) {
            // With low 25068 and high 32768 there are 7700 ports; a counter of 7701 leaves 1 and
            // gives port 25069.
            int port = low + static_cast<int>(next++ % static_cast<unsigned>(high - low));
            // The claim comes first, so that no other test can choose the port between the check
            // and its use. A port claimed but not bindable stays claimed and is passed over.
            if (claim(claims / std::to_string(port)) && bindable(port))
                return port;
        }
    }
    return ephemeral_port();  // no range below the kernel's to choose from
}

fs::path fresh_folder(const std::string& tag)
{
    static std::atomic<int> counter{0};
    fs::path p = fs::temp_directory_path() /
                 ("photo-intake-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + tag);
    // The pid and the counter make the name unique among running tests, but an earlier process
    // with the same pid may have left a folder behind.
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

std::string tus_request(const std::string& method, const std::string& path, const Headers& headers,
                        const std::string& body, bool body_length)
{
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    bool version_given = false;
    for (const auto& [name, value] : headers) {
        // An empty value counts as given as well, which is how a test sends a request without the
        // version header. The comparison is case-sensitive.
        if (name == "Tus-Resumable")
            version_given = true;
        if (!value.empty())
            request += name + ": " + value + "\r\n";
    }
    if (!version_given)
        request += "Tus-Resumable: 1.0.0\r\n";
    // An empty PATCH or POST still gets "Content-Length: 0". A caller putting its own
    // Content-Length in `headers` passes false for `body_length`, or both lines are sent.
    if (body_length && (!body.empty() || method == "PATCH" || method == "POST"))
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return request + "\r\n" + body;
}

std::string read_file(const fs::path& path)
{
    // A file that cannot be opened reads as an empty string. claim and the output readers of
    // Service get no separate error.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::size_t occurrences(const std::string& text, const std::string& needle)
{
    std::size_t n = 0;
    // Matches are counted without overlap: "aa" occurs twice in "aaaa". The needle must not be
    // empty, since its length is the step forward.
    for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size())
        ++n;
    return n;
}

std::vector<std::string> files_below(const fs::path& folder)
{
    std::vector<std::string> found;
    std::error_code ec;
    if (!fs::exists(folder, ec))
        return found;
    // Files may come and go while this looks (a hidden staged part removed,
    // say): one that vanished is simply not listed.
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // Kept apart from `ec`, which ends the loop: an entry that cannot be examined is skipped
        // and the walk goes on.
        std::error_code type_error;
        if (it->is_regular_file(type_error))
            found.push_back(it->path().lexically_relative(folder).string());
    }
    // Directory order is unspecified; sorting lets tests compare whole lists.
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<std::string> photos_below(const fs::path& folder)
{
    std::vector<std::string> found;
    for (const auto& f : files_below(folder))
        if (fs::path(f).filename().string().starts_with("photo_"))
            found.push_back(f);
    return found;
}

namespace {

// A seccomp filter that fails every openat() asking for O_TMPFILE.
void refuse_tmpfile()
{
    // The last two numbers of a jump say how many instructions to skip when it matches and when it
    // does not. A call other than openat skips 3 and lands on ALLOW; an openat without the bit
    // skips 1 to the same place. Adding or removing an instruction means counting these again.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),  // low half of flags
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 020000000, 0, 1),  // the O_TMPFILE bit without O_DIRECTORY
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EOPNOTSUPP & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // An unprivileged process may install a filter only after giving up gaining privileges, hence
    // the order of the two calls. Both settings survive exec, so they can be made in the child and
    // still hold for the service.
    sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    // _exit, not exit: this runs in a forked copy of the test, whose exit handlers and buffered
    // output belong to the parent.
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)
        _exit(126);
}

}  // namespace

Service start_service(const fs::path& folder, const char* config, const fs::path& cwd, int port, bool no_tmpfile,
                      const std::vector<std::string>& args, int listen_socket,
                      const std::vector<std::string>& wrapper)
{
    Service s;
    s.folder = folder;
    s.cwd = cwd;
    s.port = port;
    fs::create_directories(folder);
    fs::create_directories(cwd);
    // Overwriting lets a test start the service again in the same folder.
    fs::copy_file(PHOTO_INTAKE_EXE, folder / "photo-intake", fs::copy_options::overwrite_existing);
    // The gallery's thumbnail helper lives beside the service.
    if (fs::path helper = fs::path(PHOTO_INTAKE_EXE).parent_path() / "photo-intake-thumb"; fs::exists(helper))
        fs::copy_file(helper, folder / "photo-intake-thumb", fs::copy_options::overwrite_existing);
    // With nullptr a config.json already in the folder stays in force.
    if (config)
        write_file(folder / "config.json", config);
    // The paths are made before the fork, so that parent and child share the same values and the
    // child has less to do.
    std::string out = (folder / "stdout.txt").string(), err = (folder / "stderr.txt").string();
    std::string exe = (folder / "photo-intake").string();
    // A failed fork leaves -1 in the handle, which means no process.
    pid_t pid = ::fork();
    if (pid == 0) {
        // A test killed outright (a timeout) takes its service with it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::chdir(cwd.c_str()) != 0)
            _exit(127);
        // Truncated at each start, so out() and err() show the latest run in this folder only.
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(o, 1);
        ::dup2(e, 2);
        // The protocol hands sockets over from descriptor 3 on, and LISTEN_PID must name the
        // receiver. exec keeps the pid, so the child's own is right; with a wrapper it is the
        // wrapper's.
        if (listen_socket >= 0) {  // as systemd hands one over
            ::dup2(listen_socket, 3);
            ::setenv("LISTEN_FDS", "1", 1);
            ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
        }
        // Set after the output files are open and before exec, so a wrapper runs under the filter
        // as well.
        if (no_tmpfile)
            refuse_tmpfile();
        // The wrapper's words come first, then the executable and its arguments, ended by the null
        // execvp needs. The pointers refer to strings that live until exec replaces the process.
        std::vector<char*> argv;
        for (const auto& word : wrapper)
            argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(const_cast<char*>(exe.c_str()));
        for (const auto& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        _exit(127);
    }
    s.pid = pid;
    return s;
}

// The source is left with pid -1 and an empty folder to remove, so its destructor neither kills
// the process nor deletes the files now owned here. A plain move would not guarantee that the path
// ends up empty.
Service::Service(Service&& other) noexcept
    : folder(std::move(other.folder)), cwd(std::move(other.cwd)), port(other.port), pid(std::exchange(other.pid, -1)),
      remove_when_done(std::exchange(other.remove_when_done, {}))
{
}

Service& Service::operator=(Service&& other) noexcept
{
    if (this != &other) {
        if (pid > 0)
            wait_exit(milliseconds(0));  // kills it
        std::error_code ec;
        // When the incoming handle owns the same folder, its service is living there and the
        // folder must stay.
        if (!remove_when_done.empty() && remove_when_done != other.remove_when_done)
            fs::remove_all(remove_when_done, ec);
        folder = std::move(other.folder);
        cwd = std::move(other.cwd);
        port = other.port;
        pid = std::exchange(other.pid, -1);
        remove_when_done = std::exchange(other.remove_when_done, {});
    }
    return *this;
}

Service::~Service()
{
    // The process has to be gone before the folder is removed, or it could still write into it.
    if (pid > 0)
        wait_exit(milliseconds(0));  // kills it
    // Errors go here because a destructor must not throw.
    std::error_code ec;
    if (!remove_when_done.empty())
        fs::remove_all(remove_when_done, ec);
}

std::string Service::out() const { return read_file(folder / "stdout.txt"); }
std::string Service::err() const { return read_file(folder / "stderr.txt"); }

bool Service::wait_ready(milliseconds timeout)
{
    auto deadline = steady_clock::now() + timeout;
    while (steady_clock::now() < deadline) {
        // While nothing is listening yet the connection is refused, get() returns status 0 and the
        // loop tries again.
        if (get(port, "/health").status == 200)
            return true;
        int status;
        // A service that ended early has now been reaped. Its pid may be given to another process,
        // so it is forgotten here to keep the destructor from killing a stranger.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return false;
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
}

namespace {

// A service that does not stop when asked: what it last wrote and where its
// threads wait, so that a hang seen once can be understood.
void report_stuck(pid_t pid, const fs::path& folder)
{
    // Called while the process is still alive, since gdb has to attach to it.
    std::string err = read_file(folder / "stderr.txt");
    std::fprintf(stderr, "service %d did not stop; the end of its standard error:\n%s\n", static_cast<int>(pid),
                 err.substr(err.size() > 4000 ? err.size() - 4000 : 0).c_str());
    if (::access("/usr/bin/gdb", X_OK) == 0) {
        // gdb gets at most 60 seconds, so the report on a hang cannot hang itself. The listing is
        // sent to standard error, beside the text above.
        std::string command = "timeout 60 /usr/bin/gdb -q -batch -p " + std::to_string(pid) +
                              " -ex 'thread apply all bt 12' 2>/dev/null | grep -E '^(Thread|#)' | head -300 1>&2";
        if (std::system(command.c_str()) != 0)
            std::fprintf(stderr, "(no backtrace)\n");
    }
}

}  // namespace

int Service::wait_exit(milliseconds timeout)
{
    // No process to wait for; -1000 lies outside both exit statuses and negated signal numbers.
    if (pid < 0)
        return -1000;
    auto deadline = steady_clock::now() + timeout;
    int status = 0;
    // Asked before the deadline is looked at, so a process that has already ended keeps its own
    // status even with a timeout of 0.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (steady_clock::now() > deadline) {
            // A timeout of 0 is a deliberate kill by the destructor or an assignment, not a hang
            // worth reporting.
            if (timeout > milliseconds(0))
                report_stuck(pid, folder);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    pid = -1;
    // An exit with status 3 gives 3; a process killed by SIGKILL gives -9.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// A service that ignores the signal is killed by wait_exit after its default timeout, and the
// result is then -9.
int Service::stop(int signal_number)
{
    if (pid < 0)
        return -1000;
    ::kill(pid, signal_number);
    return wait_exit();
}

RawExchange exchange_raw(int port, const std::string& request, milliseconds timeout)
{
    RawExchange out;
    int fd = connect_loopback(port);
    if (fd < 0)
        return out;
    send_all(fd, request.data(), request.size());
    // The callback never says done, so reading goes on past a whole answer until the close or the
    // deadline. `closed` is true for the close.
    out.closed = read_until(fd, out.bytes, steady_clock::now() + timeout, [](const std::string&) { return false; });
    ::close(fd);
    return out;
}

StoreService start_with_store(const std::string& tag, bool no_tmpfile, const std::string& extra_keys)
{
    StoreService s;
    s.base = fresh_folder(tag);
    s.root = s.base / "store";
    fs::create_directories(s.root);
    s.port = free_port();
    // The text must be a JSON object. The two keys set below replace any of the same name in it.
    nlohmann::json config_json = nlohmann::json::parse(extra_keys);
    config_json["upload_root"] = s.root.string();
    config_json["port"] = s.port;
    std::string config = config_json.dump();
    s.service = start_service(s.base / "app", config.c_str(), s.base, s.port, no_tmpfile);
    // Set after the assignment above, which replaces this field too. From here on the whole base
    // folder goes with the handle.
    s.service.remove_when_done = s.base;
    return s;
}

bool eventually(const std::function<bool()>& predicate, milliseconds timeout)
{
    auto deadline = steady_clock::now() + timeout;
    for (;;) {
        // Asked before the deadline is checked, so the predicate runs at least once even with a
        // timeout of 0, and once more after the last sleep.
        if (predicate())
            return true;
        if (steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
}

double metric(int port, const std::string& sample)
{
    std::string text = get(port, "/metrics").body;
    // The newline keeps the name from matching inside a comment line or a longer name, and the
    // space keeps it from matching a name that merely begins the same.
    std::size_t at = text.find("\n" + sample + " ");
    if (at == std::string::npos)
        return -1;
    // The 2 skips that newline and space; stod stops at the end of the line.
    return std::stod(text.substr(at + sample.size() + 2));
}

std::string run_command(const std::string& command)
{
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p)
        return out;
    char buffer[4096];
    // fread gives 0 at the end of the output, which ends the loop. The command's exit status is
    // not passed on.
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p))
        out.append(buffer, n);
    ::pclose(p);
    return out;
}

std::string chunked_request(const std::string& body, std::size_t piece, const std::string& boundary)
{
    std::string out = "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: multipart/form-data; boundary=" +
                      boundary + "\r\nTransfer-Encoding: chunked\r\n\r\n";
    // `piece` must be above 0, or the loop would not advance. An empty body sends just the closing
    // chunk.
    for (std::size_t i = 0; i < body.size(); i += piece) {
        std::string chunk = body.substr(i, piece);
        char size[32];
        // Chunk sizes are hexadecimal: 20 bytes in pieces of 16 go out as chunks headed "10" and
        // "4".
        std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
        out += size + chunk + "\r\n";
    }
    return out + "0\r\n\r\n";
}

std::string percent_decoded(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must be within the text, so a "%4" at the very end is copied as it stands,
        // as is a "%" without two hex digits after it. "%41" gives 4 * 16 + 1 = 65, the letter A.
        int high = i + 2 < text.size() && text[i] == '%' ? hex_value(text[i + 1]) : -1;
        int low = high >= 0 ? hex_value(text[i + 2]) : -1;
        if (low >= 0) {
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string saved_as_of(HttpReply& reply)
{
    // operator[] adds an empty entry when the header is absent, which is why the reply is not
    // const; the result is then an empty string.
    return percent_decoded(reply.headers["photo-saved-as"]);
}
