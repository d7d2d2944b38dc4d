// Start-up, routes and stopping, against the real executable.
#include "http_client.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Built by the JSON library, so quotes or backslashes in the root come out escaped. The port is
// not checked: 70000 or 0 passes through as a number, which the test of unusable ports relies on.
std::string config_for(int port, const std::string& root)
{
    return json{{"upload_root", root}, {"port", port}}.dump();
}

// The executable's folder and the working directory are kept apart, so a path taken from the wrong
// one shows up as a missing file. The configuration also carries a UTF-8 byte order mark, a port
// written as text with spaces around it and an unknown key, none of which may stop the start.
TEST(Service, StartsBesideItsExecutableFromAnyWorkingDirectory)
{
    fs::path base = fresh_folder("start");
    int port = free_port();
    // Port given as a padded string; relative upload root.
    std::string config = "\xEF\xBB\xBF{\"upload_root\": \"up\", \"port\": \" " + std::to_string(port) + " \", \"x\": 1}";
    Service s = start_service(base / "app", config.c_str(), base / "work", port);
    ASSERT_TRUE(s.wait_ready()) << s.err();
    // The whole output is compared: the port appears without the spaces it had in the
    // configuration, and the root as it was written, not made absolute.
    EXPECT_EQ(s.out(), "Server running on port " + std::to_string(port) + "...\nUPLOAD_ROOT = up\n");

    HttpReply health = get(port, "/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(json::parse(health.body), json({{"status", "ok"}}));
    EXPECT_EQ(health.headers["content-type"], "application/json");

    HttpReply up = send_request(port, multipart_request({{"project", "P"}, {"device_id", "d1"},
                                                     {"file", "bytes", "a.png"}}));
    ASSERT_EQ(up.status, 200) << up.body;
    // The photo lands under the working directory, the registry beside the executable.
    std::string saved = json::parse(up.body)["saved_as"];
    EXPECT_TRUE(saved.starts_with("up/P/")) << saved;
    EXPECT_EQ(read_file(base / "work" / saved), "bytes");
    EXPECT_TRUE(fs::exists(base / "app" / "users.json"));
    EXPECT_FALSE(fs::exists(base / "work" / "users.json"));

    EXPECT_EQ(s.stop(SIGTERM), 0);
    fs::remove_all(base);
}

TEST(Service, RouteTable)
{
    fs::path base = fresh_folder("routes");
    int port = free_port();
    // An upload root that can never be a folder: /health must not care.
    write_file(base / "not-a-folder", "x");
    // The root names a regular file, so no project folder can be made beneath it. One service can
    // then show both a healthy /health and an upload that fails.
    Service s = start_service(base / "app", config_for(port, (base / "not-a-folder").string()).c_str(), base, port);
    ASSERT_TRUE(s.wait_ready()) << s.err();

    struct RouteCase {
        std::string request;
        int status;
        // nullptr leaves the Allow header unchecked; it does not demand that the header be absent.
        const char* allow;
    };
    // A query string does not change the route, while a trailing slash makes another path and so a
    // 404. A known path with the wrong method is a 405 whose Allow header lists the methods it
    // takes.
    const RouteCase cases[] = {
        {"GET /health HTTP/1.1\r\nHost: x\r\n\r\n", 200, nullptr},
        {"GET /health?probe=1 HTTP/1.1\r\nHost: x\r\n\r\n", 200, nullptr},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 404, nullptr},
        {"GET /health/ HTTP/1.1\r\nHost: x\r\n\r\n", 404, nullptr},
        {"GET /upload HTTP/1.1\r\nHost: x\r\n\r\n", 405, "POST"},
        {"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405, "GET, HEAD"},
        {"DELETE /upload HTTP/1.1\r\nHost: x\r\n\r\n", 405, "POST"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        HttpReply r = send_request(port, c.request);
        EXPECT_EQ(r.status, c.status);
        if (c.allow) {
            EXPECT_EQ(r.headers["allow"], c.allow);
        }
    }
    HttpReply head = send_request(port, "HEAD /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(head.status, 200);

    // A failure inside the handler is a 500, and the service keeps serving.
    HttpReply failed = send_request(port, multipart_request({{"project", "P"}, {"device_id", "d1"},
                                                         {"file", "x", "a.jpg"}}));
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(get(port, "/health").status, 200);
    EXPECT_EQ(s.stop(SIGINT), 0);
    fs::remove_all(base);
}

// Status 0 stands for no reply; an error status still counts as a listener.
bool something_listens(int port)
{
    return get(port, "/health").status != 0;
}

// A bad configuration ends in exit status 2, before the banner; a port that cannot be listened on
// ends in 1, after it.
TEST(Service, BadConfigurationStopsBeforeListening)
{
    struct BadConfig {
        const char* what;
        std::optional<std::string> text;  // nullopt: no config.json at all
        const char* mentions;
    };
    int port = free_port();
    // The 100000 opening brackets have as many closing ones, so that text is well-formed and has
    // to be refused for its depth, with a message and status 2 and not by a crash.
    const BadConfig cases[] = {
        {"missing file", std::nullopt, "config.json"},
        {"not JSON", "{upload_root: up}", "JSON"},
        {"not an object", "[1, 2]", "object"},
        {"no upload_root", "{\"port\": " + std::to_string(port) + "}", "upload_root"},
        {"empty upload_root", "{\"upload_root\": \"\", \"port\": " + std::to_string(port) + "}", "upload_root"},
        {"bad port", "{\"upload_root\": \"up\", \"port\": \"fifty\"}", "port"},
        {"nested past any configuration", "{\"upload_root\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
         "nested"},
        {"listen not an address", "{\"upload_root\": \"up\", \"listen\": \"localhost\"}", "listen"},
        {"timeout as text", "{\"upload_root\": \"up\", \"idle_timeout_seconds\": \"60\"}", "idle_timeout_seconds"},
        {"negative limit", "{\"upload_root\": \"up\", \"max_connections_per_client\": -1}", "max_connections_per_client"},
        {"zero head deadline", "{\"upload_root\": \"up\", \"header_timeout_seconds\": 0}", "header_timeout_seconds"},
        {"fractional lock wait", "{\"upload_root\": \"up\", \"registry_lock_timeout_seconds\": 1.5}",
         "registry_lock_timeout_seconds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path base = fresh_folder("badconfig");
        Service s = start_service(base, c.text ? c.text->c_str() : nullptr, base, port);
        EXPECT_EQ(s.wait_exit(), 2);
        EXPECT_EQ(s.out(), "");  // no banner
        EXPECT_NE(s.err().find(c.mentions), std::string::npos) << s.err();
        EXPECT_FALSE(something_listens(port));
        fs::remove_all(base);
    }
}

TEST(Service, PortThatCannotBeListenedOnFailsAfterTheBanner)
{
    fs::path base = fresh_folder("badport");
    int busy = free_port();
    // One port out of range (it must not wrap around to 70000 - 65536), one in use.
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;  // beside free_port's own socket on it
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(busy));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The holder has to listen, not just bind: on Linux two sockets with SO_REUSEADDR may bind the
    // same port as long as neither listens.
    ASSERT_EQ(::listen(holder, 1), 0);

    // Port 0 would normally let the system choose a free port; here it is refused like the other
    // two.
    for (int port : {70000, busy, 0}) {
        SCOPED_TRACE(port);
        Service s = start_service(base, config_for(port, "up").c_str(), base, port);
        EXPECT_EQ(s.wait_exit(), 1);
        EXPECT_EQ(s.out(), "Server running on port " + std::to_string(port) + "...\nUPLOAD_ROOT = up\n");
        EXPECT_NE(s.err().find("cannot listen on port " + std::to_string(port)), std::string::npos) << s.err();
    }
    // 70000 cut to 16 bits is 4464, the port an unchecked cast would have opened.
    EXPECT_FALSE(something_listens(70000 - 65536));
    ::close(holder);
    fs::remove_all(base);
}

// A second copy on the port of a running one (a manual run beside the
// packaged unit) must not bind beside it and take half its connections.
TEST(Service, SecondInstanceOnTheSamePortFails)
{
    // With a folder each, the two services share the port but no config.json or users.json, so the
    // failure points to the port.
    fs::path base = fresh_folder("sameport"), second = fresh_folder("sameport-2");
    int port = free_port();
    Service first = start_service(base, config_for(port, "up").c_str(), base, port);
    ASSERT_TRUE(first.wait_ready()) << first.err();
    Service other = start_service(second, config_for(port, "up").c_str(), second, port);
    EXPECT_EQ(other.wait_exit(), 1);
    EXPECT_NE(other.err().find("cannot listen on port " + std::to_string(port)), std::string::npos) << other.err();
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(get(port, "/health").status, 200);
    EXPECT_EQ(first.stop(SIGTERM), 0);
    fs::remove_all(base);
    fs::remove_all(second);
}

// Order matters here: half a request, proof that the service has counted it, SIGTERM, proof that
// it is stopping, then the rest. Without the two waits the outcome would depend on timing.
TEST(Service, StopLetsARequestInFlightFinish)
{
    fs::path base = fresh_folder("stop");
    int port = free_port();
    Service s = start_service(base / "app", config_for(port, (base / "up").string()).c_str(), base, port);
    ASSERT_TRUE(s.wait_ready()) << s.err();

    // The 200000 bytes dwarf the request head and the two fields, so the midpoint lies inside the
    // photo and the upload is under way when the signal comes.
    std::string request = multipart_request({{"project", "P"}, {"device_id", "d1"},
                                             {"file", std::string(200000, 'z'), "a.jpg"}});
    // The first half arrives, then SIGTERM, then (once the service is
    // stopping) the rest.
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    const std::size_t half = request.size() / 2;
    // MSG_NOSIGNAL turns a connection closed by the service into a failed assertion; without it
    // SIGPIPE would end the test process.
    ASSERT_EQ(::send(fd, request.data(), half, MSG_NOSIGNAL), static_cast<ssize_t>(half));
    // A completed send() says nothing of what the service has read, so its own gauge is asked
    // before the signal goes out.
    ASSERT_TRUE(eventually([&] { return metric(port, "photo_intake_uploads_in_flight") == 1; }));
    ::kill(s.pid, SIGTERM);
    EXPECT_TRUE(eventually([&] { return s.err().find("stopping, 1 uploads in flight") != std::string::npos; }))
        << s.err();
    ASSERT_EQ(::send(fd, request.data() + half, request.size() - half, MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size() - half));
    HttpReply reply = read_reply(fd);
    ::close(fd);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_FALSE(something_listens(port));
    fs::remove_all(base);
}

}  // namespace

namespace {

// What an operator reads on standard error at start-up, and the arguments.
TEST(Service, StartUpMessagesAndArguments)
{
    fs::path base = fresh_folder("startup");
    int port = free_port();
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string config;
        int status;              // -1: it serves (stopped with SIGTERM)
        std::vector<std::string> err;  // each found on standard error
        std::string out;         // standard output begins with this
    };
    // Left without its braces, so that a case can add keys or break the text after it.
    const std::string up = "\"upload_root\": \"" + (base / "up").string() + "\", \"port\": " + std::to_string(port);
    const std::vector<Case> cases = {
        {"--version", {"--version"}, "{" + up + "}", 0, {}, "photo-intake "},
        {"--help", {"--help"}, "{" + up + "}", 0, {}, "usage: photo-intake"},
        {"another argument", {"--port=5"}, "{" + up + "}", 2, {"unknown argument --port=5", "usage:"}, ""},
        {"unknown keys", {}, "{" + up + ", \"prot\": 5002, \"status_page\": true}", -1,
         {"config.json: unknown key 'prot' ignored", "listening on 0.0.0.0:" + std::to_string(port),
          "photos in " + (base / "up").string(), "status page"}, "Server running on port"},
        {"syntax error", {}, "{" + up + ",\n  \"deduplicate\": true,,\n}", 2,
         {"config.json is not valid JSON (line 2, column 23)"}, ""},
        {"listen address not on the machine", {}, "{" + up + ", \"listen\": \"192.0.2.1\"}", 1,
         {"cannot listen on port " + std::to_string(port) + " of 192.0.2.1", "photo-intake: libmicrohttpd: "},
         "Server running on port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path app = base / "app";
        Service s = start_service(app, c.config.c_str(), base, port, false, c.args);
        // A case with status -1 has to become ready and then stop with 0. If it does not get ready
        // the result is -999, which matches no expected status and fails the check below.
        int status = c.status >= 0 ? s.wait_exit() : (s.wait_ready() ? s.stop(SIGTERM) : -999);
        EXPECT_EQ(status, c.status >= 0 ? c.status : 0) << s.err();
        for (const std::string& line : c.err)
            EXPECT_NE(s.err().find(line), std::string::npos) << s.err();
        // An empty text is a prefix of anything, so cases that leave it empty do not check
        // standard output.
        EXPECT_TRUE(s.out().starts_with(c.out)) << s.out();
        // The path is named once, every line is the service's.
        EXPECT_EQ(s.err().find("config.json: config.json"), std::string::npos) << s.err();
        std::istringstream lines(s.err());
        for (std::string line; std::getline(lines, line);)
            EXPECT_TRUE(line.starts_with("photo-intake: ") || line.starts_with("usage:") || line.starts_with("Receives") ||
                        line.starts_with("Reads"))
                << line;
        fs::remove_all(app);
    }
    fs::remove_all(base);
}

// /ready answers 503 with a reason when an upload could not be stored, while /health stays 200 in
// the same state: the first is about storing, the second about the process.
TEST(Service, ReadyOnlyWhenUploadsCanBeStored)
{
    fs::path base = fresh_folder("ready");
    // A path that runs through a regular file cannot be created even by root, whom permission bits
    // would not stop.
    write_file(base / "a-file", "x");
    struct Case {
        const char* what;
        std::string root;
        std::string extra;
        bool registry_folder;  // users.json is a folder
        int status;
        const char* reason;
    };
    // 1152921504606846976 is 2 to the power of 60, more bytes than a test disk is expected to have
    // free. The empty reason of the first case is found in whatever body comes.
    const Case cases[] = {
        {"writable", (base / "up").string(), "", false, 200, ""},
        {"cannot be written", (base / "a-file" / "up").string(), "", false, 503, "cannot write"},
        {"no room above the reserve", (base / "up").string(), ", \"min_free_bytes\": 1152921504606846976", false, 503,
         "reserve"},
        {"registry not a file", (base / "up").string(), "", true, 503, "registry"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int port = free_port();
        fs::path app = base / "app";
        fs::create_directories(app);
        if (c.registry_folder)
            fs::create_directories(app / "users.json");
        std::string config = "{\"upload_root\": \"" + c.root + "\", \"port\": " + std::to_string(port) + c.extra + "}";
        Service s = start_service(app, config.c_str(), base, port);
        ASSERT_TRUE(s.wait_ready()) << s.err();
        HttpReply r = get(port, "/ready");
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_NE(r.body.find(c.reason), std::string::npos) << r.body;
        EXPECT_EQ(get(port, "/health").status, 200);
        EXPECT_EQ(s.stop(SIGTERM), 0);
        fs::remove_all(app);
    }
    fs::remove_all(base);
}

// Socket activation: the socket systemd hands over is served, not the port
// of config.json; the stop says what it waits for.
TEST(Service, ServesTheListeningSocketHandedOver)
{
    fs::path base = fresh_folder("socket");
    // One port is handed over, the other stands in config.json; an answer on the second would mean
    // the configuration won.
    int port = free_port(), configured = free_port();
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;  // beside free_port's own socket on it
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening starts before the service does, so early connections wait in the queue until it
    // accepts them.
    ASSERT_EQ(::listen(listener, 16), 0);
    Service s = start_service(base / "app", config_for(configured, (base / "up").string()).c_str(), base, port, false,
                              {}, listener);
    ::close(listener);
    ASSERT_TRUE(s.wait_ready()) << s.err();
    HttpReply r = send_request(port, multipart_request({{"project", "P"}, {"device_id", "sock-1"},
                                                        {"file", "photo bytes", "a.jpg"}}));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(something_listens(configured));
    // A socket handed over listens before the start-up line is written.
    EXPECT_TRUE(eventually([&] {
        return s.err().find("listening on 127.0.0.1:" + std::to_string(port) + " (a socket handed over)") !=
               std::string::npos;
    })) << s.err();
    EXPECT_EQ(s.stop(SIGTERM), 0);
    // The answered upload is no longer in flight.
    EXPECT_NE(s.err().find("photo-intake: stopping, 0 uploads in flight\nphoto-intake: stopped\n"), std::string::npos)
        << s.err();
    fs::remove_all(base);
}

}  // namespace
