#include "server.h"

#include "form_parser.h"
#include "intake.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;
using json = nlohmann::json;

// ---------------------------------------------------------------- config

namespace {

long long port_from_json(const json& value)
{
    auto bad = [&] { return std::runtime_error("config.json: \"port\" is not a whole number: " + value.dump()); };
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<long long>::max()))
            throw bad();
        return value.get<long long>();
    }
    if (value.is_number_float()) {
        double d = std::trunc(value.get<double>());  // 5001.9 -> 5001, -3.5 -> -3
        if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18)
            throw bad();
        return static_cast<long long>(d);
    }
    if (value.is_string()) {
        std::string s = trimmed(value.get<std::string>());
        std::size_t i = 0;
        bool negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            negative = s[i++] == '-';
        if (i == s.size())
            throw bad();
        long long n = 0;
        for (; i < s.size(); ++i) {
            if (s[i] < '0' || s[i] > '9')
                throw bad();
            if (n > (std::numeric_limits<long long>::max() - 9) / 10)
                throw bad();
            n = n * 10 + (s[i] - '0');
        }
        return negative ? -n : n;
    }
    throw bad();
}

}  // namespace

Config parse_config(std::string_view text)
{
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded())
        throw std::runtime_error("config.json is not valid JSON");
    if (!doc.is_object())
        throw std::runtime_error("config.json does not hold a JSON object");
    auto root = doc.find("upload_root");
    if (root == doc.end())
        throw std::runtime_error("config.json has no \"upload_root\"");
    if (!root->is_string())
        throw std::runtime_error("config.json: \"upload_root\" is not a string: " + root->dump());

    Config config;
    config.upload_root = root->get<std::string>();
    if (auto port = doc.find("port"); port != doc.end())
        config.port = port_from_json(*port);
    return config;
}

Config read_config(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        throw std::runtime_error("cannot read " + path.string());
    try {
        return parse_config(text.str());
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(path.string() + ": " + e.what());
    }
}

// ---------------------------------------------------------------- text

namespace {

// Length of the white-space character at the start of `s`, or 0. Covers the
// Unicode White_Space property in UTF-8.
std::size_t space_at_start(std::string_view s)
{
    if (s.empty())
        return 0;
    auto c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D))
        return 1;
    if (s.size() >= 2 && c == 0xC2 && (s[1] == '\x85' || s[1] == '\xA0'))
        return 2;
    if (s.size() >= 3) {
        auto b1 = static_cast<unsigned char>(s[1]), b2 = static_cast<unsigned char>(s[2]);
        if (c == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;                 // U+1680
        if (c == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
            return 3;                                                        // U+2000-200A, 2028, 2029, 202F
        if (c == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;                 // U+205F
        if (c == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;                 // U+3000
    }
    return 0;
}

std::size_t space_at_end(std::string_view s)
{
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
        if (space_at_start(s.substr(s.size() - n)) == n)
            return n;
    return 0;
}

}  // namespace

std::string trimmed(std::string_view text)
{
    while (std::size_t n = space_at_start(text))
        text.remove_prefix(n);
    while (std::size_t n = space_at_end(text))
        text.remove_suffix(n);
    return std::string(text);
}

bool is_valid_utf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t len;
        std::uint32_t cp;
        if (c < 0x80) { ++i; continue; }
        else if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
        else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
        else return false;
        if (i + len > text.size())
            return false;
        for (std::size_t k = 1; k < len; ++k) {
            auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

void trace(std::string_view line)
{
    static std::mutex mutex;
    std::string whole(line);
    whole += '\n';
    std::lock_guard lock(mutex);
    std::fwrite(whole.data(), 1, whole.size(), stdout);
    std::fflush(stdout);
}

// ---------------------------------------------------------------- request

std::string Request::field(std::string_view name, std::string_view fallback) const
{
    for (const auto& [key, value] : fields)
        if (key == name)
            return value;
    return std::string(fallback);
}

const FilePart* Request::file(std::string_view name) const
{
    for (const auto& part : files)
        if (part.name == name)
            return &part;
    return nullptr;
}

namespace {

mode_t file_mode = 0644;  // 0666 less the umask, fixed at start-up

[[noreturn]] void throw_errno(int err, const std::string& what)
{
    throw std::system_error(err, std::generic_category(), what);
}

// Staged files live in the deepest folder of UPLOAD_ROOT's path that exists,
// so they share its file system and can become photos by a link, not a copy.
fs::path staging_folder()
{
    std::error_code ec;
    fs::path p = fs::absolute(UPLOAD_ROOT.empty() ? fs::path(".") : fs::path(UPLOAD_ROOT), ec).lexically_normal();
    while (!fs::exists(p, ec) && p.has_relative_path())
        p = p.parent_path();
    return p;
}

// Opens an anonymous file for a part's content: O_TMPFILE leaves nothing
// behind if the process dies; where the file system lacks it, a hidden named
// file is used and removed when the request ends.
void open_staging(FilePart& part)
{
    fs::path folder = staging_folder();
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, file_mode);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        std::string name = (folder / ".photo-intake-XXXXXX.part").string();
        fd = ::mkostemps(name.data(), 5, O_CLOEXEC);
        if (fd >= 0) {
            part.staged_path = name;
            ::fchmod(fd, file_mode);
        }
    }
    if (fd < 0)
        part.write_errno = errno;
    part.fd = fd;
}

void write_staged(FilePart& part, const char* data, std::size_t size)
{
    while (size > 0 && part.write_errno == 0) {
        ssize_t n = ::write(part.fd, data, size);
        if (n < 0) {
            if (errno != EINTR)
                part.write_errno = errno;
            continue;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void flush_staged(FilePart& part)
{
    if (part.fd >= 0 && !part.pending.empty())
        write_staged(part, part.pending.data(), part.pending.size());
    part.pending.clear();
}

// Pieces large enough for a write of their own go straight from the network
// buffer to the file; small ones are gathered so the file is written in
// large pieces all the same.
void append_staged(FilePart& part, const char* data, std::size_t size)
{
    part.size += size;
    if (part.fd < 0 || part.write_errno != 0)
        return;
    if (size >= STAGING_DIRECT_WRITE) {
        flush_staged(part);
        write_staged(part, data, size);
        return;
    }
    if (part.pending.size() + size > STAGING_WRITE)
        flush_staged(part);
    if (part.pending.capacity() == 0)
        part.pending.reserve(STAGING_WRITE);
    part.pending.insert(part.pending.end(), data, data + size);
}

// Copies the staged content into a new file at dest (for a dest on another
// file system). Returns false when dest exists.
bool copy_staged(const FilePart& part, const fs::path& dest)
{
    int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, file_mode);
    if (out < 0) {
        if (errno == EEXIST)
            return false;
        throw_errno(errno, "create " + dest.string());
    }
    std::vector<char> buffer(1 << 20);
    off_t offset = 0;
    int err = 0;
    for (;;) {
        ssize_t n = ::pread(part.fd, buffer.data(), buffer.size(), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) { err = errno; break; }
        if (n == 0)
            break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0) { err = errno; break; }
            done += w;
        }
        if (err)
            break;
        offset += n;
    }
    if (!err && ::fsync(out) != 0)
        err = errno;
    if (::close(out) != 0 && !err)
        err = errno;
    if (err) {
        ::unlink(dest.c_str());
        throw_errno(err, "write " + dest.string());
    }
    return true;
}

}  // namespace

void sync_folder(const fs::path& folder)
{
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw_errno(errno, "open folder " + folder.string());
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0)
        throw_errno(err, "sync folder " + folder.string());
}

bool save_file_part(const FilePart& part, const fs::path& dest)
{
    if (part.write_errno != 0)
        throw_errno(part.write_errno, "stage upload");
    if (part.fd < 0)
        throw_errno(EBADF, "stage upload");
    if (::fsync(part.fd) != 0)
        throw_errno(errno, "sync staged upload");

    int rc;
    if (part.staged_path.empty()) {
        std::string proc = "/proc/self/fd/" + std::to_string(part.fd);
        rc = ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, dest.c_str(), AT_SYMLINK_FOLLOW);
    } else {
        rc = ::link(part.staged_path.c_str(), dest.c_str());
    }
    if (rc != 0) {
        if (errno == EEXIST)
            return false;
        if (errno != EXDEV)
            throw_errno(errno, "store " + dest.string());
        if (!copy_staged(part, dest))
            return false;
    }
    try {
        sync_folder(dest.parent_path());
    } catch (...) {
        ::unlink(dest.c_str());  // not durable: do not leave it to look stored
        throw;
    }
    return true;
}

void discard_staged(Request& request)
{
    for (auto& part : request.files) {
        std::vector<char>().swap(part.pending);
        if (part.fd >= 0)
            ::close(part.fd);
        part.fd = -1;
        if (!part.staged_path.empty())
            ::unlink(part.staged_path.c_str());
        part.staged_path.clear();
    }
}

// ---------------------------------------------------------------- routes

Answer error_answer(unsigned status, std::string_view message)
{
    return Answer{status, json{{"error", std::string(message)}}};
}

Answer health(const Request&)
{
    return Answer{200, json{{"status", "ok"}}};
}

const std::vector<Route>& route_table()
{
    static const std::vector<Route> routes = {
        {"POST", "/upload", upload, {"file"}},
        {"GET", "/health", health, {}},
    };
    return routes;
}

// ---------------------------------------------------------------- HTTP layer

namespace {

std::atomic<int> requests_in_flight{0};

// Per-request state kept by libmicrohttpd between calls of the handler.
struct Exchange {
    const Route* route = nullptr;
    Request request;
    FormKind form = FormKind::none;
    MultipartParser multipart;
    UrlEncodedParser urlencoded;
    bool body_refused = false;     // the rest of the body is read and dropped
    std::string form_error;        // why the body is refused, when it breaks the form limits
    std::size_t text_bytes = 0;
    // The kind of the part being received.
    enum { None, Field, File } current = None;
};

bool keeps(const Route& route, std::string_view name)
{
    for (const auto& kept : route.kept_files)
        if (kept == name)
            return true;
    return false;
}

bool room_for_a_part(Exchange& ex)
{
    if (ex.request.fields.size() + ex.request.files.size() < MAX_FORM_PARTS)
        return true;
    ex.form_error = "too many form parts";
    return false;
}

bool append_text(Exchange& ex, std::string& value, std::string_view data)
{
    ex.text_bytes += data.size();
    if (value.size() + data.size() > MAX_FIELD_BYTES || ex.text_bytes > MAX_FORM_BYTES) {
        ex.form_error = "form field too large";
        return false;
    }
    value.append(data);
    return true;
}

bool on_part(Exchange& ex, PartEvent event, const PartHead& head, std::string_view data)
{
    auto& req = ex.request;
    switch (event) {
    case PartEvent::start:
        if (!room_for_a_part(ex))
            return false;
        if (head.filename) {
            // Only the first part of a kept name is staged (the name test
            // comes first: it keeps the scan off parts nobody looks up).
            bool staged = keeps(*ex.route, head.name) && req.file(head.name) == nullptr;
            FilePart part;
            part.name = head.name;
            part.filename = *head.filename;
            req.files.push_back(std::move(part));
            if (staged)
                open_staging(req.files.back());
            ex.current = Exchange::File;
        } else {
            req.fields.emplace_back(head.name, std::string());
            ex.current = Exchange::Field;
        }
        return true;
    case PartEvent::data:
        if (ex.current == Exchange::File)
            append_staged(req.files.back(), data.data(), data.size());
        else if (ex.current == Exchange::Field)
            return append_text(ex, req.fields.back().second, data);
        return true;
    case PartEvent::end:
        ex.current = Exchange::None;
        return true;
    case PartEvent::body_end:
        return true;
    }
    return true;
}

bool on_urlencoded_field(Exchange& ex, std::string name, std::string value)
{
    if (!room_for_a_part(ex))
        return false;
    ex.request.fields.emplace_back(std::move(name), std::string());
    return append_text(ex, ex.request.fields.back().second, value);
}

// Sets up the body's parser from the Content-Type; bodies that are not forms
// get none and yield no fields.
void start_form(Exchange& ex, const char* content_type)
{
    BodyType type = body_type(content_type ? content_type : "");
    if (!type.error.empty()) {
        ex.form_error = type.error;
        ex.body_refused = true;
        return;
    }
    ex.form = type.kind;
    if (ex.form == FormKind::multipart)
        ex.multipart = multipart_parser(type.boundary);
    else if (ex.form == FormKind::urlencoded)
        ex.urlencoded = urlencoded_parser(MAX_FIELD_BYTES);
}

void feed_form(Exchange& ex, std::string_view bytes)
{
    if (ex.body_refused)
        return;
    bool ok = true;
    if (ex.form == FormKind::multipart)
        ok = multipart_feed(ex.multipart, bytes, [&ex](PartEvent e, const PartHead& h, std::string_view d) {
            return on_part(ex, e, h, d);
        });
    else if (ex.form == FormKind::urlencoded)
        ok = urlencoded_feed(ex.urlencoded, bytes, [&ex](std::string n, std::string v) {
            return on_urlencoded_field(ex, std::move(n), std::move(v));
        });
    if (!ok)
        ex.body_refused = true;
}

// After the last byte: why the form cannot be used, or "" when it can.
std::string finish_form(Exchange& ex)
{
    if (ex.form == FormKind::urlencoded && !ex.body_refused &&
        !urlencoded_finish(ex.urlencoded, [&ex](std::string n, std::string v) {
            return on_urlencoded_field(ex, std::move(n), std::move(v));
        }))
        ex.body_refused = true;
    if (!ex.form_error.empty())
        return ex.form_error;
    if (ex.form == FormKind::multipart && !ex.multipart.error.empty())
        return ex.multipart.error;
    if (ex.form == FormKind::urlencoded && !ex.urlencoded.error.empty())
        return ex.urlencoded.error;
    if (ex.form == FormKind::multipart && !multipart_complete(ex.multipart))
        return "malformed form body";  // cut off: a part may be incomplete
    return "";
}

MHD_Result send(MHD_Connection* connection, unsigned status, const std::string& body,
                const char* content_type, const char* allow = nullptr)
{
    MHD_Response* response = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                             MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, content_type);
    if (allow)
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
    MHD_Result result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
}

MHD_Result send_answer(MHD_Connection* connection, const Answer& answer)
{
    return send(connection, answer.status, answer.body.dump(-1, ' ', false, json::error_handler_t::replace),
                "application/json");
}

MHD_Result on_request(void*, MHD_Connection* connection, const char* url, const char* method,
                      const char*, const char* upload_data, size_t* upload_data_size, void** con_cls)
{
    auto* ex = static_cast<Exchange*>(*con_cls);
    if (!ex) {  // headers are in: route the request
        std::string_view path = url, verb = method;
        if (verb == "HEAD")
            verb = "GET";  // libmicrohttpd drops the body of a HEAD answer itself
        const Route* route = nullptr;
        std::string allowed;
        for (const auto& r : route_table()) {
            if (path != r.path)
                continue;
            allowed += (allowed.empty() ? "" : ", ") + std::string(r.method);
            if (std::string_view(r.method) == "GET")
                allowed += ", HEAD";
            if (verb == r.method)
                route = &r;
        }
        if (allowed.empty())
            return send(connection, MHD_HTTP_NOT_FOUND, "Not Found\n", "text/plain");
        if (!route)
            return send(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "Method Not Allowed\n", "text/plain",
                        allowed.c_str());

        ex = new Exchange;
        ex->route = route;
        *con_cls = ex;
        ++requests_in_flight;
        start_form(*ex, MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE));
        return MHD_YES;
    }

    if (*upload_data_size > 0) {  // more of the body
        feed_form(*ex, std::string_view(upload_data, *upload_data_size));
        *upload_data_size = 0;
        return MHD_YES;
    }

    // The whole body has been read: answer.
    std::string form_error = finish_form(*ex);
    for (auto& part : ex->request.files)
        flush_staged(part);

    std::optional<Answer> answer;
    if (!form_error.empty())
        answer = error_answer(400, form_error);
    else {
        try {
            answer = ex->route->handler(ex->request);
        } catch (const std::exception& e) {
            std::string what = std::string(ex->route->path) + " failed: " + e.what() + "\n";
            std::fwrite(what.data(), 1, what.size(), stderr);
        } catch (...) {
            std::fputs("request failed\n", stderr);
        }
    }
    // Staged parts are dropped as soon as the handler is done with them, so
    // a failed upload's space is free again before its client hears of it.
    discard_staged(ex->request);
    if (!answer)
        return send(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, "Internal Server Error\n", "text/plain");
    return send_answer(connection, *answer);
}

void on_completed(void*, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode)
{
    // Whatever way the request ended, anything staged and not yet saved as a
    // photo is dropped here.
    auto* ex = static_cast<Exchange*>(*con_cls);
    if (!ex)
        return;
    discard_staged(ex->request);
    delete ex;
    *con_cls = nullptr;
    --requests_in_flight;
}

}  // namespace

// ---------------------------------------------------------------- start-up

namespace {

fs::path executable_folder()
{
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        throw std::runtime_error("cannot find the running executable: " + ec.message());
    return exe.parent_path();
}

}  // namespace

int run_service()
{
    try {
        BASE_DIR = executable_folder();
        CONFIG_PATH = BASE_DIR / "config.json";
        Config config = read_config(CONFIG_PATH);
        UPLOAD_ROOT = config.upload_root;
        PORT = config.port;
        USERS_PATH = BASE_DIR / "users.json";
    } catch (const std::exception& e) {
        std::cerr << "photo-intake: cannot start: " << e.what() << std::endl;
        return 2;
    }
    // Every connection holds a socket and, while uploading, a staged file:
    // make sure the descriptor limit does not bind before the connection limit.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    mode_t mask = ::umask(0);
    ::umask(mask);
    file_mode = 0666 & ~mask;

    // Signals are taken by sigwait below; threads started from here inherit
    // the blocked mask so none of them is interrupted by SIGINT or SIGTERM.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    trace("Server running on port " + std::to_string(PORT) + "...");
    trace("UPLOAD_ROOT = " + UPLOAD_ROOT);

    if (PORT < 1 || PORT > 65535) {
        std::cerr << "photo-intake: cannot listen on port " << PORT << ": not a TCP port" << std::endl;
        return 1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(PORT));
    address.sin_addr.s_addr = htonl(INADDR_ANY);

    // One thread per connection: a slow disk sync in one upload never stalls
    // another, and a phone trickling its body over a poor link only holds
    // its own thread. 512 connections leaves room for hundreds of slow
    // clients; a connection silent for 60 s is dropped (a client stalling
    // 30 s mid-body still completes). 128 KiB per connection reads the body
    // in pieces large enough for full speed (larger buffers measured no
    // faster) and keeps an idle connection at about 100 KiB resident.
    MHD_Daemon* daemon = MHD_start_daemon(
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ITC |
            MHD_USE_ERROR_LOG,
        static_cast<std::uint16_t>(PORT), nullptr, nullptr, on_request, nullptr,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&address),
        MHD_OPTION_LISTENING_ADDRESS_REUSE, 1u,
        MHD_OPTION_CONNECTION_LIMIT, CONNECTION_LIMIT,
        MHD_OPTION_CONNECTION_TIMEOUT, IDLE_TIMEOUT_SECONDS,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, CONNECTION_MEMORY,
        MHD_OPTION_NOTIFY_COMPLETED, on_completed, nullptr,
        MHD_OPTION_END);
    if (!daemon) {
        std::cerr << "photo-intake: cannot listen on port " << PORT << ": " << std::strerror(errno) << std::endl;
        return 1;
    }

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);

    // Stop taking connections, give requests in flight a bounded time to
    // finish, then close everything.
    MHD_socket listener = MHD_quiesce_daemon(daemon);
    if (listener != MHD_INVALID_SOCKET)
        ::close(listener);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(STOP_GRACE_SECONDS);
    while (requests_in_flight.load() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    MHD_stop_daemon(daemon);
    return 0;
}
