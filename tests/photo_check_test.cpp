// The sha256 field and POST /photos/check against the real executable: a
// corrupted photo is never stored, and an app learns what already arrived.
#include "digest.h"
#include "refusal.h"
#include "service_suite.h"
#include "tus_headers.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono;

namespace {

std::string upper(std::string s)
{
    // toupper is undefined for negative values, so the characters are taken as unsigned.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

std::string digest(const std::string& bytes)
{
    return hex_of(sha256(bytes));
}

// extra_headers is pasted between two header lines, so each header in it must end with its own
// \r\n.
HttpReply post_json(int port, const std::string& body, const std::string& path = "/photos/check",
                    const std::string& extra_headers = "")
{
    return send_request(port, "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra_headers +
                                  "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\n\r\n" + body,
                        {}, microseconds(0));
}

// The field's cases, with deduplication on or off: the digest is taken
// either way.
void expect_sha256_field_cases(int port, const fs::path& root)
{
    const std::string bytes(40000, 'd');
    struct Case {
        const char* what;
        std::vector<Part> parts;
        unsigned status;
        // Empty when the photo is to be stored; otherwise the refusal whose message the reply must
        // carry.
        std::optional<Refusal> refusal;
    };
    // Each case has its own device id, so that with deduplication on, the same bytes from an
    // earlier case are not already this device's. The field is tried on both sides of the file,
    // since the parts may come in either order. The short digest is the right one less its first
    // digit: 63 digits, refused for its form and not as a mismatch.
    const Case cases[] = {
        {"matching, lower case", {{"project", "F"}, {"device_id", "f1"}, {"sha256", digest(bytes)}, {"file", bytes, "a.jpg"}}, 200, {}},
        {"matching, upper case", {{"project", "F"}, {"device_id", "f2"}, {"sha256", upper(digest(bytes))}, {"file", bytes, "a.jpg"}}, 200, {}},
        {"sent after the file", {{"project", "F"}, {"device_id", "f3"}, {"file", bytes, "a.jpg"}, {"sha256", digest(bytes)}}, 200, {}},
        {"absent", {{"project", "F"}, {"device_id", "f4"}, {"file", bytes, "a.jpg"}}, 200, {}},
        {"mismatching", {{"project", "F"}, {"device_id", "f5"}, {"sha256", digest(bytes + "x")}, {"file", bytes, "a.jpg"}},
         400, Refusal::sha256_mismatch},
        {"mismatching, after the file", {{"project", "F"}, {"device_id", "f6"}, {"file", bytes, "a.jpg"}, {"sha256", digest("other")}},
         400, Refusal::sha256_mismatch},
        {"not 64 hex digits", {{"project", "F"}, {"device_id", "f7"}, {"sha256", "abc"}, {"file", bytes, "a.jpg"}}, 400,
         Refusal::bad_sha256},
        {"hex but one digit short", {{"project", "F"}, {"device_id", "f8"}, {"sha256", digest(bytes).substr(1)}, {"file", bytes, "a.jpg"}},
         400, Refusal::bad_sha256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken anew for each case, since the accepted ones before it add photos.
        std::size_t before = photos_below(root).size();
        HttpReply r = send_request(port, multipart_request(c.parts), {}, microseconds(0));
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.refusal) {
            // The reply has to carry the very message the refusal table gives, not just the right
            // status.
            EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", ""), refusal_message(*c.refusal));
            EXPECT_EQ(photos_below(root).size(), before) << "stored a refused photo";
        } else {
            // saved_as is a path the test can open itself, so the stored bytes are compared and
            // not just the status.
            EXPECT_EQ(read_file(json::parse(r.body)["saved_as"].get<std::string>()), bytes);
        }
    }
    // Nothing half-made is left beside the photos (the index apart).
    for (const auto& f : files_below(root))
        EXPECT_TRUE(fs::path(f).filename().string().starts_with("photo_") || f.starts_with(".photo-intake-index/")) << f;
}

class PhotoCheck : public ServiceSuite<PhotoCheck> {
public:
    static constexpr const char* tag = "photo-check";
    // The check answers from the index that deduplication keeps; without it the path is a 404, as
    // the last test shows.
    static constexpr const char* extra_keys = R"({"deduplicate": true})";
};

TEST_F(PhotoCheck, Sha256FieldWithDeduplication)
{
    expect_sha256_field_cases(port, root);
}

TEST_F(PhotoCheck, TableOfWhatIsStored)
{
    // Returns where the photo was saved, or "" if the reply names no place.
    auto store = [&](const std::string& project, const std::string& device, const std::string& bytes) {
        HttpReply r = send_request(port, multipart_request({{"project", project}, {"device_id", device}, {"file", bytes, "a.jpg"}}));
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body, nullptr, false).value("saved_as", "");
    };
    // All five are 30000 bytes long and differ only in their letter, so size alone cannot tell
    // them apart and the answers have to rest on the digest.
    const std::string kept(30000, 'k'), never(30000, 'n'), deleted(30000, 'x'), edited(30000, 'e'), other(30000, 'o');
    std::string kept_at = store("Site", "cam-c", kept);
    // Stored and then removed behind the service's back, so it must not be reported as present
    // although it did arrive.
    fs::remove(store("Site", "cam-c", deleted));
    std::string edited_at = store("Site", "cam-c", edited);
    {
        // The times are noted before the write so that they can be put back after it.
        struct stat st {};
        ::stat(edited_at.c_str(), &st);
        int fd = ::open(edited_at.c_str(), O_WRONLY);
        // Four bytes overwritten at offset 100 leave the length at 30000.
        ASSERT_EQ(::pwrite(fd, "EDIT", 4, 100), 4);
        ::close(fd);
        // Access time first, then modification time, as utimensat takes them. With size and
        // modification time as before, only the contents and the change time, which utimensat
        // cannot set back, still show the edit.
        timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(AT_FDCWD, edited_at.c_str(), times, 0);
    }
    // These two put the bytes of "other" under the right project with the wrong device, and under
    // the right device with the wrong project. Neither may answer for Site and cam-c.
    store("Site", "cam-other", other);   // another device's bytes
    store("Depot", "cam-c", other);      // another project

    // Spelt differently from the "Site" used for storing; the check has to take both as the same
    // project, or even the first row would be null.
    json ask = {{"project", "./Site/"}, {"device_id", "cam-c"}, {"photos", json::array()}};
    struct Row {
        const char* what;
        // Points at the strings above, which outlive the table.
        const std::string* bytes;
        std::string expected;  // "": null
    };
    const Row rows[] = {
        {"stored", &kept, kept_at},
        {"never sent", &never, ""},
        {"deleted by an operator", &deleted, ""},
        {"edited in place", &edited, ""},
        {"another device's identical bytes", &other, ""},
    };
    // The digests go out in upper case, while the photos were stored without sending one, so
    // finding the first row also shows that case does not matter.
    for (const auto& row : rows)
        ask["photos"].push_back({{"size", row.bytes->size()}, {"sha256", upper(digest(*row.bytes))}});
    // Counts every file below the root and not just photos, so that a new index file would be
    // noticed as well.
    std::size_t files_before = files_below(root).size();
    HttpReply r = post_json(port, ask.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    json answer = json::parse(r.body);
    // Asserted before the loop, which pairs answers with rows by position: the reply keeps the
    // order of the question.
    ASSERT_EQ(answer["photos"].size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].what);
        // The digest comes back as it was sent, still in upper case, so an app can match it to its
        // own list.
        EXPECT_EQ(answer["photos"][i]["sha256"], upper(digest(*rows[i].bytes)));
        EXPECT_EQ(answer["photos"][i]["size"], rows[i].bytes->size());
        if (rows[i].expected.empty())
            EXPECT_TRUE(answer["photos"][i]["saved_as"].is_null()) << answer["photos"][i];
        else
            EXPECT_EQ(answer["photos"][i]["saved_as"], rows[i].expected);
    }
    EXPECT_EQ(files_below(root).size(), files_before) << "a check wrote something";
    // The other project's photo is found under that project only.
    json depot = {{"project", "Depot"}, {"device_id", "cam-c"}, {"photos", {{{"size", other.size()}, {"sha256", digest(other)}}}}};
    // The same bytes that were null for Site are found here, so that null came from the project
    // and device and not from a photo that was never indexed.
    EXPECT_FALSE(json::parse(post_json(port, depot.dump()).body)["photos"][0]["saved_as"].is_null());
}

TEST_F(PhotoCheck, BadBodiesAndLimits)
{
    json too_many = {{"project", "P"}, {"device_id", "d"}, {"photos", json::array()}};
    // One more than the limit, each entry valid in itself, so only the number can be at fault. At
    // some 90 bytes an entry the body is about 90 KB, well under 256 KiB, and so gets 400 and not
    // 413.
    for (int i = 0; i < 1001; ++i)
        too_many["photos"].push_back({{"size", i}, {"sha256", digest(std::to_string(i))}});
    struct Case {
        const char* what;
        std::string body;
        unsigned status;
    };
    // The body of 300 KiB is blanks before a valid {}, so it is refused for its size and not its
    // syntax. The empty list marks the other end: asking about nothing is allowed and gets 200.
    const Case cases[] = {
        {"not JSON", "{photos", 400},
        {"an array", "[]", 400},
        {"no device_id", R"({"project": "P", "photos": []})", 400},
        {"photos not a list", R"({"project": "P", "device_id": "d", "photos": {}})", 400},
        {"size as text", R"({"project": "P", "device_id": "d", "photos": [{"size": "5", "sha256": ")" + digest("a") + R"("}]})", 400},
        {"negative size", R"({"project": "P", "device_id": "d", "photos": [{"size": -5, "sha256": ")" + digest("a") + R"("}]})", 400},
        {"short digest", R"({"project": "P", "device_id": "d", "photos": [{"size": 5, "sha256": "abc"}]})", 400},
        {"over 1,000 photos", too_many.dump(), 400},
        {"over 256 KiB", std::string(300 * 1024, ' ') + "{}", 413},
        {"empty list", R"({"project": "P", "device_id": "d", "photos": []})", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HttpReply r = post_json(port, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        json doc = json::parse(r.body, nullptr, false);
        // A reply that is not JSON contains neither key, so this also fails on a bare text error.
        EXPECT_TRUE(c.status == 200 ? doc.contains("photos") : doc.contains("error")) << r.body;
    }
    HttpReply wrong_method = get(port, "/photos/check");
    EXPECT_EQ(wrong_method.status, 405);
    EXPECT_EQ(wrong_method.headers["allow"], "POST");
    // The space after the name keeps a longer name that merely begins the same from matching.
    std::string m = get(port, "/metrics").body;
    EXPECT_NE(m.find("photo_intake_photo_checks_total "), std::string::npos);
}

// Every way a photo comes in leaves an entry the check finds: a form, a
// form staged in a named file (where the file system has no O_TMPFILE), a
// resumable upload finished by a PATCH or created whole. Each of the last
// three drops another name of the photo's bytes after linking it, which
// changes the file's change time the entry vouches by.
TEST(PhotoCheckEveryWayIn, FindsWhatEachStored)
{
    // Both ways of staging run on the same machine, so the named files are tested even where
    // O_TMPFILE works.
    for (bool named_staging : {false, true}) {
        SCOPED_TRACE(named_staging ? "staged in named files" : "staged in anonymous files");
        StoreService s = start_with_store("photo-check-ways", named_staging, R"({"deduplicate": true, "resumable": true})");
        ASSERT_TRUE(s.service.wait_ready()) << s.service.err();
        // Upload-Metadata is a list of pairs split by commas, each a key, a space and the value in
        // base64.
        std::string meta = "project " + base64_encoded("Site") + ",device_id " + base64_encoded("cam-w") +
                           ",filename " + base64_encoded("a.jpg");
        const Headers offset_type = {{"Content-Type", "application/offset+octet-stream"}};
        auto by_form = [&](const std::string& bytes) {
            HttpReply r = send_request(s.port, multipart_request({{"project", "Site"}, {"device_id", "cam-w"},
                                                                 {"file", bytes, "a.jpg"}}));
            EXPECT_EQ(r.status, 200) << r.body;
            return json::parse(r.body, nullptr, false).value("saved_as", "");
        };
        // Creates an empty upload, then sends all the bytes in one PATCH from offset 0. That
        // reaches the announced length and finishes the upload, so the PATCH reply and not the 201
        // names the saved photo.
        auto by_patch = [&](const std::string& bytes) {
            HttpReply made = send_request(s.port, tus_request("POST", "/files/", {{"Upload-Length", std::to_string(bytes.size())},
                                                                                  {"Upload-Metadata", meta}}));
            EXPECT_EQ(made.status, 201) << made.body;
            Headers headers = offset_type;
            headers.emplace_back("Upload-Offset", "0");
            HttpReply last = send_request(s.port, tus_request("PATCH", made.headers["location"], headers, bytes));
            EXPECT_EQ(last.status, 204) << last.body;
            return last.headers["photo-saved-as"];
        };
        // The bytes travel in the creating POST, so the upload is already complete when the 201
        // comes and that reply names the photo.
        auto created_whole = [&](const std::string& bytes) {
            Headers headers = offset_type;
            headers.emplace_back("Upload-Length", std::to_string(bytes.size()));
            headers.emplace_back("Upload-Metadata", meta);
            HttpReply made = send_request(s.port, tus_request("POST", "/files/", headers, bytes));
            EXPECT_EQ(made.status, 201) << made.body;
            return made.headers["photo-saved-as"];
        };
        struct Way {
            const char* what;
            // A std::function, because each lambda has a type of its own and they could not share
            // a table otherwise.
            std::function<std::string(const std::string&)> send;
            std::string bytes, saved_as;
        };
        // Different bytes for each way, or deduplication could answer a later one with the photo
        // of an earlier one.
        Way ways[] = {
            {"a form", by_form, std::string(30000, 'f'), ""},
            {"a PATCH finishing a resumable upload", by_patch, std::string(30000, 'p'), ""},
            {"a resumable upload created whole", created_whole, std::string(30000, 'c'), ""},
        };
        json ask = {{"project", "Site"}, {"device_id", "cam-w"}, {"photos", json::array()}};
        // Everything is stored first and then asked about in one request, in the same order, so
        // answer i belongs to way i.
        for (auto& way : ways) {
            way.saved_as = way.send(way.bytes);
            EXPECT_FALSE(way.saved_as.empty()) << way.what;
            ask["photos"].push_back({{"size", way.bytes.size()}, {"sha256", digest(way.bytes)}});
        }
        HttpReply r = post_json(s.port, ask.dump());
        ASSERT_EQ(r.status, 200) << r.body;
        json answer = json::parse(r.body);
        for (std::size_t i = 0; i < std::size(ways); ++i)
            EXPECT_EQ(answer["photos"][i]["saved_as"], ways[i].saved_as) << ways[i].what;
        // The service has to be gone before its folder is removed, and it must end with 0 on
        // SIGTERM. The next pass then starts from nothing.
        EXPECT_EQ(s.service.stop(SIGTERM), 0);
        fs::remove_all(s.base);
    }
}

// With device keys the check needs the key of the device it asks about.
TEST(PhotoCheckKeys, OnlyTheDevicesOwnKey)
{
    fs::path base = fresh_folder("photo-check-keys");
    int port = free_port();
    fs::create_directories(base / "app");
    fs::create_directories(base / "store");
    // The file holds only the digests of the keys; the requests below send the keys themselves.
    json keys = {{"devices", {{{"device_id", "a1"}, {"key_sha256", digest("key-of-a1")}},
                              {{"device_id", "b2"}, {"key_sha256", digest("key-of-b2")}}}}};
    // Written before the service starts, into the folder it is started in, where the configuration
    // names it without a path.
    write_file(base / "app" / "device_keys.json", keys.dump());
    std::string config = json{{"upload_root", (base / "store").string()}, {"port", port}, {"device_keys", "device_keys.json"},
                              {"deduplicate", true}}.dump();
    Service s = start_service(base / "app", config.c_str(), base, port);
    s.remove_when_done = base;
    ASSERT_TRUE(s.wait_ready()) << s.err();
    // An empty list is a valid question answered with 200, so the three statuses below depend on
    // the key alone.
    const std::string ask = R"({"project": "P", "device_id": "a1", "photos": []})";
    // No key is 401. A key that is known but belongs to b2 is 403, because the question is about
    // a1.
    EXPECT_EQ(post_json(port, ask).status, 401);
    EXPECT_EQ(post_json(port, ask, "/photos/check", "Authorization: Bearer key-of-b2\r\n").status, 403);
    EXPECT_EQ(post_json(port, ask, "/photos/check", "Authorization: Bearer key-of-a1\r\n").status, 200);
}

// Without deduplication there is no index to answer from; the field works
// all the same.
TEST(PhotoCheckOff, NotFoundAndTheFieldStillChecks)
{
    StoreService s = start_with_store("photo-check-off");
    ASSERT_TRUE(s.service.wait_ready()) << s.service.err();
    // The same shape of body gets 200 where deduplication is on, so this 404 is not about the
    // body.
    EXPECT_EQ(post_json(s.port, R"({"project": "P", "device_id": "d", "photos": []})").status, 404);
    expect_sha256_field_cases(s.port, s.root);
}

}  // namespace
