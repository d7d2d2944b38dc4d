// GET /status and /status.json against the real executable, and the page as
// a real browser (headless Chromium) renders it.
#include "service_suite.h"
#include "refusal.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Runs the service, uploads photos over HTTP and checks what /status.json and /status then report.
// The StatusPage fixture sends one small set of uploads in prepare(), and its two tests only read
// the result, first as JSON and headers, then through Chromium. The other two tests start services
// of their own: one draws a picture of a fuller day when asked to, the other checks that both
// addresses are absent by default. These two strings travel as a device label and a user name and
// must come back as plain text.
const std::string XSS_LABEL = "<img src=x onerror=alert(1)>", XSS_USER = "<script>document.title='owned'</script>";

class StatusPage : public ServiceSuite<StatusPage> {
public:
    static constexpr const char* tag = "status";
    // min_free_bytes is given a value of its own so that the JSON test can find it again as the
    // store's reserve_bytes.
    static constexpr const char* extra_keys = R"({"status_page": true, "min_free_bytes": 1048576})";

    // The order of the uploads matters: cam-b stores last and so must lead the device list, with
    // cam-a second. A different count or size here changes the figures the JSON test compares
    // exactly.
    static void prepare()
    {
        auto post = [](const std::vector<Part>& parts) { return send_request(port, multipart_request(parts)).status; };
        EXPECT_EQ(post({{"project", "Bridge 12"}, {"device_id", "cam-a"}, {"username", "Ana"}, {"device_label", "North gate"},
                        {"file", std::string(3000, 'a'), "a.jpg"}}), 200);
        // The same project folder, written otherwise.
        EXPECT_EQ(post({{"project", "./Bridge 12/"}, {"device_id", "cam-a"}, {"device_label", "North gate"},
                        {"file", std::string(2000, 'a'), "a.jpg"}}), 200);
        EXPECT_EQ(post({{"project", "Depot"}, {"device_id", "cam-b"}, {"username", XSS_USER}, {"device_label", XSS_LABEL},
                        {"file", "b", "b.jpg"}}), 200);
        // Has no file part, which gives the page both its single refusal and a device known only
        // from the registry.
        EXPECT_EQ(post({{"project", "Depot"}, {"device_id", "cam-c"}}), 400);  // recorded, then refused
    }
};

TEST_F(StatusPage, JsonHasTheFigures)
{
    HttpReply r = get(port, "/status.json");
    ASSERT_EQ(r.status, 200);
    json doc = json::parse(r.body);
    // Compares the whole array, so an extra project fails too. Bridge 12 has 3000 + 2000 = 5000
    // bytes under one name although the second upload spelled it ./Bridge 12/, and the refused
    // upload adds nothing to Depot.
    EXPECT_EQ(doc["today"], json::parse(R"([{"project": "Bridge 12", "photos": 2, "bytes": 5000},
                                             {"project": "Depot", "photos": 1, "bytes": 1}])"));
    ASSERT_GE(doc["devices"].size(), 3u);
    EXPECT_EQ(doc["devices"][0]["device_id"], "cam-b");  // most recent first
    EXPECT_EQ(doc["devices"][0]["device_label"], XSS_LABEL);
    EXPECT_EQ(doc["devices"][1]["device_id"], "cam-a");
    EXPECT_EQ(doc["devices"][1]["photos_today"], 2);
    EXPECT_EQ(doc["devices"][2]["device_id"], "cam-c");  // in the registry, no photo
    EXPECT_TRUE(doc["devices"][2]["last_upload"].is_null());
    ASSERT_EQ(doc["recent_refusals"].size(), 1u);
    EXPECT_EQ(doc["recent_refusals"][0]["device_id"], "cam-c");
    EXPECT_EQ(doc["recent_refusals"][0]["status"], 400);
    EXPECT_EQ(doc["recent_refusals"][0]["error"], refusal_text(Refusal::no_file));
    EXPECT_EQ(doc["service"]["store"]["reserve_bytes"], 1048576);

    HttpReply page = get(port, "/status");
    EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
    // With default-src 'none' a browser runs no script on the page even if some text got through
    // unescaped; 'unsafe-inline' is granted to styles alone.
    EXPECT_EQ(page.headers["content-security-policy"], "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'; "
                                                      "base-uri 'none'; form-action 'self'");
    EXPECT_EQ(page.headers["x-content-type-options"], "nosniff");
}

TEST_F(StatusPage, ABrowserShowsDeviceTextAsText)
{
    // The shell's exit status tells whether the program is on the PATH; without it the test is
    // skipped, not failed.
    if (std::system("command -v chromium >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "chromium is not installed";
    // A profile under the test's own folder keeps the run apart from any Chromium the user has
    // open.
    fs::path profile = base / "chromium-profile";
    std::string flags = "--headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
                        "--disable-background-networking --disable-component-update --disable-sync "
                        "--user-data-dir='" + profile.string() + "' ";
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/status";
    // --dump-dom prints the document as it stands after loading, so a script that ran would have
    // left its mark in it. The timeout keeps a hung browser from blocking the suite.
    std::string dom = run_command("timeout 90 chromium " + flags + "--dump-dom " + url + " 2>/dev/null");
    ASSERT_NE(dom.find("<title>photo-intake status</title>"), std::string::npos) << dom.substr(0, 500);
    for (const char* shown : {"cam-a", "North gate", "Bridge 12", "Depot", "no file uploaded", "cam-c"})
        EXPECT_NE(dom.find(shown), std::string::npos) << shown;
    // The label and user name are text in the page, not elements.
    EXPECT_NE(dom.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
    // The browser writes the text out afresh, escaping the angle brackets but leaving apostrophes
    // plain, so this matches however the service wrote the apostrophes.
    EXPECT_NE(dom.find("&lt;script&gt;document.title='owned'&lt;/script&gt;"), std::string::npos);
    EXPECT_EQ(dom.find("<img"), std::string::npos);
    // The uploaded script would set the title to owned, so this ending would appear if it had run.
    EXPECT_EQ(dom.find("owned</title>"), std::string::npos);

    fs::path shot = base / "status.png";
    run_command("timeout 90 chromium " + flags + "--hide-scrollbars --window-size=1000,1100 --screenshot='" +
                shot.string() + "' " + url + " 2>/dev/null");
    ASSERT_TRUE(fs::exists(shot));
    // A rough floor on the size, so that an empty or broken image does not pass merely because the
    // file exists.
    EXPECT_GT(fs::file_size(shot), 10000u);
}

// How README's picture is made (PHOTO_INTAKE_SCREENSHOT=docs/status.png): a
// site's day, with names a site uses.
TEST(StatusPageScreenshot, ASiteDay)
{
    const char* keep = std::getenv("PHOTO_INTAKE_SCREENSHOT");
    if (!keep)
        GTEST_SKIP() << "PHOTO_INTAKE_SCREENSHOT names no file";
    // Stored where a site would keep them (removed again if made here).
    bool made = !fs::exists("/srv/photos");
    // Filled in by hand because this service needs its own upload_root. Whether /srv/photos
    // existed is noted before the service starts, since afterwards the answer could have changed.
    StoreService s;
    s.base = fresh_folder("status-shot");
    s.port = free_port();
    std::string config = "{\"upload_root\": \"/srv/photos\", \"port\": " + std::to_string(s.port) +
                         ", \"status_page\": true, \"min_free_bytes\": 1073741824}";
    s.service = start_service(s.base / "app", config.c_str(), s.base, s.port);
    ASSERT_TRUE(s.service.wait_ready()) << s.service.err();
    auto post = [&](const std::vector<Part>& parts) { return send_request(s.port, multipart_request(parts)).status; };
    // Each row holds project, device_id, username, device_label and the number of photos to send,
    // kept as text and read with std::stoi.
    const std::vector<std::vector<std::string>> sends = {
        {"Harbour Bridge", "tab-07", "Ann Kowalski", "North abutment", "6"},
        {"Harbour Bridge", "tab-12", "Ben Osei", "Deck level 3", "4"},
        {"Depot Extension", "phone-3", "Carla Ruiz", "Site office", "2"},
    };
    // Sizes grow by 1000 bytes per photo, so tab-07's six come to 6 * 2400000 + 15000 = 14415000
    // bytes.
    for (const auto& d : sends)
        for (int i = 0; i < std::stoi(d[4]); ++i)
            EXPECT_EQ(post({{"project", d[0]}, {"device_id", d[1]}, {"username", d[2]}, {"device_label", d[3]},
                            {"file", std::string(2400000 + i * 1000, 'p'), "IMG.JPG"}}), 200);
    // Sent without a file so that the picture also shows a refusal.
    EXPECT_EQ(post({{"project", "Depot Extension"}, {"device_id", "tab-15"}, {"username", "Dev Patel"},
                    {"device_label", "Crane 2"}}), 400);
    fs::path profile = s.base / "chromium-profile";
    std::string flags = "--headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
                        "--disable-background-networking --disable-component-update --disable-sync "
                        "--user-data-dir='" + profile.string() + "' ";
    run_command("timeout 90 chromium " + flags + "--hide-scrollbars --window-size=1000,900 --screenshot='" +
                std::string(keep) + "' http://127.0.0.1:" + std::to_string(s.port) + "/status 2>/dev/null");
    EXPECT_TRUE(fs::exists(keep));
    // The service must have ended before its folders are removed, or it could still be writing to
    // them.
    EXPECT_EQ(s.service.stop(SIGTERM), 0);
    fs::remove_all(s.base);
    // Without this check the run would delete photos that were on the machine before it.
    if (made)
        fs::remove_all("/srv/photos");
}

// The page is opt-in: with no status_page key, the HTML and the JSON address both answer 404.
TEST(StatusPageOff, IsNotFoundWithoutTheKey)
{
    StoreService plain = start_with_store("status-off");
    ASSERT_TRUE(plain.service.wait_ready()) << plain.service.err();
    EXPECT_EQ(get(plain.port, "/status").status, 404);
    EXPECT_EQ(get(plain.port, "/status.json").status, 404);
    EXPECT_EQ(plain.service.stop(SIGTERM), 0);
    fs::remove_all(plain.base);
}

}  // namespace
