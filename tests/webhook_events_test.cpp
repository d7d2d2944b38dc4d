// What webhooks send and how answers are judged: the projects a webhook is
// for, the photo.stored body, the Standard Webhooks signature, verdicts and
// back-off.
#include "webhook_events.h"

#include "digest.h"
#include "text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

TEST(WebhookEvents, ProjectsByExactNameOrPrefix)
{
    // A plain pattern must equal the whole project name, case included, so "Bridge 12" takes
    // neither "Bridge 123" nor the subfolder "Bridge 12/North". A trailing star makes it a prefix,
    // which may be the full name ("Depot") or run on across a slash ("Depot/Hall 2").
    const std::vector<std::string> patterns = {"Bridge 12", "Depot*"};
    // "./Bridge 12/" matches because a leading "./" and a closing slash don't count.
    const std::pair<const char*, bool> cases[] = {
        {"Bridge 12", true},  {"./Bridge 12/", true}, {"Bridge 123", false}, {"bridge 12", false},
        {"Depot", true},      {"Depot North", true},  {"Depot/Hall 2", true}, {"The Depot", false},
        {"Bridge 12/North", false},
    };
    for (const auto& [project, matches] : cases)
        EXPECT_EQ(project_matches(patterns, project), matches) << project;
    // An empty pattern list means no restriction, not no projects.
    EXPECT_TRUE(project_matches({}, "anything"));
}

TEST(WebhookEvents, PhotoStoredBodyNamesThePhotoBelowTheRoot)
{
    std::string project = "Bridge 12", device = "a1f3c9", user = "Ana", label = "Cam 7", file = "IMG.JPG";
    StagedFile content;
    CaptureDate capture{"2026-11-02", DateSource::exif};
    PhotoToPublish photo{project, device, user, label, content, file, &capture};
    std::filesystem::path saved = "/srv/photos/Bridge 12/2026-11-02_Cam 7/photo_1.JPG";
    // The half second in the time must come out as exactly three decimals, .500.
    auto body = nlohmann::json::parse(photo_stored_body({photo, saved, false}, "/srv/photos", "site-5001", 1797363464.5));
    EXPECT_EQ(body["type"], "photo.stored");
    EXPECT_EQ(body["timestamp"], "2026-12-15T19:37:44.500Z");
    const auto& d = body["data"];
    EXPECT_EQ(d["path"], "Bridge 12/2026-11-02_Cam 7/photo_1.JPG");
    EXPECT_EQ(d["folder"], "Bridge 12/2026-11-02_Cam 7");
    EXPECT_EQ(d["name"], "photo_1.JPG");
    EXPECT_EQ(d["project"], "Bridge 12");
    EXPECT_EQ(d["device_label"], "Cam 7");
    EXPECT_EQ(d["username"], "Ana");
    EXPECT_EQ(d["captured_at"], "2026-11-02");
    EXPECT_EQ(d["date_source"], "exif");
    // Nothing has set a digest on the staged file, and the key is still expected, holding null.
    EXPECT_TRUE(d["sha256"].is_null());
    EXPECT_EQ(d["instance"], "site-5001");
    // The key is left out for a first delivery rather than sent as false.
    EXPECT_FALSE(d.contains("repeat"));

    // With no capture date the body says null and names "arrival" as the source.
    PhotoToPublish arrival{project, device, user, label, content, file, nullptr};
    auto repeat = nlohmann::json::parse(photo_stored_body({arrival, saved, true}, "/srv/photos/", "i", 0));
    EXPECT_EQ(repeat["data"]["repeat"], true);
    EXPECT_TRUE(repeat["data"]["captured_at"].is_null());
    EXPECT_EQ(repeat["data"]["date_source"], "arrival");
}

TEST(WebhookEvents, SignatureVerdictsAndBackOff)
{
    // The Standard Webhooks example (the key is the secret's base64 part decoded).
    std::string key = *base64_decoded("MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw");
    // The signed text is the id, the timestamp and the body joined by dots, so even a changed
    // space in the JSON gives another signature.
    EXPECT_EQ(webhook_signature(key, "msg_p5jXN8AQM9LWM0D4loKWxJek", 1614265330, R"({"test": 2432232314})"),
              "v1,g0hM9SsE+OTPJTGt/tmIKtSyZlE3uFJELVlNIOLJ1OE=");
    EXPECT_NE(new_webhook_id(), new_webhook_id());

    // Each row is status, whether an answer came at all, and the verdict. No answer, 408, 429, 5xx
    // and the redirect are retried; the other 4xx codes end the delivery.
    const std::tuple<long, bool, Verdict> verdicts[] = {
        {200, true, Verdict::delivered}, {204, true, Verdict::delivered}, {0, false, Verdict::retry},
        {408, true, Verdict::retry},     {429, true, Verdict::retry},     {500, true, Verdict::retry},
        {503, true, Verdict::retry},     {400, true, Verdict::dead},      {404, true, Verdict::dead},
        {410, true, Verdict::dead},      {301, true, Verdict::retry},
    };
    for (const auto& [status, answered, verdict] : verdicts)
        EXPECT_EQ(verdict_of(status, answered), verdict) << status;

    // Attempts count from 1, and the wait stays at 3600 from the fifth on.
    const double steps[] = {10, 60, 300, 1800, 3600, 3600};
    for (unsigned i = 0; i < 6; ++i)
        EXPECT_EQ(retry_delay_seconds(i + 1), steps[i]);

    // The date parser is passed in, with -1 for text that is no date, so results depend on neither
    // the clock nor a real parser.
    auto no_date = [](const char*) -> long long { return -1; };
    auto fixed_date = [](const char*) -> long long { return 1000; };
    EXPECT_EQ(retry_after_seconds("120", 0, no_date), 120);
    EXPECT_EQ(retry_after_seconds(" 7 ", 0, no_date), 7);
    // A date becomes the wait from now: 1000 - 900 = 100.
    EXPECT_EQ(retry_after_seconds("Wed, 21 Oct 2015 07:28:00 GMT", 900, fixed_date), 100);
    EXPECT_FALSE(retry_after_seconds("soon", 0, no_date));
    EXPECT_FALSE(retry_after_seconds("", 0, no_date));
}

}  // namespace
