// Resumable uploads against the real executable: the protocol's answers as
// a table (and that a refused request changes nothing), a completed upload
// published and answerable, a PATCH cut short, a silent writer taken over,
// device keys, deduplication, and /files/ without the feature.
#include "service_suite.h"

#include "tus_headers.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono;

namespace {

// Joins the pairs in the order given into an Upload-Metadata value, each as the key, a space and
// the value in base64, with commas between. A comma goes in only once `out` holds something, so
// one pair gives no stray separator: {"device_id", "d"} becomes "device_id ZA==". The order
// matters to callers, since HEAD's upload-metadata is compared with this string as a whole.
std::string metadata(const std::vector<std::pair<std::string, std::string>>& pairs)
{
    std::string out;
    for (const auto& [key, value] : pairs)
        out += (out.empty() ? "" : ",") + key + " " + base64_encoded(value);
    return out;
}

// Encodes the raw digest, not its hex form. `size` is set by EVP_Digest and cuts the buffer down
// to what the algorithm wrote: 20 bytes for SHA-1 and 32 for SHA-256, out of the EVP_MAX_MD_SIZE
// reserved. Without it the unused tail would be encoded too.
std::string digest_base64(const EVP_MD* md, const std::string& bytes)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &size, md, nullptr);
    return base64_encoded(std::string(reinterpret_cast<char*>(out), size));
}

// The metadata of an ordinary upload. It names the device tab-1, so a test with device keys must
// send tab-1's key along with it. The .JPG ending and "Site A", with its space, are looked for
// later in the saved path and in the percent-encoded headers.
const std::string PLAIN_METADATA = metadata({{"project", "Site A"}, {"device_id", "tab-1"},
                                             {"device_label", "Tablet"}, {"filename", "IMG_1.JPG"}});
const Headers OFFSET_TYPE = {{"Content-Type", "application/offset+octet-stream"}};

// Appends and never replaces: a header present in both lists ends up there twice. `base` is taken
// by value, so shared constants such as OFFSET_TYPE stay as they are.
Headers with(Headers base, const Headers& more)
{
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

// An upload made on `port`: its path (/files/<id>), or "" when refused.
std::string create(int port, std::uint64_t length, const std::string& meta = PLAIN_METADATA, Headers more = {})
{
    // A refusal is reported with EXPECT, because gtest's ASSERT macros need a function returning
    // void. The test therefore goes on after a failed creation, with whatever Location the reply
    // had.
    HttpReply r = send_request(port, tus_request("POST", "/files/",
                                                 with({{"Upload-Length", std::to_string(length)},
                                                       {"Upload-Metadata", meta}}, more)));
    EXPECT_EQ(r.status, 201) << r.body;
    return r.headers["location"];
}

// The offset is what the caller claims, not what the service holds, so a test can send a wrong one
// on purpose. With empty `bytes` and the upload's full length as the offset, this is the PATCH of
// no bytes that asks again for the answer of a finished upload.
HttpReply patch(int port, const std::string& path, std::uint64_t offset, const std::string& bytes, Headers more = {})
{
    return send_request(port, tus_request("PATCH", path,
                                          with(with(OFFSET_TYPE, {{"Upload-Offset", std::to_string(offset)}}), more),
                                          bytes));
}

HttpReply head(int port, const std::string& path, Headers more = {})
{
    return send_request(port, tus_request("HEAD", path, more));
}

// Fills the string from the index and the seed alone, so a shorter string is a prefix of a longer
// one with the same seed: bytes_of(1000) is the start of bytes_of(5000). The i / 7 term stretches
// the repeat from 26 bytes to 91, which makes a chunk stored at a wrong offset more likely to
// show. Index 0 gives 'a', 1 gives 'f' (31 % 26 = 5), 7 gives 'k' (218 % 26 = 10).
std::string bytes_of(std::size_t size, char seed = 'a')
{
    std::string out(size, '\0');
    // Seeds late in the alphabet run past 'z' and even past 127: 'q' is 113, and 113 + 25 = 138.
    // The outer cast brings the sum back to one byte, so contents are to be compared as bytes and
    // not read as text.
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>(seed + static_cast<char>((i * 31 + i / 7) % 26));
    return out;
}

// The tests of this fixture share one store, as `root` being usable from the static photos()
// shows. What earlier tests stored and counted is still there, so a test here compares photo
// counts and metrics with values it read at its own start, never with absolute numbers.
class Resumable : public ServiceSuite<Resumable> {
public:
    static constexpr const char* tag = "resumable";
    // Tests below depend on these values. 1000000 is the tus-max-size expected from OPTIONS, and a
    // creation of 1000001 must be refused. The idle timeout of 60 seconds must stay well above the
    // 10 seconds allowed for taking over a silent writer, or that test would prove nothing.
    static constexpr const char* extra_keys =
        R"({"resumable": true, "max_photo_bytes": 1000000, "status_page": true, "idle_timeout_seconds": 60})";

protected:
    static std::vector<std::string> photos() { return photos_below(root); }
};

TEST_F(Resumable, ProtocolAnswersAsATableAndARefusalChangesNothing)
{
    struct Case {
        const char* what;
        std::string method;
        std::string path;  // "{id}": a fresh upload of 10 bytes holding "hello"
        Headers headers;
        std::string body;
        int status;
    };
    // The filler's 4000 bytes become 5336 characters of base64 (1334 groups of four), past 4096 by
    // itself. The ordinary metadata follows it, so a missing project or device cannot be the cause
    // of the 400.
    const std::string too_big_meta = "filler " + base64_encoded(std::string(4000, 'x')) + "," + PLAIN_METADATA;
    // "{id}" stands for an upload at offset 5 of 10, which is what the numbers in the rows are
    // chosen against. Upload-Offset 5 is right and 0 is wrong; "world!" would reach 5 + 6 = 11 and
    // pass the length; "wor" ends at 8, so even the accepted PATCH leaves the upload unfinished
    // and no photo appears.
    const std::vector<Case> cases = {
        {"options", "OPTIONS", "/files/", {{"Tus-Resumable", ""}}, "", 204},
        {"no version", "POST", "/files/", {{"Tus-Resumable", ""}, {"Upload-Length", "5"}}, "", 412},
        {"other version", "HEAD", "/files/{id}", {{"Tus-Resumable", "0.2.2"}}, "", 412},
        {"no length", "POST", "/files/", {{"Upload-Metadata", PLAIN_METADATA}}, "", 400},
        {"deferred length", "POST", "/files/", {{"Upload-Defer-Length", "1"}, {"Upload-Metadata", PLAIN_METADATA}}, "", 400},
        {"no project", "POST", "/files/", {{"Upload-Length", "5"}, {"Upload-Metadata", metadata({{"device_id", "d"}})}}, "", 400},
        {"bad metadata", "POST", "/files/", {{"Upload-Length", "5"}, {"Upload-Metadata", "project %%%"}}, "", 400},
        {"metadata over 4 KiB", "POST", "/files/", {{"Upload-Length", "5"}, {"Upload-Metadata", too_big_meta}}, "", 400},
        {"outside the root", "POST", "/files/", {{"Upload-Length", "5"},
                                                 {"Upload-Metadata", metadata({{"project", ".."}, {"device_id", "d"}})}}, "", 400},
        {"the uploads' own folder", "POST", "/files/", {{"Upload-Length", "5"},
            {"Upload-Metadata", metadata({{"project", ".photo-intake-uploads"}, {"device_id", "d"}})}}, "", 400},
        {"over max_photo_bytes", "POST", "/files/", {{"Upload-Length", "1000001"}, {"Upload-Metadata", PLAIN_METADATA}}, "", 413},
        {"creation at an upload", "POST", "/files/{id}", {{"Upload-Length", "5"}, {"Upload-Metadata", PLAIN_METADATA}}, "", 404},
        {"unknown id", "HEAD", "/files/0123456789abcdef0123456789abcdef", {}, "", 404},
        {"malformed id", "HEAD", "/files/../users.json", {}, "", 404},
        {"head", "HEAD", "/files/{id}", {}, "", 200},
        {"wrong content type", "PATCH", "/files/{id}", {{"Upload-Offset", "5"}, {"Content-Type", "application/octet-stream"}}, "world", 415},
        {"no offset", "PATCH", "/files/{id}", OFFSET_TYPE, "world", 400},
        {"wrong offset", "PATCH", "/files/{id}", with(OFFSET_TYPE, {{"Upload-Offset", "0"}}), "world", 409},
        {"past the length", "PATCH", "/files/{id}", with(OFFSET_TYPE, {{"Upload-Offset", "5"}}), "world!", 400},
        {"checksum mismatch", "PATCH", "/files/{id}", with(OFFSET_TYPE, {{"Upload-Offset", "5"},
            {"Upload-Checksum", "sha1 " + digest_base64(EVP_sha1(), "WORLD")}}), "world", 460},
        {"unknown checksum", "PATCH", "/files/{id}", with(OFFSET_TYPE, {{"Upload-Offset", "5"},
            {"Upload-Checksum", "md5 " + digest_base64(EVP_md5(), "world")}}), "world", 400},
        {"good sha256", "PATCH", "/files/{id}", with(OFFSET_TYPE, {{"Upload-Offset", "5"},
            {"Upload-Checksum", "sha256 " + digest_base64(EVP_sha256(), "wor")}}), "wor", 204},
        {"delete", "DELETE", "/files/{id}", {}, "", 204},
        {"method not allowed", "PUT", "/files/{id}", {}, "", 405},
        {"two offsets", "PATCH", "/files/{id}", with(OFFSET_TYPE, {{"Upload-Offset", "5"}, {"Upload-Offset", "5"}}), "wor", 400},
        {"two lengths", "POST", "/files/", {{"Upload-Length", "5"}, {"Upload-Length", "5"}, {"Upload-Metadata", PLAIN_METADATA}}, "", 400},
    };
    // Taken before the loop because other tests of the fixture may already have stored photos.
    std::size_t photos_before = photos().size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every row gets an upload of its own, including rows that never address it. It is the
        // witness that the row's request changed nothing, and a DELETE or an accepted PATCH in one
        // row cannot disturb the next.
        std::string upload = create(port, 10);
        ASSERT_EQ(patch(port, upload, 0, "hello").status, 204);
        std::string path = c.path;
        // `upload` already begins with "/files/", so it replaces everything up to and including
        // the placeholder, not just the four characters of "{id}". For "/files/{id}" the position
        // is 7, and substr(11) leaves an empty rest.
        if (auto at = path.find("{id}"); at != std::string::npos)
            path = upload + path.substr(at + 4);
        HttpReply r = send_request(port, tus_request(c.method, path, c.headers, c.body));
        EXPECT_EQ(r.status, c.status) << r.body;
        // The 405 answer is held to its status alone: neither the protocol header here nor the
        // JSON error body below is asked of it.
        if (c.status != 405) {
            EXPECT_EQ(r.headers["tus-resumable"], "1.0.0");
        }
        if (c.status == 412) {
            EXPECT_EQ(r.headers["tus-version"], "1.0.0");
        }
        // A reply to HEAD has no body to parse. With exceptions turned off, a body that is not
        // JSON parses to a discarded value, for which contains() is false, so the row fails with
        // its body printed instead of throwing.
        if (c.status >= 400 && c.status != 405 && c.method != "HEAD") {
            EXPECT_TRUE(json::parse(r.body, nullptr, false).contains("error")) << r.body;
        }

        HttpReply after = head(port, upload);
        // After a DELETE the upload must be gone, and nothing below would hold for it.
        if (c.method == "DELETE") {
            EXPECT_EQ(after.status, 404);
            continue;
        }
        EXPECT_EQ(after.status, 200);
        // OPTIONS answers 204 as well, so the status alone does not tell that bytes were taken;
        // the method has to be PATCH too. That leaves the good sha256 row, which moves the offset
        // from 5 to 8.
        EXPECT_EQ(after.headers["upload-offset"], c.status == 204 && c.method == "PATCH" ? "8" : "5");
        EXPECT_EQ(after.headers["upload-length"], "10");
        EXPECT_EQ(after.headers["upload-metadata"], PLAIN_METADATA);
        EXPECT_EQ(after.headers["cache-control"], "no-store");
        EXPECT_NE(after.headers["upload-expires"].find(" GMT"), std::string::npos);
        // The id in the URL is also the name of the upload's folder. Reading the data file there
        // checks the bytes themselves, which the offset in a HEAD reply could not show: after the
        // checksum mismatch it must still be "hello".
        std::string id = upload.substr(std::string("/files/").size());
        EXPECT_EQ(read_file(root / ".photo-intake-uploads" / id / "data"),
                  c.status == 204 && c.method == "PATCH" ? "hellowor" : "hello");
    }
    // No row brings its upload to 10 bytes, so one more photo here would mean that something
    // unfinished was published.
    EXPECT_EQ(photos().size(), photos_before);

    HttpReply options = send_request(port, tus_request("OPTIONS", "/files/", {{"Tus-Resumable", ""}}));
    EXPECT_EQ(options.headers["tus-version"], "1.0.0");
    EXPECT_EQ(options.headers["tus-extension"], "creation,creation-with-upload,termination,expiration,checksum");
    EXPECT_EQ(options.headers["tus-checksum-algorithm"], "sha1,sha256");
    EXPECT_EQ(options.headers["tus-max-size"], "1000000");
}

TEST_F(Resumable, CompletedUploadIsPublishedOnceAndStaysAnswerable)
{
    const std::string photo = bytes_of(300000);
    // Both counters are read before anything is sent, since the service is shared with the
    // fixture's other tests. The end of the test expects exactly one more of each, although the
    // final PATCH is sent twice.
    double completed = metric(port, "photo_intake_resumable_uploads_total{event=\"completed\"}");
    double stored = metric(port, "photo_intake_uploads_total{outcome=\"stored\"}");

    // Created with its first bytes, finished by a PATCH.
    HttpReply made = send_request(
        port, tus_request("POST", "/files", with(OFFSET_TYPE, {{"Upload-Length", std::to_string(photo.size())},
                                                                {"Upload-Metadata", PLAIN_METADATA}}),
                          photo.substr(0, 100000)));
    ASSERT_EQ(made.status, 201) << made.body;
    std::string upload = made.headers["location"];
    // An ASSERT, because the id is cut out further down with substr(7), which throws on a shorter
    // string.
    ASSERT_TRUE(upload.starts_with("/files/")) << upload;
    EXPECT_EQ(made.headers["upload-offset"], "100000");
    EXPECT_NE(made.headers["upload-expires"], "");

    HttpReply last = patch(port, upload, 100000, photo.substr(100000));
    ASSERT_EQ(last.status, 204) << last.body;
    EXPECT_EQ(last.headers["upload-offset"], std::to_string(photo.size()));
    std::string saved_as = saved_as_of(last);
    ASSERT_NE(saved_as, "");
    // Compared inside EXPECT_TRUE so that a mismatch does not print 300000 bytes twice, as
    // EXPECT_EQ would.
    EXPECT_TRUE(read_file(saved_as) == photo);
    EXPECT_TRUE(fs::path(saved_as).filename().string().ends_with(".JPG")) << saved_as;
    // The saved path ends in project, folder and file name, so two steps up from the file is the
    // project as the metadata spelled it, space included.
    EXPECT_EQ(fs::path(saved_as).parent_path().parent_path().filename(), "Site A");
    EXPECT_NE(service.out().find("Saved file to: " + saved_as), std::string::npos);
    // No second copy of the bytes is left behind.
    std::string id = upload.substr(std::string("/files/").size());
    EXPECT_FALSE(fs::exists(root / ".photo-intake-uploads" / id / "data"));

    HttpReply status = send_request(port, tus_request("GET", upload, {{"Tus-Resumable", ""}}));
    EXPECT_EQ(status.status, 200);
    // Folder and name are taken from the saved path rather than predicted. The first ten
    // characters of the folder are the day, which is what the "day" field and the photo-day header
    // are checked against.
    std::string folder = fs::path(saved_as).parent_path().filename().string();
    std::string name = fs::path(saved_as).filename().string();
    // The whole object is compared, so a field added to this answer, or one left out, fails here
    // until the expected object changes with it.
    EXPECT_EQ(json::parse(status.body),
              (json{{"status", "ok"}, {"project", "Site A"}, {"device_id", "tab-1"}, {"device_label", "Tablet"},
                    {"saved_as", saved_as}, {"path", "Site A/" + folder + "/" + name}, {"folder", folder},
                    {"name", name}, {"day", folder.substr(0, 10)}, {"repeat", false}}));
    // The completion's headers say the same, percent-encoded.
    EXPECT_NE(last.headers["photo-saved-as"].find("/Site%20A/"), std::string::npos);
    // Each part of the path is encoded but the slashes between the parts stay, so "Site A" becomes
    // "Site%20A" and the header still reads as a path.
    EXPECT_EQ(last.headers["photo-path"], "Site%20A/" + folder + "/" + name);
    EXPECT_EQ(last.headers["photo-folder"], folder);
    EXPECT_EQ(last.headers["photo-name"], name);
    EXPECT_EQ(last.headers["photo-day"], folder.substr(0, 10));
    EXPECT_EQ(last.headers["photo-repeat"], "false");
    HttpReply asked = head(port, upload);
    EXPECT_EQ(saved_as_of(asked), saved_as);
    // The last PATCH again, its answer lost: the same answer, no second photo.
    HttpReply again = patch(port, upload, photo.size(), "");
    // This PATCH claims offset 300000 and carries no bytes. It must succeed from what the upload
    // recorded at completion; the count of log lines below shows that no second save took place.
    EXPECT_EQ(again.status, 204);
    EXPECT_EQ(saved_as_of(again), saved_as);
    EXPECT_EQ(occurrences(service.out(), "Saved file to: " + saved_as), 1u);

    EXPECT_EQ(metric(port, "photo_intake_resumable_uploads_total{event=\"completed\"}"), completed + 1);
    EXPECT_EQ(metric(port, "photo_intake_uploads_total{outcome=\"stored\"}"), stored + 1);
    // Completing a resumable upload also enters its device in users.json.
    EXPECT_NE(read_file(base / "app" / "users.json").find("\"tab-1\""), std::string::npos);
    EXPECT_TRUE(json::parse(get(port, "/status.json").body)["service"].contains("uploads_in_progress"));
    // Deleting the finished upload forgets it; its photo stays.
    EXPECT_EQ(send_request(port, tus_request("DELETE", upload, {})).status, 204);
    EXPECT_EQ(head(port, upload).status, 404);
    EXPECT_TRUE(read_file(saved_as) == photo);
}

TEST_F(Resumable, PatchCutShortKeepsTheBytesThatArrived)
{
    std::string upload = create(port, 2000);
    double received = metric(port, "photo_intake_resumable_received_bytes_total");
    int fd = connect_loopback(port);
    std::string request = tus_request("PATCH", upload, with(OFFSET_TYPE, {{"Upload-Offset", "0"}}), "", false);
    // The request ends with its blank line, so two characters from the end is the place just
    // before it, still among the headers. The length added there promises 2000 bytes while 700
    // follow, which leaves the service waiting for the rest.
    request.insert(request.size() - 2, "Content-Length: 2000\r\n");
    request += bytes_of(700);
    // The body has to go out whole in one send, because the count of 700 below relies on it.
    // MSG_NOSIGNAL turns a closed connection into a failed call instead of a SIGPIPE that would
    // end the test program.
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    // Cut only once the service has taken the 700 bytes in.
    EXPECT_TRUE(eventually([&] { return metric(port, "photo_intake_resumable_received_bytes_total") == received + 700; }));
    ::close(fd);
    // Polled, because the service notices the closed connection some time after close() returns.
    EXPECT_TRUE(eventually([&] { return head(port, upload).headers["upload-offset"] == "700"; }));
    // 700 + 1300 completes the 2000 bytes. The other seed makes the second part differ from the
    // first, so the final comparison shows where one ends and the next begins.
    HttpReply rest = patch(port, upload, 700, bytes_of(1300, 'q'));
    EXPECT_EQ(rest.status, 204) << rest.body;
    EXPECT_TRUE(read_file(saved_as_of(rest)) == bytes_of(700) + bytes_of(1300, 'q'));
}

TEST_F(Resumable, SilentWriterIsTakenOverWithinSeconds)
{
    std::string upload = create(port, 5000);
    // A PATCH whose client has gone: its connection stays open, silent.
    int silent = connect_loopback(port);
    std::string request = tus_request("PATCH", upload, with(OFFSET_TYPE, {{"Upload-Offset", "0"}}), "", false);
    request.insert(request.size() - 2, "Content-Length: 5000\r\n");
    request += bytes_of(1000);
    ASSERT_EQ(::send(silent, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    // Waits until the first 1000 bytes are counted while their connection is still open. Starting
    // the second PATCH earlier could meet an offset below 1000 and be refused for that instead of
    // taking over.
    ASSERT_TRUE(eventually([&] { return head(port, upload).headers["upload-offset"] == "1000"; }));

    auto began = steady_clock::now();
    // The tail of the same 5000 bytes whose first 1000 the silent writer sent, so the stored photo
    // must equal bytes_of(5000) with no gap or overlap at the change of writers.
    HttpReply rest = patch(port, upload, 1000, bytes_of(5000).substr(1000));
    EXPECT_EQ(rest.status, 204) << rest.body;
    // The first connection is still open at this point and would be dropped for idleness after 60
    // seconds. An answer within 10 can therefore only come from taking the upload over.
    EXPECT_LT(steady_clock::now() - began, seconds(10)) << "waited for the idle timeout";
    EXPECT_TRUE(read_file(saved_as_of(rest)) == bytes_of(5000));
    ::close(silent);
}

// Device keys and deduplication: a service of its own.
TEST(ResumableWithKeys, EveryRequestNeedsItsDevicesKeyAndRepeatsAreFound)
{
    // The key file holds the SHA-256 of each key in hex, while requests carry the key itself as a
    // bearer token.
    auto key_line = [](const std::string& id, const std::string& key) {
        return json{{"device_id", id}, {"key_sha256", hex_of(sha256(key))}};
    };
    StoreService s;
    s.base = fresh_folder("resumable-keys");
    s.root = s.base / "store";
    s.port = free_port();
    fs::create_directories(s.root);
    fs::create_directories(s.base / "app");
    // Written before the service starts and into the folder it is started with, where the
    // configuration's bare "keys.json" is to be found.
    write_file(s.base / "app" / "keys.json",
               json{{"devices", {key_line("tab-1", "key-one"), key_line("tab-2", "key-two")}}}.dump());
    std::string config = json{{"upload_root", s.root.string()}, {"port", s.port}, {"device_keys", "keys.json"},
                              {"resumable", true}, {"deduplicate", true}}
                             .dump();
    s.service = start_service(s.base / "app", config.c_str(), s.base, s.port);
    ASSERT_TRUE(s.service.wait_ready()) << s.service.err();
    // PLAIN_METADATA names tab-1, so `one` is the right key for everything below, and `two` is a
    // valid key that belongs to another device. That is the difference between 401, no key, and
    // 403, a known key for the wrong device.
    const Headers one = {{"Authorization", "Bearer key-one"}}, two = {{"Authorization", "Bearer key-two"}};

    // The creation: no key, another device's key.
    const Headers creation = {{"Upload-Length", "5"}, {"Upload-Metadata", PLAIN_METADATA}};
    EXPECT_EQ(send_request(s.port, tus_request("POST", "/files/", creation)).status, 401);
    EXPECT_EQ(send_request(s.port, tus_request("POST", "/files/", with(creation, two))).status, 403);
    EXPECT_EQ(files_below(s.root).size(), 0u) << "a refused creation keeps nothing";
    std::string upload = create(s.port, 5, PLAIN_METADATA, one);
    // The upload's URL is not enough.
    EXPECT_EQ(head(s.port, upload).status, 401);
    EXPECT_EQ(head(s.port, upload, two).status, 403);
    // "photo" is exactly the 5 bytes the upload waits for, so had this PATCH been let through it
    // would have finished the upload. The offset of 0 read next shows that nothing was written.
    EXPECT_EQ(patch(s.port, upload, 0, "photo", two).status, 403);
    EXPECT_EQ(head(s.port, upload, one).headers["upload-offset"], "0");

    // The same bytes sent by a form earlier: a repeat.
    std::string form = multipart_request({{"project", "Site A"}, {"device_id", "tab-1"}, {"device_label", "Tablet"},
                                          {"file", "photo", "IMG_0.JPG"}});
    // Puts the header right after the request line, before the headers already there. The body and
    // its Content-Length are not touched.
    form.insert(form.find("\r\n") + 2, "Authorization: Bearer key-one\r\n");
    HttpReply first = send_request(s.port, form);
    ASSERT_EQ(first.status, 200) << first.body;
    HttpReply last = patch(s.port, upload, 0, "photo", one);
    ASSERT_EQ(last.status, 204) << last.body;
    // The two requests give different file names, IMG_0.JPG and IMG_1.JPG, so an equal saved path
    // means the second was matched by its content and answered with the first one's photo.
    EXPECT_EQ(saved_as_of(last), json::parse(first.body)["saved_as"]);
    EXPECT_EQ(metric(s.port, "photo_intake_uploads_total{outcome=\"repeat\"}"), 1);
    EXPECT_EQ(s.service.stop(SIGTERM), 0);
    fs::remove_all(s.base);
}

TEST(ResumableOff, FilesIsNotFound)
{
    StoreService s = start_with_store("resumable-off");
    ASSERT_TRUE(s.service.wait_ready()) << s.service.err();
    // Without "resumable" in the configuration even OPTIONS gets 404, so a client asking what is
    // supported finds no trace of the protocol.
    EXPECT_EQ(send_request(s.port, tus_request("OPTIONS", "/files/", {})).status, 404);
    EXPECT_EQ(send_request(s.port, tus_request("POST", "/files/", {{"Upload-Length", "5"}})).status, 404);
    EXPECT_EQ(s.service.stop(SIGTERM), 0);
    fs::remove_all(s.base);
}


// ---------------------------------------------------------------- crashes and failures
#ifdef PHOTO_INTAKE_TEST_HOOKS
constexpr bool TEST_HOOKS = true;
#else
// A constant instead of an #ifdef around the tests: they are compiled in both builds, and those
// that need a hook skip themselves when they run.
constexpr bool TEST_HOOKS = false;
#endif

// A store of its own that outlives each service on it: started with a test
// hook (a point where the test build kills itself or fails a call), killed
// there, started again without it.
class OwnStore {
public:
    // root_ is built from base_, so base_ must stay declared before it; members are initialised in
    // order of declaration. The three keys are set after the caller's `extra` and win over it. The
    // port is chosen once, so a service started again is reached where the first one was.
    explicit OwnStore(const std::string& tag, json extra = json::object())
        : base_(fresh_folder(tag)), root_(base_ / "store"), port_(free_port())
    {
        fs::create_directories(root_);
        extra["upload_root"] = root_.string();
        extra["port"] = port_;
        extra["resumable"] = true;
        config_ = extra.dump();
    }
    // The error_code overload keeps a failed removal from throwing out of a destructor. A Service
    // declared after the store is destroyed before it, so the folder goes last.
    ~OwnStore()
    {
        std::error_code ec;
        fs::remove_all(base_, ec);
    }
    // A copy would remove the same folder a second time, possibly under a running service.
    OwnStore(const OwnStore&) = delete;
    OwnStore& operator=(const OwnStore&) = delete;

    // The hook is handed over in this process's own environment, set just before the start and
    // cleared right after it. Without the unsetenv a later start() meant to run without a hook
    // would inherit the last one and fail or die at the same point.
    Service start(const std::string& hook = "")
    {
        if (!hook.empty())
            ::setenv("PHOTO_INTAKE_TEST_HOOK", hook.c_str(), 1);
        Service s = start_service(base_ / "app", config_.c_str(), base_, port_);
        ::unsetenv("PHOTO_INTAKE_TEST_HOOK");
        EXPECT_TRUE(s.wait_ready()) << s.err();
        return s;
    }
    const fs::path& base() const { return base_; }
    const fs::path& root() const { return root_; }
    int port() const { return port_; }
    std::vector<std::string> photos() const { return photos_below(root_); }
    // Expects a path as create() returns it. A shorter string, such as the empty one of a refused
    // creation, makes substr throw.
    fs::path data_of(const std::string& upload) const
    {
        return root_ / ".photo-intake-uploads" / upload.substr(std::string("/files/").size()) / "data";
    }

private:
    fs::path base_, root_;
    int port_;
    std::string config_;
};

// Killed between the last byte and the link, or between the link and the
// upload's record of it: after the restart no answer says "finished"
// without the photo, a HEAD or a PATCH of no bytes publishes what is not
// yet published, and an upload is never a second photo.
TEST(ResumableCrash, AFinishedUploadIsOnePhotoWhereverTheKillFell)
{
    if (!TEST_HOOKS)
        GTEST_SKIP() << "a build without PHOTO_INTAKE_TEST_HOOKS";
    struct Case {
        const char* hook;
        bool head_first;  // else a PATCH of no bytes at the end comes first
    };
    // Two places for the kill, each with both kinds of first request after the restart, because
    // either request alone must be able to finish the work. Every combination starts from an empty
    // store, so the count of photos at the end can be exactly one.
    for (const Case& c : {Case{"upload complete=kill", true}, Case{"upload complete=kill", false},
                          Case{"upload published=kill", true}, Case{"upload published=kill", false}}) {
        SCOPED_TRACE(std::string(c.hook) + (c.head_first ? ", HEAD first" : ", PATCH first"));
        OwnStore store("resumable-crash");
        const std::string photo = bytes_of(200000, 'k');
        std::string upload;
        {
            Service s = store.start(c.hook);
            upload = create(store.port(), photo.size());
            // The first half does not complete the upload, so the hook is not reached and a normal
            // answer is due.
            ASSERT_EQ(patch(store.port(), upload, 0, photo.substr(0, 100000)).status, 204);
            // Status 0 means that no answer came: the service died while completing the upload.
            // wait_exit() then gives the signal as a negative number, which tells this death from
            // an ordinary exit.
            EXPECT_EQ(patch(store.port(), upload, 100000, photo.substr(100000)).status, 0) << "not killed";
            EXPECT_EQ(s.wait_exit(), -SIGKILL);
        }
        Service s = store.start();
        // The PATCH claims the full length as its offset and sends nothing. Whichever request
        // comes first must name the photo, and the other kind, sent next, must name the same one.
        HttpReply first = c.head_first ? head(store.port(), upload) : patch(store.port(), upload, photo.size(), "");
        EXPECT_EQ(first.status, c.head_first ? 200 : 204);
        EXPECT_EQ(first.headers["upload-offset"], std::to_string(photo.size()));
        std::string saved_as = saved_as_of(first);
        ASSERT_NE(saved_as, "") << "finished, and no photo";
        EXPECT_TRUE(read_file(saved_as) == photo);
        HttpReply then = c.head_first ? patch(store.port(), upload, photo.size(), "") : head(store.port(), upload);
        EXPECT_EQ(saved_as_of(then), saved_as);
        EXPECT_EQ(json::parse(send_request(store.port(), tus_request("GET", upload, {})).body).value("saved_as", ""),
                  saved_as);
        // The link may have been made before the kill and again be attempted after the restart;
        // two files here would mean the second attempt did not recognise the first.
        EXPECT_EQ(store.photos().size(), 1u);
    }
}

// A checksummed PATCH cut mid-way by a crash: its bytes are not kept, and
// the upload finished from HEAD's offset is the device's.
TEST(ResumableCrash, UncheckedBytesGoWhenTheUploadIsTakenAgain)
{
    OwnStore store("resumable-unchecked");
    const std::string photo = bytes_of(1500000, 'c');
    std::string upload;
    {
        Service s = store.start();
        upload = create(store.port(), photo.size());
        // These 500000 bytes were accepted with a 204 and must outlive the crash. They are also
        // the offset to which the upload has to fall back.
        ASSERT_EQ(patch(store.port(), upload, 0, photo.substr(0, 500000)).status, 204);
        // 1 MB announced with the checksum of the right bytes; 600 KB of
        // other bytes arrive, and the service dies.
        int fd = connect_loopback(store.port());
        std::string request = tus_request(
            "PATCH", upload,
            with(OFFSET_TYPE, {{"Upload-Offset", "500000"},
                               {"Upload-Checksum", "sha256 " + digest_base64(EVP_sha256(), photo.substr(500000, 1000000))}}),
            "", false);
        request.insert(request.size() - 2, "Content-Length: 1000000\r\n");
        request += bytes_of(600000, 'x');
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        // 500000 accepted bytes and 600000 unchecked ones make 1100000. Waiting for that size on
        // disk makes sure the kill leaves bytes behind that the restarted service has to drop;
        // killed sooner, there might be nothing to drop.
        ASSERT_TRUE(eventually([&] { return fs::file_size(store.data_of(upload)) == 1100000; }));
        ::kill(s.pid, SIGKILL);
        s.wait_exit();
        ::close(fd);
    }
    Service s = store.start();
    // Not 1100000: the checksum covered a million bytes and could never be verified on 600000. Had
    // the wrong bytes been counted, the device would continue after them and the photo would be a
    // mixture.
    EXPECT_EQ(head(store.port(), upload).headers["upload-offset"], "500000");
    HttpReply rest = patch(store.port(), upload, 500000, photo.substr(500000));
    ASSERT_EQ(rest.status, 204) << rest.body;
    EXPECT_TRUE(read_file(saved_as_of(rest)) == photo);
}

// Why an upload could not be taken decides the answer: held by another
// writer past the wait 423, a failing store 500, a full one 507, the
// service stopping 503 (or no answer at all); none changes the upload.
TEST(ResumableFailures, TakingAnUploadAnswersByWhatWentWrong)
{
    if (!TEST_HOOKS)
        GTEST_SKIP() << "a build without PHOTO_INTAKE_TEST_HOOKS";
    // One second is how long a PATCH waits for the lock before it gives up with 423, which keeps
    // the locked case below short.
    OwnStore store("resumable-take", {{"registry_lock_timeout_seconds", 1}});
    // The hook fails the PATCH's hold on the upload and not the creation, which create() still
    // expects to succeed. Each service is stopped before the next one starts, since they share the
    // store and its port.
    for (auto [hook, status] : {std::pair{"upload hold=EIO", 500}, std::pair{"upload hold=ENOSPC", 507}}) {
        SCOPED_TRACE(hook);
        Service s = store.start(hook);
        std::string upload = create(store.port(), 10);
        EXPECT_EQ(patch(store.port(), upload, 0, "hello").status, status);
        EXPECT_EQ(head(store.port(), upload).headers["upload-offset"], "0");
        EXPECT_EQ(s.stop(SIGTERM), 0);
    }

    // Another process holds the upload's lock. The request that created
    // the upload lets go of it as the service finishes with the connection,
    // which may be just after its answer is read.
    Service s = store.start();
    std::string upload = create(store.port(), 10);
    int held = ::open(store.data_of(upload).c_str(), O_RDWR);
    // Zeroing the structure matters: with l_start and l_len at 0 the lock covers the whole file
    // however long it grows, and an open file description lock requires l_pid to be 0.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // F_OFD_SETLK does not wait but fails at once when the lock is taken, so it is tried again
    // until the service has let go. The lock belongs to the open descriptor, not to the process or
    // thread, and lasts until `held` is closed.
    auto take_lock = [&lock](int fd) { return eventually([&] { return ::fcntl(fd, F_OFD_SETLK, &lock) == 0; }); };
    ASSERT_TRUE(take_lock(held));
    HttpReply locked = patch(store.port(), upload, 0, "hello");
    EXPECT_EQ(locked.status, 423) << locked.body;
    EXPECT_EQ(s.stop(SIGTERM), 0);
    ::close(held);

    // Stopping while a PATCH waits (up to a minute) for the lock.
    OwnStore patient("resumable-stop-wait", {{"registry_lock_timeout_seconds", 60}, {"stop_grace_seconds", 2}});
    Service p = patient.start();
    upload = create(patient.port(), 10);
    held = ::open(patient.data_of(upload).c_str(), O_RDWR);
    ASSERT_TRUE(take_lock(held));
    HttpReply stopping;
    // On a thread of its own because the call blocks for as long as the lock is held. `stopping`
    // is read only after join(), so the two threads do not touch it at once.
    std::thread waiting([&] { stopping = patch(patient.port(), upload, 0, "hello"); });
    // The file "takeover" in the upload's folder is the sign that the PATCH has reached its wait.
    // Stopping before it appears would test a service with nothing waiting.
    ASSERT_TRUE(eventually([&] { return fs::exists(patient.data_of(upload).parent_path() / "takeover"); },
                           seconds(20)));
    EXPECT_EQ(p.stop(SIGTERM), 0);
    waiting.join();
    EXPECT_TRUE(stopping.status == 503 || stopping.status == 0) << stopping.status;
    ::close(held);
    // The lock is released by now, so the new service can open the upload. Offset 0 shows that the
    // PATCH broken off by the stop wrote nothing.
    Service again = patient.start();
    EXPECT_EQ(head(patient.port(), upload).headers["upload-offset"], "0");
}

// A process out of descriptors (a crowd past what the descriptor limit
// allows for) is a passing shortage: 503 with Retry-After, whichever way
// the photo came, nothing stored and nothing staged left behind.
TEST(ResumableFailures, OutOfDescriptorsIsAnswered503EveryWayIn)
{
    if (!TEST_HOOKS)
        GTEST_SKIP() << "a build without PHOTO_INTAKE_TEST_HOOKS";
    OwnStore store("resumable-emfile");
    // Two hooks in one string, separated by a semicolon: the form runs into the first and the
    // PATCH into the second. The creation between them touches neither and still succeeds.
    Service s = store.start("stage open=EMFILE;upload hold=EMFILE");
    HttpReply form = send_request(store.port(), multipart_request({{"project", "Site A"},
                                                                   {"device_id", "tab-1"},
                                                                   {"file", bytes_of(300000, 'f'), "a.jpg"}}));
    std::string upload = create(store.port(), 10);
    HttpReply patched = patch(store.port(), upload, 0, "hello");
    for (HttpReply* reply : {&form, &patched}) {
        EXPECT_EQ(reply->status, 503) << reply->body;
        EXPECT_EQ(reply->headers["retry-after"], "5");
        // value() throws on anything but an object, so a body that is not a JSON object is turned
        // into an empty code and fails the comparison, with the body printed.
        json body = json::parse(reply->body, nullptr, false);
        EXPECT_EQ(body.is_object() ? body.value("code", "") : "", "store_busy") << reply->body;
    }
    EXPECT_EQ(head(store.port(), upload).headers["upload-offset"], "0");
    EXPECT_TRUE(store.photos().empty());
    // The service itself goes on answering; the shortage ended these two requests and no more.
    EXPECT_EQ(get(store.port(), "/health").status, 200);
    EXPECT_EQ(s.stop(SIGTERM), 0);
    for (const std::string& left : files_below(store.root()))
        EXPECT_EQ(left.find(".part"), std::string::npos) << left;
}

// A full store (of bytes or of inodes), on a tmpfs made small: a PATCH is
// refused 507 and taken back, a creation 507; a last PATCH whose photo
// cannot be published leaves an upload that no answer calls finished until
// its photo is there; once there is room, a HEAD publishes it.
TEST(ResumableFailures, AFullStoreIsAnswered507AndNothingIsCalledFinishedBeforeItsPhotoIsThere)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    // The mount below goes over the root this constructor has just created, so it has to come
    // after the store and before the service starts.
    OwnStore store("resumable-full");
    std::string options = "size=6m,nr_inodes=64";
    if (std::system(("mount -t tmpfs -o " + options + " tmpfs '" + store.root().string() + "'").c_str()) != 0)
        GTEST_SKIP() << "cannot mount a tmpfs";
    // Declared after the store and before the service, so on every way out of the test, an ASSERT
    // included, the service goes first, then the mount, then the folder. The lazy unmount (-l)
    // detaches the file system even if something still has it open.
    struct Unmount {
        fs::path at;
        ~Unmount() { std::system(("umount -l '" + at.string() + "'").c_str()); }
    } unmount{store.root()};
    Service s = store.start();

    // Bytes run out.
    std::string big = create(store.port(), 8000000);
    HttpReply full = patch(store.port(), big, 0, bytes_of(8000000));
    EXPECT_EQ(full.status, 507) << full.body;
    EXPECT_EQ(head(store.port(), big).headers["upload-offset"], "0");
    // Frees the space, so that the next part fails for want of inodes and not of bytes.
    EXPECT_EQ(send_request(store.port(), tus_request("DELETE", big, {})).status, 204);

    // Inodes run out just before the last PATCH.
    const std::string photo = bytes_of(50000, 'i');
    std::string upload = create(store.port(), photo.size());
    ASSERT_EQ(patch(store.port(), upload, 0, photo.substr(0, 20000)).status, 204);
    fs::path filler = store.root() / "filler";
    fs::create_directories(filler);
    // Each empty file uses up an inode and no data. 1000 is far more than the 64 the mount has, so
    // the loop ends at the first open that fails.
    for (int i = 0; i < 1000; ++i) {
        int fd = ::open((filler / std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd < 0)
            break;
        ::close(fd);
    }
    HttpReply creation = send_request(store.port(), tus_request("POST", "/files/", {{"Upload-Length", "5"},
                                                                                    {"Upload-Metadata", PLAIN_METADATA}}));
    EXPECT_EQ(creation.status, 507) << creation.body;
    // The data file already exists and there is room for the remaining 30000 bytes, but publishing
    // a photo needs new entries in the store, which cannot be had.
    HttpReply last = patch(store.port(), upload, 20000, photo.substr(20000));
    EXPECT_EQ(last.status, 507) << last.body;
    // Asked twice, because a HEAD itself tries to publish: a failed attempt must not leave a state
    // that the next request takes for finished.
    for (int attempt = 0; attempt < 2; ++attempt) {
        HttpReply h = head(store.port(), upload);
        // An error or a lower offset is acceptable here. What is ruled out is a 200 with the
        // offset at 50000 and no photo named, from which a device would conclude that its picture
        // is stored.
        EXPECT_FALSE(h.status == 200 && h.headers["upload-offset"] == std::to_string(photo.size()) &&
                     h.headers["photo-saved-as"].empty())
            << "HEAD says finished, and the photo is not stored";
        // The GET answer must not say "uploading" either: a device told so would wait for bytes to
        // send, and it has none left.
        json g = json::parse(send_request(store.port(), tus_request("GET", upload, {})).body, nullptr, false);
        EXPECT_FALSE(g.is_object() && g.value("status", "") == "uploading") << g;
    }
    EXPECT_TRUE(store.photos().empty());

    // Gives the inodes back. Nothing more is sent by the device: the HEAD that follows has to
    // publish the photo from the bytes the upload kept.
    fs::remove_all(filler);
    HttpReply h = head(store.port(), upload);
    EXPECT_EQ(h.status, 200);
    ASSERT_NE(h.headers["photo-saved-as"], "");
    EXPECT_TRUE(read_file(saved_as_of(h)) == photo);
    EXPECT_EQ(store.photos().size(), 1u);
    EXPECT_EQ(s.stop(SIGTERM), 0);
}

// Creations at once for one device never pass its limit of unfinished
// uploads.
TEST(ResumableFailures, CreationsAtOnceStopExactlyAtTheLimit)
{
    OwnStore store("resumable-burst");
    Service s = store.start();
    // The threads count into atomics, and `other` catches every status that is neither 201 nor
    // 429, including 0 for no answer, so that an error cannot pass for a refusal.
    std::atomic<int> made{0}, refused{0}, other{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 150; ++i)
        clients.emplace_back([&] {
            HttpReply r = send_request(store.port(), tus_request("POST", "/files/", {{"Upload-Length", "5"},
                                                                                     {"Upload-Metadata", PLAIN_METADATA}}));
            (r.status == 201 ? made : r.status == 429 ? refused : other)++;
        });
    for (auto& t : clients)
        t.join();
    // All 150 requests carry the same device, so 64 are made and 150 - 64 = 86 refused. More than
    // 64 would mean that two creations had both seen the last free place.
    EXPECT_EQ(made.load(), 64);
    EXPECT_EQ(refused.load(), 86);
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(s.stop(SIGTERM), 0);
}


// Every refusal and failure of an upload, by form or resumable, is counted
// in photo_intake_uploads_total (and by reason) and shown on the status page
// with its device, as far as the request named it before it ended.
TEST(UploadOutcomes, EveryRefusalAndFailureIsCountedAndShownWithItsDevice)
{
    // The request is a function because the upload's path is known only once the row runs.
    // `shown_device` differs from `device` where the service refuses before it could learn who was
    // asking.
    struct Row {
        const char* what;
        const char* device;  // its key is "key-<device>"; its upload is made first (tus rows)
        int status;
        std::string shown_device;  // on the status page
        // The request, given the device's upload path.
        std::function<std::string(const std::string& upload)> request;
    };
    auto key = [](const std::string& device) { return Headers{{"Authorization", "Bearer key-" + device}}; };
    auto meta = [](const std::string& device) {
        return metadata({{"project", "Site A"}, {"device_id", device}, {"filename", "IMG_1.JPG"}});
    };
    // `auth` is given apart from `device` so that a form can name one device and carry the key of
    // another. An empty one sends no Authorization header at all.
    auto form = [](const std::string& device, const std::string& auth, Headers more = {}) {
        std::string r = multipart_request({{"project", "Site A"}, {"device_id", device}, {"file", "photo", "a.jpg"}});
        std::string head;
        if (!auth.empty())
            head += "Authorization: Bearer " + auth + "\r\n";
        for (const auto& [name, value] : more)
            head += name + ": " + value + "\r\n";
        r.insert(r.find("\r\n") + 2, head);
        return r;
    };
    // Chosen on either side of the max_photo_bytes set below, 10^14. 10^15 is over it and gets
    // 413; 10^12 passes it and is refused for space with 507, which supposes a test disk with less
    // than that free.
    const std::string terabyte = "1000000000000", petabyte = "1000000000000000";
    // A tus request is tied to its device by the upload or by the metadata header, so even the one
    // without a key shows t401. A form names its device in the body: the rows refused on their
    // headers alone, such as a huge Content-Length, show none, while the form with another
    // device's key was read far enough to show f403.
    std::vector<Row> rows = {
        {"tus: no key", "t401", 401, "t401",
         [&](const std::string& u) { return tus_request("PATCH", u, with(OFFSET_TYPE, {{"Upload-Offset", "0"}}), "x"); }},
        {"tus: another device's key", "t403", 403, "t403",
         [&](const std::string&) {
             return tus_request("POST", "/files/", with({{"Upload-Length", "5"}, {"Upload-Metadata", meta("t403")}},
                                                        key("t401")));
         }},
        {"tus: no such upload", "t404", 404, "",
         [&](const std::string&) {
             return tus_request("PATCH", "/files/0123456789abcdef0123456789abcdef",
                                with(with(OFFSET_TYPE, {{"Upload-Offset", "0"}}), key("t404")), "x");
         }},
        {"tus: wrong offset", "t409", 409, "t409",
         [&](const std::string& u) {
             return tus_request("PATCH", u, with(with(OFFSET_TYPE, {{"Upload-Offset", "3"}}), key("t409")), "x");
         }},
        {"tus: no Tus-Resumable", "t412", 412, "t412",
         [&](const std::string& u) {
             return tus_request("PATCH", u, with(with(OFFSET_TYPE, {{"Upload-Offset", "0"}, {"Tus-Resumable", ""}}),
                                                 key("t412")), "x");
         }},
        {"tus: over max_photo_bytes", "t413", 413, "t413",
         [&](const std::string&) {
             return tus_request("POST", "/files/", with({{"Upload-Length", petabyte}, {"Upload-Metadata", meta("t413")}},
                                                        key("t413")));
         }},
        {"tus: not offset+octet-stream", "t415", 415, "t415",
         [&](const std::string& u) {
             return tus_request("PATCH", u, with({{"Upload-Offset", "0"}, {"Content-Type", "text/plain"}}, key("t415")),
                                "x");
         }},
        {"tus: checksum mismatch", "t460", 460, "t460",
         [&](const std::string& u) {
             return tus_request("PATCH", u,
                                with(with(OFFSET_TYPE, {{"Upload-Offset", "0"},
                                                        {"Upload-Checksum", "sha256 " + digest_base64(EVP_sha256(), "y")}}),
                                     key("t460")),
                                "x");
         }},
        {"tus: into the reserve", "t507", 507, "t507",
         [&](const std::string&) {
             return tus_request("POST", "/files/", with({{"Upload-Length", terabyte}, {"Upload-Metadata", meta("t507")}},
                                                        key("t507")));
         }},
        {"tus: the store fails publishing", "t500", 500, "t500",
         [&](const std::string& u) {
             // "hello" fills the 5 bytes and so reaches the hook at completion. The other PATCH
             // rows send a single "x", which could not complete the upload even if it were
             // accepted.
             return tus_request("PATCH", u, with(with(OFFSET_TYPE, {{"Upload-Offset", "0"}}), key("t500")), "hello");
         }},
        {"form: no key", "f401", 401, "", [&](const std::string&) { return form("f401", ""); }},
        {"form: another device's key", "f403", 403, "f403", [&](const std::string&) { return form("f403", "key-f401"); }},
        {"form: over max_photo_bytes", "f413", 413, "",
         [&](const std::string&) {
             std::string r = form("f413", "key-f413");
             // 16 is the length of "Content-Length: ", so `at` is the first digit, and the
             // replacement runs up to the end of that line. The body stays small: the answer has
             // to come from the announced size, without waiting for bytes that never arrive.
             std::size_t at = r.find("Content-Length: ") + 16;
             return r.replace(at, r.find("\r\n", at) - at, petabyte);
         }},
        {"form: into the reserve", "f507", 507, "",
         [&](const std::string&) {
             std::string r = form("f507", "key-f507");
             std::size_t at = r.find("Content-Length: ") + 16;
             return r.replace(at, r.find("\r\n", at) - at, terabyte);
         }},
        {"form: no file", "f400", 400, "f400",
         [&](const std::string&) {
             std::string r = multipart_request({{"project", "Site A"}, {"device_id", "f400"}});
             return r.insert(r.find("\r\n") + 2, "Authorization: Bearer key-f400\r\n");
         }},
    };

    OwnStore store("upload-outcomes", {{"device_keys", "keys.json"}, {"status_page", true},
                                       {"max_photo_bytes", 100000000000000LL}, {"min_free_bytes", 1}});
    json devices = json::array();
    // Every row's device gets a key, also where the row sends none or another's, so a 401 or 403
    // is never due to a device missing from the file.
    for (const Row& row : rows) {
        unsigned char digest[32];
        unsigned int size = 0;
        std::string k = std::string("key-") + row.device;
        EVP_Digest(k.data(), k.size(), digest, &size, EVP_sha256(), nullptr);
        // 64 digits and the closing zero. Each snprintf writes two digits and a zero that the next
        // one overwrites; the last zero lands at index 64.
        char hex[65];
        for (int i = 0; i < 32; ++i)
            std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        devices.push_back({{"device_id", row.device}, {"key_sha256", hex}});
    }
    // keys.json has to exist before the start, and the store's constructor makes only the root,
    // not this folder.
    fs::create_directories(store.base() / "app");
    write_file(store.base() / "app" / "keys.json", json{{"devices", devices}}.dump());
    Service s = store.start(TEST_HOOKS ? "upload complete=EIO" : "");
    const int port = store.port();

    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Without the hook nothing makes publishing fail, so this row would be answered 204.
        if (row.status == 500 && !TEST_HOOKS)
            continue;
        std::string upload;
        // Done before the counter is read, so the creation cannot blur the difference. Form rows
        // pass an empty path, which they ignore.
        if (std::string_view(row.what).starts_with("tus"))
            upload = create(port, 5, meta(row.device), key(row.device));
        // Every status from 500 up counts as failed, so a store without room, 507, is a failure
        // and not a refusal.
        const char* outcome = row.status >= 500 ? "failed" : "refused";
        double before = metric(port, std::string("photo_intake_uploads_total{outcome=\"") + outcome + "\"}");
        HttpReply r = send_request(port, row.request(upload));
        EXPECT_EQ(r.status, row.status) << r.body;
        EXPECT_EQ(metric(port, std::string("photo_intake_uploads_total{outcome=\"") + outcome + "\"}"), before + 1);
        // The newest refusal stands first in the list. It is read straight after the row's
        // request, so entry 0 has to belong to this row.
        json shown = json::parse(get(port, "/status.json").body)["recent_refusals"][0];
        EXPECT_EQ(shown["status"], row.status);
        EXPECT_EQ(shown["device_id"], row.shown_device);
    }
    // By reason, too: the resumable ones have theirs.
    for (const char* reason : {"device_key_unknown", "no_such_upload", "offset_mismatch", "tus_version",
                               "photo_too_large", "checksum_mismatch", "no_space"})
        EXPECT_GE(metric(port, std::string("photo_intake_upload_refusals_total{reason=\"") + reason + "\"}"), 1) << reason;
    EXPECT_EQ(s.stop(SIGTERM), 0);
}

// The stop counts a resumable upload in flight as an upload.
TEST(ResumableStop, APatchInFlightIsCountedWhenTheServiceStops)
{
    OwnStore store("resumable-stop", {{"stop_grace_seconds", 2}});
    Service s = store.start();
    std::string upload = create(store.port(), 5000);
    int fd = connect_loopback(store.port());
    std::string request = tus_request("PATCH", upload, with(OFFSET_TYPE, {{"Upload-Offset", "0"}}), "", false);
    request.insert(request.size() - 2, "Content-Length: 5000\r\n");
    request += bytes_of(1000);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    // The bytes on disk prove that the PATCH is being worked on before the counter is read and the
    // stop is sent. 4000 bytes are still owed, so it cannot finish by itself.
    ASSERT_TRUE(eventually([&] { return fs::file_size(store.data_of(upload)) == 1000; }));
    EXPECT_EQ(metric(store.port(), "photo_intake_uploads_in_flight"), 1);
    // The connection stays open until after the stop, so the upload is still in flight when the
    // service counts; closing it first could bring the number down to 0.
    s.stop(SIGTERM);
    EXPECT_NE(s.err().find("stopping, 1 uploads in flight"), std::string::npos) << s.err();
    ::close(fd);
}

}  // namespace
