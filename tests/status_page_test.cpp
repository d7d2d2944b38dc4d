// The status page: rows, order, limits, and escaping of device text.
#include "status_page.h"
#include "refusal.h"
#include "activity.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>

using json = nlohmann::json;

namespace {

// Renders the status page as HTML and as JSON from a StatusInput and checks both forms. Photos and
// refusals are recorded through calls that take no StatusInput, so they live in state shared by
// the whole process, and one test's records can appear in another's page. The tests therefore look
// for their own text or record enough to settle the newest rows.
double now()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(StatusPage, EscapesEverythingDevicesSend)
{
    const std::string script = "<img src=x onerror=alert(1)>";
    activity_photo_stored("P&<b>", "x1", "<script>alert(2)</script>", script, 10);
    status_refusal(400, "\"><svg onload=alert(3)>", refusal_text(Refusal::missing_field));
    StatusInput in;
    in.now = now();
    in.upload_root = "/srv/<root>";
    std::string html = status_html(in);
    // Searched over the whole page, so the page's own markup may not use these tags either. The
    // last entry shows that the configured folder is escaped like device text.
    for (const char* raw : {"<img", "<script>alert", "<svg", "<b>", "/srv/<root>"})
        EXPECT_EQ(html.find(raw), std::string::npos) << raw;
    EXPECT_NE(html.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
    EXPECT_NE(html.find("P&amp;&lt;b&gt;"), std::string::npos);
    EXPECT_NE(html.find("&quot;&gt;&lt;svg onload=alert(3)&gt;"), std::string::npos);
    EXPECT_EQ(html.find("<script"), std::string::npos) << "the page carries no script at all";
    json doc = json::parse(status_json(in));
    bool found = false;
    for (auto& d : doc["devices"])
        found = found || d["device_label"] == script;
    EXPECT_TRUE(found) << "JSON keeps the text as it is";
}

TEST(StatusPage, DevicesMostRecentFirstAtMost500)
{
    StatusInput in;
    std::vector<DeviceEntry> registry;
    for (int i = 0; i < 600; ++i)
        registry.push_back({"reg-" + std::to_string(i), "", ""});
    // Also uploads below, so the registry entry and the activity must come out joined in one row.
    registry.push_back({"live-b", "Registry Name", "Registry Label"});
    in.registry = registry_index(registry);
    activity_photo_stored("P", "live-a", "", "", 1);
    activity_photo_stored("P", "live-b", "", "", 1);
    activity_photo_stored("P", "live-b", "", "", 1);
    in.now = now();
    json doc = json::parse(status_json(in));
    ASSERT_EQ(doc["devices"].size(), STATUS_DEVICE_ROWS);
    EXPECT_EQ(doc["devices"][0]["device_id"], "live-b");
    EXPECT_EQ(doc["devices"][0]["photos_today"], 2);
    EXPECT_EQ(doc["devices"][0]["username"], "Registry Name");  // the registry's names are the current ones
    EXPECT_EQ(doc["devices"][1]["device_id"], "live-a");
    EXPECT_TRUE(doc["devices"][STATUS_DEVICE_ROWS - 1]["last_upload"].is_null());  // registry only
    // 601 registry entries plus live-a make 602 devices, 102 more than the 500 rows. It is a lower
    // bound because devices recorded by other tests in this process count too.
    EXPECT_GE(doc["devices_not_shown"].get<int>(), 600 + 3 - 500 - 1);
    // A day later everything stands out as silent.
    in.now += 2 * 24 * 3600;
    // Moves with the clock, as for a service that ran through both days. Row 400 is a device
    // without any upload, and it must be silent too.
    in.uptime_seconds = 2 * 24 * 3600;
    doc = json::parse(status_json(in));
    EXPECT_TRUE(doc["devices"][0]["silent"]);
    EXPECT_TRUE(doc["devices"][400]["silent"]);
}

TEST(StatusPage, KeepsTheLast50Refusals)
{
    // 70 refusals overfill the list of 50, so d20 to d69 remain and any left by earlier tests are
    // pushed out. That keeps the exact size check independent of test order.
    for (int i = 0; i < 70; ++i)
        status_refusal(400 + i % 2, "d" + std::to_string(i), refusal_text(Refusal::no_file));
    StatusInput in;
    in.now = now();
    json doc = json::parse(status_json(in));
    ASSERT_EQ(doc["recent_refusals"].size(), STATUS_RECENT_REFUSALS);
    EXPECT_EQ(doc["recent_refusals"][0]["device_id"], "d69");  // newest first
}

}  // namespace

namespace {

TEST(StatusPage, SaysWhenTheRegistryWasKeptAsideAndItsTimeZone)
{
    StatusInput in;
    in.now = 1.8e9;
    EXPECT_EQ(status_html(in).find("registry-set-aside"), std::string::npos);
    in.registry_set_asides = 2;
    std::string html = status_html(in);
    EXPECT_NE(html.find("users.json could not be read 2 times since the start"), std::string::npos);
    nlohmann::json doc = nlohmann::json::parse(status_json(in));
    EXPECT_EQ(doc["service"]["registry_set_asides"], 2);
    EXPECT_FALSE(doc["service"]["time_zone"].get<std::string>().empty());
}

}  // namespace
