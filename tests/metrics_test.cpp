// The metrics text: families, histograms, labels.
#include "metrics.h"
#include "activity.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace {

// name{labels} -> value, and the families that have HELP and TYPE.
struct Scrape {
    // Keyed by all the text before the value, labels and escapes included, so a test has to spell
    // a key just as the exposition prints it. Values stay text until a test converts them.
    std::map<std::string, std::string> samples;
    std::map<std::string, std::string> types;
    // Counts lines, not names: a family described twice would raise this but not the size of
    // types, and the two are compared below.
    int help = 0;
};

Scrape parse(const std::string& text)
{
    Scrape s;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("# HELP "))
            ++s.help;
        else if (line.starts_with("# TYPE ")) {
            auto rest = line.substr(7);
            // 7 is the length of "# TYPE ", so rest reads like "photo_intake_uploads_total
            // counter" and is cut at its first space.
            s.types[rest.substr(0, rest.find(' '))] = rest.substr(rest.find(' ') + 1);
        } else if (!line.empty()) {
            // Cut at the last space, since a label value may hold spaces itself, as the device id
            // cam "7" does below.
            auto space = line.rfind(' ');
            s.samples[line.substr(0, space)] = line.substr(space + 1);
        }
    }
    return s;
}

TEST(Metrics, RefusalReasons)
{
    EXPECT_EQ(refusal_reason(Refusal::missing_field), "missing_field");
    // A label need not repeat the enumerator's name.
    EXPECT_EQ(refusal_reason(Refusal::bad_boundary), "bad_content_type");
    EXPECT_EQ(refusal_reason(std::nullopt), "other");
    // The quote, the backslash and the newline each become two characters, so the value stays
    // inside its quotes and on one line.
    EXPECT_EQ(label_value("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
}

// Every refusal the service answers is counted under its own label, never
// "other", and as refused (4xx) or failed (5xx) by its status.
TEST(Metrics, EveryRefusalIsCountedUnderItsLabel)
{
    init_metrics();
    for (std::size_t i = 0; i < REFUSAL_COUNT; ++i) {
        const RefusalRow& row = REFUSALS[i];
        SCOPED_TRACE(row.message);
        // The counts may already hold what other tests added, so each row is judged by the
        // difference between two scrapes.
        Scrape before = parse(metrics_text({}));
        count_upload(row.status, row.code, 0.001);
        Scrape after = parse(metrics_text({}));
        auto grew = [&](const std::string& key) {
            // A series that is not there yet counts as 0. Asking count first also keeps operator[]
            // from inserting an empty string, on which stol would throw.
            long b = before.samples.count(key) ? std::stol(before.samples[key]) : 0;
            return (after.samples.count(key) ? std::stol(after.samples[key]) : 0) - b;
        };
        EXPECT_EQ(grew("photo_intake_upload_refusals_total{reason=\"other\"}"), 0);
        if (row.status < 500) {
            EXPECT_EQ(grew("photo_intake_uploads_total{outcome=\"refused\"}"), 1);
            EXPECT_EQ(grew("photo_intake_upload_refusals_total{reason=\"" + std::string(row.label) + "\"}"), 1);
        } else {
            EXPECT_EQ(grew("photo_intake_uploads_total{outcome=\"failed\"}"), 1);
        }
    }
}

TEST(Metrics, ExpositionOfCountsAndHistograms)
{
    init_metrics();
    Scrape before = parse(metrics_text({}));
    // The four durations are 0.03, 0.001, 0.001 and 70 seconds. That gives 2 up to 0.01, 3 up to
    // 0.05, still 3 up to 60, and 4 only under +Inf.
    count_upload(200, std::nullopt, 0.03);
    count_upload(400, Refusal::no_file, 0.001);
    // A 400 without a refusal falls under "other". The 500 below has none either but must not, so
    // "other" grows by 1 and not 2.
    count_upload(400, std::nullopt, 0.001);
    count_upload(500, std::nullopt, 70);
    count_file_bytes(1234);
    activity_repeat("cam \"7\"");
    activity_repeat("cam \"7\"");  // once, however often
    // The 1000 and the 50 come back below as the free and the reserve bytes.
    Scrape after = parse(metrics_text({true, 1000, 10, 50}));
    auto grew = [&](const std::string& key) {
        long b = before.samples.count(key) ? std::stol(before.samples[key]) : 0;
        // Here at() throws if the series is missing afterwards, so a misspelt key fails the test
        // and does not pass for 0.
        return std::stol(after.samples.at(key)) - b;
    };
    EXPECT_EQ(grew("photo_intake_uploads_total{outcome=\"stored\"}"), 1);
    EXPECT_EQ(grew("photo_intake_uploads_total{outcome=\"refused\"}"), 2);
    EXPECT_EQ(grew("photo_intake_uploads_total{outcome=\"failed\"}"), 1);
    EXPECT_EQ(grew("photo_intake_upload_refusals_total{reason=\"no_file\"}"), 1);
    EXPECT_EQ(grew("photo_intake_upload_refusals_total{reason=\"other\"}"), 1);
    EXPECT_EQ(grew("photo_intake_received_file_bytes_total"), 1234);
    // Buckets are cumulative, +Inf is the count.
    EXPECT_EQ(grew("photo_intake_upload_duration_seconds_bucket{le=\"0.01\"}"), 2);
    EXPECT_EQ(grew("photo_intake_upload_duration_seconds_bucket{le=\"0.05\"}"), 3);
    EXPECT_EQ(grew("photo_intake_upload_duration_seconds_bucket{le=\"60\"}"), 3);
    EXPECT_EQ(grew("photo_intake_upload_duration_seconds_bucket{le=\"+Inf\"}"), 4);
    EXPECT_EQ(grew("photo_intake_upload_duration_seconds_count"), 4);
    EXPECT_EQ(after.samples.count("photo_intake_device_last_upload_timestamp_seconds{device_id=\"cam \\\"7\\\"\"}"), 1u);
    EXPECT_EQ(after.samples["photo_intake_store_free_bytes"], "1000");
    EXPECT_EQ(after.samples["photo_intake_store_reserve_bytes"], "50");
    EXPECT_EQ(after.types["photo_intake_upload_duration_seconds"], "histogram");
    EXPECT_EQ(after.types["photo_intake_uploads_total"], "counter");
    EXPECT_EQ(after.help, static_cast<int>(after.types.size()));  // HELP and TYPE for every family
    for (const auto& [name, type] : after.types)
        EXPECT_TRUE(name.starts_with("photo_intake_") || name.starts_with("process_")) << name;
}

TEST(Metrics, LastUploadTimesKeepTheMostRecentDevices)
{
    // 10050 devices are 50 more than are kept. With the oldest dropped first, bulk-50 to
    // bulk-10049 remain and bulk-49 is the last to go. Devices left by other tests are older
    // still, so they do not move that boundary.
    for (int i = 0; i < 10050; ++i)
        activity_repeat("bulk-" + std::to_string(i));
    Scrape s = parse(metrics_text({}));
    std::size_t devices = 0;
    for (const auto& [key, value] : s.samples)
        devices += key.starts_with("photo_intake_device_last_upload_timestamp_seconds{");
    EXPECT_EQ(devices, 10000u);
    EXPECT_EQ(s.samples.count("photo_intake_device_last_upload_timestamp_seconds{device_id=\"bulk-10049\"}"), 1u);
    EXPECT_EQ(s.samples.count("photo_intake_device_last_upload_timestamp_seconds{device_id=\"bulk-49\"}"), 0u);
}

}  // namespace
