// Device keys against the real executable: who may upload for which device.
#include "digest.h"
#include "http_client.h"
#include "refusal.h"

#include <nlohmann/json.hpp>

#include "base64.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <thread>

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono;

namespace {

std::string sha256_hex(const std::string& text) { return hex_of(sha256(text)); }

// Two keys for one device and one for another. KEY_A contains + and /, so these characters are
// tried in both header forms and on a client's command line.
const std::string KEY_A = "Zm9vYmFyYmF6cXV4cXV1eA+/", KEY_A2 = "c2Vjb25kLWtleS1mb3ItYTE", KEY_B = "b2-own-key";

// Takes a list of pairs, not a map, because one device may appear several times, once for each of
// its keys. Only the hash of a key goes into the file.
std::string keys_file(const std::vector<std::pair<std::string, std::string>>& entries)
{
    json devices = json::array();
    for (const auto& [id, key] : entries)
        devices.push_back({{"device_id", id}, {"key_sha256", sha256_hex(key)}});
    return json{{"devices", devices}}.dump();
}

// One service, with its store, registry and keys file, serves all tests of this fixture. What a
// test uploads stays there for the next, so tests compare with a state taken beforehand, and a
// test that changes the keys file has to put it back.
class DeviceKeys : public ::testing::Test {
protected:
    static inline StoreService s;
    // Two flags, because a start can be tried and fail: started stops later tests from trying
    // again, ready tells them whether it worked.
    static inline bool started = false, ready = false;
    // Started by the first test, as ServiceSuite does (a failure in
    // SetUpTestSuite would only mark the tests skipped).
    void SetUp() override
    {
        if (!started) {
            started = true;
            start_suite();
        }
        ASSERT_TRUE(ready) << "the suite's service did not start";
    }
    static void start_suite()
    {
        s.base = fresh_folder("device-keys");
        s.root = s.base / "store";
        s.port = free_port();
        fs::create_directories(s.root);
        fs::create_directories(s.base / "app");
        // The keys file must be there before the service starts.
        write_file(s.base / "app" / "device_keys.json", keys_file({{"a1", KEY_A}, {"a1", KEY_A2}, {"b2", KEY_B}}));
        // The keys file is named without a folder, while the file itself lies in the app folder
        // next to the configuration.
        std::string config =
            json{{"upload_root", s.root.string()}, {"port", s.port}, {"device_keys", "device_keys.json"}}.dump();
        s.service = start_service(s.base / "app", config.c_str(), s.base, s.port);
        // A failed ASSERT returns from this helper only, not from SetUp(). The flag below then
        // stays false, and SetUp() fails each test on it.
        ASSERT_TRUE(s.service.wait_ready()) << s.service.err();
        ready = true;
    }
    static void TearDownTestSuite()
    {
        // With no test of the fixture selected, nothing was started, so there is no process to
        // stop and no folder to remove.
        if (!started)
            return;
        EXPECT_EQ(s.service.stop(SIGTERM), 0);
        fs::remove_all(s.base);
    }

    static HttpReply post(const std::string& device_id, const std::string& authorization)
    {
        std::string request = multipart_request({{"project", "P"}, {"device_id", device_id}, {"file", "photo", "a.jpg"}});
        // The first line break ends the request line, so the header becomes the first one. The
        // body and its Content-Length are not affected.
        if (!authorization.empty())
            request.insert(request.find("\r\n") + 2, "Authorization: " + authorization + "\r\n");
        return send_request(s.port, request);
    }
    static std::vector<std::string> registry_ids()
    {
        std::vector<std::string> ids;
        fs::path file = s.base / "app" / "users.json";
        // The registry may not exist before the first accepted upload; that counts as no devices.
        if (fs::exists(file)) {
            json doc = json::parse(read_file(file));
            for (auto& e : doc["users"])
                ids.push_back(e["device_id"]);
        }
        return ids;
    }
};

TEST_F(DeviceKeys, WhoMayUploadForWhichDevice)
{
    struct Case {
        const char* what;
        std::string device_id, authorization;
        int status;
    };
    const Case cases[] = {
        {"no header", "a1", "", 401},
        {"garbage header", "a1", "Bearer", 401},
        {"unknown key", "a1", "Bearer not-a-key", 401},
        {"another device's key", "a1", "Bearer " + KEY_B, 403},
        {"Basic under another user name", "a1", "Basic " + base64("b2:" + KEY_A), 403},
        {"Bearer", "a1", "Bearer " + KEY_A, 200},
        {"Basic", "a1", "Basic " + base64("a1:" + KEY_A), 200},
        {"the device's second key", "a1", "Bearer " + KEY_A2, 200},
        {"a device not yet in the registry", "b2", "Bearer " + KEY_B, 200},
        // An empty device_id is the form's missing field, as without keys,
        // whichever known key comes with it; no key at all is still a 401.
        {"an empty device_id", "", "Bearer " + KEY_A, 400},
        {"a device_id of spaces", "  ", "Basic " + base64("a1:" + KEY_A), 400},
        {"an empty device_id without a key", "", "", 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken anew for each case, because the accepted uploads in between add photos and
        // devices. A refused one must leave both lists exactly as they were.
        auto ids_before = registry_ids();
        auto files_before = files_below(s.root);
        HttpReply r = post(c.device_id, c.authorization);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 401) {
            EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", ""), refusal_text(Refusal::device_key_unknown));
            // A challenge a line, Basic first; to a client that sent a
            // Bearer key, Bearer only.
            EXPECT_EQ(r.headers["www-authenticate"],
                      c.authorization.starts_with("Bearer")
                          ? "Bearer realm=\"photo-intake\""
                          : "Basic realm=\"photo-intake\"\nBearer realm=\"photo-intake\"");
        }
        if (c.status == 403) {
            EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", ""), refusal_text(Refusal::device_key_other_device));
        }
        if (c.status == 400) {
            json body = json::parse(r.body, nullptr, false);
            EXPECT_EQ(body.value("error", ""), refusal_text(Refusal::missing_field));
            EXPECT_EQ(body.value("code", ""), "missing_field");
        }
        if (c.status != 200) {
            EXPECT_EQ(registry_ids(), ids_before);
            EXPECT_EQ(files_below(s.root), files_before);
        } else {
            // Looks for the device only and not for a longer list: a1 uploads several times but
            // needs to be registered just once.
            auto ids = registry_ids();
            EXPECT_NE(std::find(ids.begin(), ids.end(), c.device_id), ids.end());
        }
    }
    // A browser's page without a key hears no Basic challenge, which would
    // open the browser's own login dialog.
    std::string from_page = multipart_request({{"project", "P"}, {"device_id", "a1"}, {"file", "photo", "a.jpg"}});
    // Browsers add this header themselves, which makes the request look like one sent by a page's
    // script.
    from_page.insert(from_page.find("\r\n") + 2, "Sec-Fetch-Mode: cors\r\n");
    HttpReply page = send_request(s.port, from_page);
    EXPECT_EQ(page.status, 401);
    EXPECT_EQ(page.headers["www-authenticate"], "Bearer realm=\"photo-intake\"");
    EXPECT_EQ(get(s.port, "/health").status, 200);  // open without a key
    // Read after the requests above, by which time each of the three keys has been sent in clear
    // at least once as a Bearer key.
    std::string out = s.service.out() + s.service.err();
    for (const auto& key : {KEY_A, KEY_A2, KEY_B})
        EXPECT_EQ(out.find(key), std::string::npos) << "a key reached the trace or the error log";
}

TEST_F(DeviceKeys, RefusedBeforeTheBody)
{
    auto before = files_below(s.root);
    int fd = connect_loopback(s.port);
    ASSERT_GE(fd, 0);
    // Announces 10,000,000 bytes, but the thread below sends at most 100 pieces of 1,000. A
    // service that waited for the whole body would have nothing to answer yet.
    std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=XyZb0undary\r\n"
                       "Content-Length: 10000000\r\n\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    auto t0 = steady_clock::now();
    std::string got;
    std::thread trickle([&] {
        std::string piece(1000, 'x');
        for (int i = 0; i < 100; ++i) {
            // Sending fails once the service has closed the connection, which is an expected end
            // here. MSG_NOSIGNAL turns it into an error return instead of a SIGPIPE that would
            // kill the test.
            if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0)
                return;
            // 100 pieces at 20 ms each take about two seconds, so an answer within one second
            // comes while the body is still on its way.
            std::this_thread::sleep_for(milliseconds(20));
        }
    });
    char buffer[4096];
    // Without a limit, a service that never answers would hang the test; with it, recv gives up
    // after five seconds and the checks fail.
    timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    double took = duration<double>(steady_clock::now() - t0).count();
    if (n > 0)
        got.assign(buffer, static_cast<std::size_t>(n));
    ::shutdown(fd, SHUT_RDWR);
    // The shutdown makes the thread's next send fail, so the join is short. The descriptor is
    // closed only after it, as the thread could otherwise write to a number already used for
    // something else.
    trickle.join();
    ::close(fd);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 401")) << got;
    EXPECT_LT(took, 1.0);
    EXPECT_EQ(files_below(s.root), before);
}

// Another device's key is refused as soon as the form names the device,
// before a byte of the photo that follows is taken in.
TEST_F(DeviceKeys, OtherDevicesKeyRefusedBeforeThePhoto)
{
    auto received = [] {
        std::string m = get(s.port, "/metrics").body;
        std::string key = "photo_intake_received_file_bytes_total ";
        // The line break in front ties the match to the start of a line, so a comment line that
        // mentions the metric is passed over. The 1 added below skips that line break.
        auto at = m.find("\n" + key);
        return at == std::string::npos ? -1L : std::stol(m.substr(at + 1 + key.size()));
    };
    long before = received();
    // The order of the parts matters: device_id stands before the file, so the mismatch with the
    // key is known before the 3 MiB begin.
    std::string request =
        multipart_request({{"project", "P"}, {"device_id", "b2"}, {"file", std::string(3 * 1024 * 1024, 'q'), "a.jpg"}});
    request.insert(request.find("\r\n") + 2, "Authorization: Bearer " + KEY_A + "\r\n");
    HttpReply r = send_request(s.port, request, {}, microseconds(0));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", ""), refusal_message(Refusal::device_key_other_device));
    EXPECT_EQ(received(), before) << "the photo was read into a file part";
}

TEST_F(DeviceKeys, RevokedWithoutARestart)
{
    fs::path file = s.base / "app" / "device_keys.json";
    // The text goes to a second file in the same folder, which is then renamed over the real one.
    // A rename replaces the file in one step, so the service reads either the old text or the new,
    // never half of it.
    auto replace = [&](const std::string& text) {
        write_file(file.string() + ".new", text);
        fs::rename(file.string() + ".new", file);
    };
    // Shows that the key works to begin with; otherwise the 401 after the change would prove
    // nothing.
    ASSERT_EQ(post("b2", "Bearer " + KEY_B).status, 200);
    replace(keys_file({{"a1", KEY_A}, {"a1", KEY_A2}}));
    EXPECT_EQ(post("b2", "Bearer " + KEY_B).status, 401);
    // The error log grows over the whole suite, so only the part written from here on is searched
    // for the message.
    std::size_t err_before = s.service.err().size();
    // JSON cut off in the middle. The last good set must stay in force both ways: a1 is still let
    // in, and b2, removed before, is still kept out.
    replace("{\"devices\": [{\"device_id\": ");
    EXPECT_EQ(post("a1", "Bearer " + KEY_A).status, 200);
    EXPECT_EQ(post("b2", "Bearer " + KEY_B).status, 401);
    EXPECT_NE(s.service.err().substr(err_before).find("keeping the keys read before"), std::string::npos) << s.service.err();
    // Puts the three keys back for the other tests, which use the same service, and shows that a
    // good file is taken up again after a broken one.
    replace(keys_file({{"a1", KEY_A}, {"a1", KEY_A2}, {"b2", KEY_B}}));
    EXPECT_EQ(post("b2", "Bearer " + KEY_B).status, 200);
}

TEST_F(DeviceKeys, RealClientsSendTheirCredentials)
{
    fs::path photo = s.base / "photo.jpg";
    write_file(photo, "real client bytes");
    std::string url = "http://127.0.0.1:" + std::to_string(s.port) + "/upload";
    // The clients build the header themselves, which the hand-made requests above cannot show. The
    // URL form uses KEY_A2 because the / in KEY_A would end the host part of a URL.
    const std::pair<const char*, std::string> clients[] = {
        {"curl -u", "curl -s -u 'a1:" + KEY_A + "' -F project=P -F device_id=a1 -F file=@" + photo.string() + " " + url},
        {"curl Bearer", "curl -s -H 'Authorization: Bearer " + KEY_A + "' -F project=P -F device_id=a1 -F file=@" +
                            photo.string() + " " + url},
        {"curl in the URL", "curl -s -F project=P -F device_id=a1 -F file=@" + photo.string() + " 'http://a1:" +
                                KEY_A2 + "@127.0.0.1:" + std::to_string(s.port) + "/upload'"},
        {"python requests auth=", "python3 -c 'import requests,sys; print(requests.post(sys.argv[1], auth=(\"a1\", sys.argv[2]), "
                                  "data={\"project\": \"P\", \"device_id\": \"a1\"}, files={\"file\": open(sys.argv[3], \"rb\")}).text)' " +
                                      url + " '" + KEY_A + "' " + photo.string()},
    };
    for (const auto& [what, command] : clients) {
        SCOPED_TRACE(what);
        std::string out = run_command(command);
        // With false as the last argument, text that is not JSON gives a discarded value instead
        // of an exception, so the failure can print what the client said.
        json answer = json::parse(out, nullptr, false);
        ASSERT_FALSE(answer.is_discarded()) << out;
        EXPECT_EQ(answer.value("status", ""), "ok") << out;
    }
}

// A keys file that cannot be used stops start-up: the service never starts
// open by mistake.
TEST(DeviceKeysStartUp, BrokenKeysFileStopsStartUp)
{
    // An absent text means that no file is written at all, which is a different case from a file
    // with unusable content.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"missing file", std::nullopt},
        {"not JSON", "devices"},
        {"hash not 64 hex digits", R"({"devices": [{"device_id": "a1", "key_sha256": "abc"}]})"},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        fs::path base = fresh_folder("keys-startup");
        int port = free_port();
        if (text)
            write_file(base / "keys.json", *text);
        std::string config = json{{"upload_root", "up"}, {"port", port}, {"device_keys", "keys.json"}}.dump();
        Service svc = start_service(base, config.c_str(), base, port);
        // The process has to end by itself, with status 2. The message must also name the file, so
        // that an operator knows where to look.
        EXPECT_EQ(svc.wait_exit(), 2);
        EXPECT_NE(svc.err().find("keys.json"), std::string::npos) << svc.err();
        fs::remove_all(base);
    }
}

}  // namespace
