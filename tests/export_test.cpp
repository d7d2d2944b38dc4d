// GET /export.zip against the real executable: the archive read by Python's
// zipfile, unzip and bsdtar, each entry byte for byte the stored photo;
// resuming with Range and If-Range; a snapshot that new uploads do not enter
// and that a removed photo ends with an error; the refusals.
#include "service_suite.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The same seed and length always give the same bytes, so failures can be repeated; different
// seeds keep the photos distinct.
std::string random_bytes(std::size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    std::string out(n, '\0');
    for (char& c : out)
        c = static_cast<char>(random());
    return out;
}

// Callers append the archive and the root folder. The script prints one line for each photo it has
// checked, and the manifest is not among them.
std::string checker()
{
    return std::string("python3 ") + PHOTO_INTAKE_SOURCE_DIR + "/tests/export_check.py";
}

// Whatever the service sends for `request` until it closes or `limit`
// bytes of body have come: the head and the body apart.
struct Cut {
    std::string head, body;
    bool closed = false;
};
// A plain socket lets the tests stop in the middle of a body or read slowly. SIZE_MAX as the limit
// reads until the service closes. For an exact cut the limit must be at least the 64 KiB buffer,
// because the read that brings the end of the head is not shortened. A failed connection gives an
// empty Cut.
Cut read_until(int port, const std::string& request, std::size_t limit, std::chrono::milliseconds pause = {})
{
    Cut cut;
    int fd = connect_loopback(port);
    if (fd < 0)
        return cut;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string bytes;
    char buffer[65536];
    for (;;) {
        std::size_t end = bytes.find("\r\n\r\n");
        if (end != std::string::npos && bytes.size() - end - 4 >= limit)
            break;
        // Once the head is complete, a read asks for no more than is still wanted. With a limit of
        // 240000 and 200000 body bytes held, room is 40000.
        std::size_t room = sizeof buffer;
        if (end != std::string::npos)
            room = std::min(room, limit - (bytes.size() - end - 4));
        struct timeval tv {10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ssize_t n = ::recv(fd, buffer, room, 0);
        // Zero is the peer's close and a negative value a timeout or an error. Each of them ends
        // the read.
        if (n <= 0) {
            cut.closed = true;
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (pause.count())
            std::this_thread::sleep_for(pause);
    }
    ::close(fd);
    std::size_t end = bytes.find("\r\n\r\n");
    // Without a blank line everything received becomes the head and the body stays empty, so a
    // failure message can still show it.
    cut.head = bytes.substr(0, end);
    if (end != std::string::npos)
        cut.body = bytes.substr(end + 4);
    return cut;
}

// "Connection: close" makes the service close after its answer. Without it a read with no limit
// would wait for the 10-second timeout.
std::string get_request(const std::string& path, const Headers& headers = {})
{
    std::string r = "GET " + path + " HTTP/1.1\r\nHost: t\r\n";
    for (const auto& [name, value] : headers)
        r += name + ": " + value + "\r\n";
    return r + "Connection: close\r\n\r\n";
}

// The name must be given in lower case, since it is looked up in a lower-cased copy. The value is
// cut from the original at the same offsets, which keeps its case. An absent header gives an empty
// string.
std::string header_of(const std::string& head, const std::string& name)
{
    std::string lower = head;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The line break in front ties the match to the start of a header line, so a name that merely
    // ends the same way is not found.
    std::size_t at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos)
        return "";
    // Three characters besides the name are skipped: the two of the line break and the colon. On
    // the last header no line break follows, and substr then runs to the end of the head.
    std::size_t from = at + 3 + name.size();
    std::size_t to = head.find("\r\n", from);
    std::string value = head.substr(from, to - from);
    return value.substr(value.find_first_not_of(' '));
}

// The helpers are static and work on the suite's shared port and folders. Tests that write many
// photos use projects of their own, Site 3 and Depot, so the photos counted in Bridge 12 stay as
// expected.
class Export : public ServiceSuite<Export> {
public:
    static constexpr const char* tag = "export";
    // The bound of 2 is what the concurrency test relies on when it holds two exports open and
    // expects the third to be refused.
    static constexpr const char* extra_keys = R"({"status_page": true, "export": true, "export_max_concurrent": 2})";
    static inline std::string today;

    // Sends one photo as an app would and returns the HTTP status. The user name holds a non-ASCII
    // letter, which the manifest must later give back unchanged.
    static int upload(const std::string& project, const std::string& device, const std::string& label,
                      const std::string& bytes)
    {
        return send_request(port, multipart_request({{"project", project}, {"device_id", device}, {"username", "Zoë"},
                                                     {"device_label", label}, {"file", bytes, "IMG_1.JPG"}}))
            .status;
    }

    static void prepare()
    {
        char text[16];
        // The local day is used because the folders of today's uploads are found below by their
        // leading date.
        std::time_t now = std::time(nullptr);
        std::tm local{};
        ::localtime_r(&now, &local);
        std::strftime(text, sizeof text, "%Y-%m-%d", &local);
        today = text;
        for (int i = 0; i < 5; ++i)
            ASSERT_EQ(upload("Bridge 12", "cam-7", "Cam 7", random_bytes(20000 + i, i)), 200);
        ASSERT_EQ(upload("Bridge 12", "cam-8", "Cam 8", random_bytes(700, 99)), 200);
        // Photos stored before the export was on, and things that are none.
        fs::path old = root / "Bridge 12" / "2026-11-02_Cam 7";
        fs::create_directories(old);
        write_file(old / "photo_1793600000000.JPG", random_bytes(300000, 5));
        // An empty file is a published photo like any other and must appear in the archive with
        // size 0.
        write_file(old / "photo_1793600000001.heic", "");
        write_file(old / ".photo-intake-abc.part", "half");
        write_file(old / "notes.txt", "not a photo");
        write_file(root / "Bridge 12" / "notes.txt", "not a day");
        // "Bridge 12/North" is a project of its own inside the folder of another. Its photo must
        // not enter an export of "Bridge 12".
        fs::create_directories(root / "Bridge 12" / "North" / "2026-11-02_Cam 9");
        write_file(root / "Bridge 12" / "North" / "2026-11-02_Cam 9" / "photo_1793600000002.jpg", "other project");
    }

    // The query must arrive percent-encoded. The answer's head is written beside the archive,
    // under the same name with ".head" added, and curl prints only the status. The path is
    // returned even if the status check fails.
    static fs::path download(const std::string& query, const std::string& name, const std::string& extra = "")
    {
        fs::path file = base / name;
        std::string out = run_command("curl -sS -o '" + file.string() + "' -D '" + file.string() +
                                      ".head' -w '%{http_code}' " + extra + " 'http://127.0.0.1:" +
                                      std::to_string(port) + "/export.zip?" + query + "'");
        EXPECT_EQ(out, "200") << query;
        return file;
    }
};

TEST_F(Export, ArchiveHoldsEveryPublishedPhotoByteForByteWithItsManifest)
{
    fs::path zip = download("project=Bridge%2012&from=2026-11-01&to=" + today, "all.zip");
    // Errors are joined to the normal output, so a complaint from the script breaks the comparison
    // with the expected list.
    std::string listed = run_command(checker() + " '" + zip.string() + "' '" + root.string() + "' 2>&1");
    std::vector<std::string> expected = {"Bridge 12/2026-11-02_Cam 7/photo_1793600000000.JPG",
                                         "Bridge 12/2026-11-02_Cam 7/photo_1793600000001.heic"};
    // Adds today's uploads as they lie on disk: five from cam-7 and one from cam-8. With the two
    // older photos that makes 8.
    for (const std::string& f : files_below(root / "Bridge 12"))
        if (f.starts_with(today))
            expected.push_back("Bridge 12/" + f);
    // Sorted because the archive lists its photos by path, while the list above was put together
    // in two parts.
    std::sort(expected.begin(), expected.end());
    std::string want;
    for (const std::string& e : expected)
        want += e + "\n";
    EXPECT_EQ(listed, want);
    EXPECT_EQ(expected.size(), 8u);
    EXPECT_NE(run_command("unzip -tq '" + zip.string() + "' 2>&1").find("No errors detected"), std::string::npos);
    // One more than the photos, for the manifest.
    EXPECT_EQ(run_command("bsdtar -tf '" + zip.string() + "' 2>&1 | wc -l"), "9\n");

    // The manifest: the device and user from the registry, the capture date
    // empty where the file says none.
    std::string manifest = run_command("unzip -p '" + zip.string() + "' 'Bridge 12/manifest.csv'");
    EXPECT_EQ(manifest.substr(0, manifest.find('\n') + 1),
              "path,size,sha256,arrival,capture_date,capture_source,device_id,device_label,username\r\n");
    // The random bytes carry no capture date, so two empty fields stand between the arrival and
    // the device id, which gives three commas in a row.
    EXPECT_NE(manifest.find(",,,cam-8,Cam 8,Zoë\r\n"), std::string::npos) << manifest;
    // The empty photo: size 0 and the SHA-256 of no bytes.
    EXPECT_NE(manifest.find("photo_1793600000001.heic,0,e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855,"),
              std::string::npos);

    std::string head = read_file(zip.string() + ".head");
    EXPECT_NE(head.find("Content-Type: application/zip"), std::string::npos);
    EXPECT_NE(head.find("filename=\"Bridge 12_2026-11-01_" + today + ".zip\"; filename*=UTF-8''Bridge%2012_2026-11-01_" +
                        today + ".zip"),
              std::string::npos)
        << head;
    // The length was announced before the body was sent, so it must have been worked out from the
    // layout and match the file exactly.
    EXPECT_EQ(header_of(head, "content-length"), std::to_string(fs::file_size(zip)));

    // One day, one device.
    fs::path one = download("project=Bridge%2012&date=" + today + "&device=cam-8", "one.zip");
    // cam-8 uploaded a single photo today, so the script prints one line.
    EXPECT_EQ(occurrences(run_command(checker() + " '" + one.string() + "' '" + root.string() + "' 2>&1"), "\n"), 1u);
    EXPECT_NE(read_file(one.string() + ".head").find("Bridge 12_" + today + "_cam-8.zip"), std::string::npos);
}

TEST_F(Export, ACutDownloadResumedWithRangeIsTheWholeArchive)
{
    std::string path = "/export.zip?project=Bridge%2012";
    // The reference for all ranges below: the full body, its ETag and its length.
    Cut whole = read_until(port, get_request(path), SIZE_MAX);
    ASSERT_NE(whole.head.find(" 200 "), std::string::npos) << whole.head;
    std::string etag = header_of(whole.head, "etag");
    ASSERT_FALSE(etag.empty());
    ASSERT_EQ(std::to_string(whole.body.size()), header_of(whole.head, "content-length"));

    // Stopping at 60 per cent leaves the cut inside the archive, away from both of its ends.
    std::size_t cut_at = whole.body.size() * 6 / 10;
    Cut first = read_until(port, get_request(path), cut_at);
    ASSERT_EQ(first.body.size(), cut_at);
    // The first part holds offsets 0 to cut_at - 1, so the rest starts at cut_at itself. If-Range
    // asks for the range only while the ETag still matches.
    Cut rest = read_until(port, get_request(path, {{"Range", "bytes=" + std::to_string(cut_at) + "-"},
                                                   {"If-Range", etag}}),
                          SIZE_MAX);
    EXPECT_NE(rest.head.find(" 206 "), std::string::npos) << rest.head;
    EXPECT_EQ(header_of(rest.head, "content-range"),
              "bytes " + std::to_string(cut_at) + "-" + std::to_string(whole.body.size() - 1) + "/" +
                  std::to_string(whole.body.size()));
    // Compared inside EXPECT_TRUE so that a failure does not print hundreds of kilobytes of binary
    // data.
    EXPECT_TRUE(first.body + rest.body == whole.body);

    // Ranges inside the archive, its last bytes, and past its end.
    Cut middle = read_until(port, get_request(path, {{"Range", "bytes=100-199"}}), SIZE_MAX);
    // Both ends of a range are inclusive, so 100-199 is one hundred bytes.
    EXPECT_TRUE(middle.body == whole.body.substr(100, 100));
    Cut last = read_until(port, get_request(path, {{"Range", "bytes=-22"}}), SIZE_MAX);
    EXPECT_TRUE(last.body == whole.body.substr(whole.body.size() - 22));
    Cut past = read_until(port, get_request(path, {{"Range", "bytes=" + std::to_string(whole.body.size()) + "-"}}),
                          SIZE_MAX);
    EXPECT_NE(past.head.find(" 416 "), std::string::npos);
    EXPECT_EQ(header_of(past.head, "content-range"), "bytes */" + std::to_string(whole.body.size()));

    // A photo more: another archive, another ETag; the old one's If-Range
    // gets the whole new archive.
    ASSERT_EQ(upload("Bridge 12", "cam-7", "Cam 7", random_bytes(1234, 77)), 200);
    Cut changed = read_until(port, get_request(path, {{"Range", "bytes=" + std::to_string(cut_at) + "-"},
                                                      {"If-Range", etag}}),
                             SIZE_MAX);
    // 200 rather than 206: a part of the new archive joined to the old first part would make a
    // broken file.
    EXPECT_NE(changed.head.find(" 200 "), std::string::npos) << changed.head;
    EXPECT_NE(header_of(changed.head, "etag"), etag);
    EXPECT_EQ(std::to_string(changed.body.size()), header_of(changed.head, "content-length"));
    EXPECT_GT(changed.body.size(), whole.body.size());
}

TEST_F(Export, UploadsDuringAnExportAreLeftOutAndARemovedPhotoEndsIt)
{
    fs::path day = root / "Site 3" / "2026-11-03_Cam 1";
    fs::create_directories(day);
    // 24 photos of 1 MiB each, with names ending in 10 to 33. The last of them is the one removed
    // further down.
    for (int i = 0; i < 24; ++i)
        write_file(day / ("photo_17937000000" + std::to_string(10 + i) + ".jpg"), random_bytes(1 << 20, 100 + i));
    std::string path = "/export.zip?project=Site%203";
    Cut plain = read_until(port, get_request(path), SIZE_MAX);  // works the facts out
    ASSERT_NE(plain.head.find(" 200 "), std::string::npos) << plain.head;

    // Uploads while an export is read slowly: not in it, and it is whole.
    std::thread uploads([] {
        // Gives the slow export below time to begin, so that the uploads fall into its run.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(send_request(port, multipart_request({{"project", "Site 3"}, {"device_id", "cam-1"},
                                                            {"device_label", "Cam 1"},
                                                            {"file", random_bytes(50000, i), "x.jpg"}}))
                          .status,
                      200);
    });
    // The archive is over 24 MiB and a read takes at most 64 KiB, so there are more than 384 reads
    // with 2 ms after each. That stretches the export well past the start of the uploads.
    Cut slow = read_until(port, get_request(path), SIZE_MAX, std::chrono::milliseconds(2));
    uploads.join();
    // Byte for byte the archive from before the uploads, although five photos were added while it
    // was being sent.
    EXPECT_TRUE(slow.body == plain.body);
    fs::path after = download("project=Site%203", "after.zip");
    EXPECT_EQ(occurrences(run_command(checker() + " '" + after.string() + "' '" + root.string() + "' 2>&1"), "\n"),
              29u);

    // A photo removed after the export began: the answer ends short, the
    // connection closed.
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    std::string request = get_request(path);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[65536];
    // One read proves that the answer has begun before the photo is removed. After it the client
    // stops reading, which holds the service back.
    ASSERT_GT(::recv(fd, buffer, sizeof buffer, 0), 0);
    // 23 MiB of other photos come before this one, far more than the client has taken so far.
    fs::remove(day / "photo_1793700000033.jpg");
    std::size_t total = 0;
    struct timeval tv {10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        total += static_cast<std::size_t>(n);
    ::close(fd);
    // The removed photo and what follows it never arrive, so the total falls short of even the
    // smaller archive read before the uploads by more than that photo's 1 MiB.
    EXPECT_LT(total, plain.body.size() - (1 << 20));
    // The message is written by another process, so the test waits for it instead of looking once.
    EXPECT_TRUE(eventually([] { return service.err().find("export ended early: Site 3/2026-11-03_Cam 1/"
                                                          "photo_1793700000033.jpg was removed") != std::string::npos; }));
    EXPECT_GE(metric(port, "photo_intake_exports_total{outcome=\"cut\"}"), 1);
    EXPECT_GT(metric(port, "photo_intake_export_bytes_sent_total"), 0);
}

TEST_F(Export, RefusalsAndTheConcurrencyBound)
{
    struct Ask {
        std::string query;
        int status;
        const char* code;
    };
    // Requests that make no sense or leave the photo tree get 400; well-formed ones that match no
    // photo get 404. A project whose name starts with a dot is refused in the same way as one that
    // climbs out with "..".
    const std::vector<Ask> asks = {
        {"", 400, "bad_export"},
        {"project=Bridge%2012&date=2026-02-30", 400, "bad_export"},
        {"project=Bridge%2012&date=2026-11-02&from=2026-11-01", 400, "bad_export"},
        {"project=Bridge%2012&from=2026-11-03&to=2026-11-01", 400, "bad_export"},
        {"project=..%2Fx", 400, "outside_root"},
        {"project=.photo-intake-digests", 400, "outside_root"},
        {"project=Nowhere", 404, "export_empty"},
        {"project=Bridge%2012&date=2001-01-01", 404, "export_empty"},
        {"project=Bridge%2012&device=nobody", 404, "export_empty"},
    };
    for (const Ask& a : asks) {
        HttpReply r = get(port, "/export.zip?" + a.query);
        EXPECT_EQ(r.status, a.status) << a.query;
        // A reply without a code gives an empty string here, which matches none of the expected
        // codes.
        EXPECT_EQ(json::parse(r.body).value("code", ""), a.code) << a.query;
    }

    // Two exports held open by clients that do not read; the third waits.
    fs::path big = root / "Depot" / "2026-11-04_Cam 2";
    fs::create_directories(big);
    {
        // Creates an empty file and closes it at once, so that it can be grown by the next line.
        std::ofstream(big / "photo_1793800000000.jpg");
        fs::resize_file(big / "photo_1793800000000.jpg", 64 << 20);  // sparse
    }
    // A whole archive of 64 MiB is read in time on a slow machine too
    // (ThreadSanitizer on two busy cores takes longer than get's 20 s).
    auto whole = [](const std::string& path) {
        // The whole body is read, with three minutes allowed for it.
        return send_request(port, get_request(path), {}, std::chrono::microseconds(0), std::chrono::minutes(3));
    };
    std::string request = get_request("/export.zip?project=Depot");
    // One complete export first, so that the photo's facts are already worked out when the two
    // held exports start.
    ASSERT_EQ(whole("/export.zip?project=Depot").status, 200);
    std::vector<int> held;
    for (int i = 0; i < 2; ++i) {
        // The request is sent but nothing is ever read. The sockets' buffers cannot hold 64 MiB,
        // so the service stays in the middle of sending.
        held.push_back(connect_loopback(port));
        ::send(held.back(), request.data(), request.size(), MSG_NOSIGNAL);
    }
    // The third request may go out only once both exports are counted. Sent earlier, it could take
    // one of the two places itself.
    EXPECT_TRUE(eventually([] { return metric(port, "photo_intake_exports_in_flight") == 2; }, std::chrono::seconds(60)));
    HttpReply third = get(port, "/export.zip?project=Depot");
    // Over the bound the service answers at once with 429 and tells the client when to ask again.
    EXPECT_EQ(third.status, 429);
    EXPECT_EQ(third.headers["retry-after"], "10");
    for (int fd : held)
        ::close(fd);
    // Closing the sockets must free both places; the request after it shows that exports are
    // served again.
    EXPECT_TRUE(eventually([] { return metric(port, "photo_intake_exports_in_flight") == 0; }, std::chrono::seconds(60)));
    EXPECT_EQ(whole("/export.zip?project=Depot&date=2026-11-04").status, 200);
}

TEST_F(Export, TheStatusPageLinksEachProjectsDay)
{
    json doc = json::parse(get(port, "/status.json").body);
    ASSERT_FALSE(doc["today"].empty());
    // The link is relative, with no leading slash, and its project name is percent-encoded. JSON
    // carries the "&" as it is, while the page must write it as "&amp;" inside the attribute.
    EXPECT_EQ(doc["today"][0]["export"], "export.zip?project=Bridge%2012&date=" + today);
    EXPECT_NE(get(port, "/status").body.find("<a href=\"export.zip?project=Bridge%2012&amp;date=" + today + "\">"),
              std::string::npos);
}

}  // namespace
