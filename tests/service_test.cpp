// Start-up, routes and stopping, against the real executable.
#include "http_client.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <thread>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::string config_for(int port, const std::string& root)
{
    return json{{"upload_root", root}, {"port", port}}.dump();
}

TEST(Service, StartsBesideItsExecutableFromAnyWorkingDirectory)
{
    fs::path base = fresh_folder("start");
    int port = free_port();
    // Port given as a padded string; relative upload root.
    std::string config = "\xEF\xBB\xBF{\"upload_root\": \"up\", \"port\": \" " + std::to_string(port) + " \", \"x\": 1}";
    Service s = start_service(base / "app", config.c_str(), base / "work", port);
    ASSERT_TRUE(s.wait_ready()) << s.err();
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
    Service s = start_service(base / "app", config_for(port, (base / "not-a-folder").string()).c_str(), base, port);
    ASSERT_TRUE(s.wait_ready()) << s.err();

    struct RouteCase {
        std::string request;
        int status;
        const char* allow;
    };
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

bool something_listens(int port)
{
    return get(port, "/health").status != 0;
}

TEST(Service, BadConfigurationStopsBeforeListening)
{
    struct BadConfig {
        const char* what;
        std::optional<std::string> text;  // nullopt: no config.json at all
        const char* mentions;
    };
    int port = free_port();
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
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(busy));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder, 1), 0);

    for (int port : {70000, busy, 0}) {
        SCOPED_TRACE(port);
        Service s = start_service(base, config_for(port, "up").c_str(), base, port);
        EXPECT_EQ(s.wait_exit(), 1);
        EXPECT_EQ(s.out(), "Server running on port " + std::to_string(port) + "...\nUPLOAD_ROOT = up\n");
        EXPECT_NE(s.err().find("cannot listen on port " + std::to_string(port)), std::string::npos) << s.err();
    }
    EXPECT_FALSE(something_listens(70000 - 65536));
    ::close(holder);
    fs::remove_all(base);
}

// A second copy on the port of a running one (a manual run beside the
// packaged unit) must not bind beside it and take half its connections.
TEST(Service, SecondInstanceOnTheSamePortFails)
{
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

TEST(Service, StopLetsARequestInFlightFinish)
{
    fs::path base = fresh_folder("stop");
    int port = free_port();
    Service s = start_service(base / "app", config_for(port, (base / "up").string()).c_str(), base, port);
    ASSERT_TRUE(s.wait_ready()) << s.err();

    std::string request = multipart_request({{"project", "P"}, {"device_id", "d1"},
                                             {"file", std::string(200000, 'z'), "a.jpg"}});
    HttpReply reply;
    std::thread client([&] {
        // The first part arrives, then SIGTERM, then the rest.
        reply = send_request(port, request, {request.size() / 2}, std::chrono::milliseconds(800));
    });
    ASSERT_TRUE(eventually([&] { return metric(port, "photo_intake_uploads_in_flight") == 1; }));
    ::kill(s.pid, SIGTERM);
    client.join();
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_FALSE(something_listens(port));
    fs::remove_all(base);
}

}  // namespace
