// What an app (or a web page) is told, against the real executable: every
// error as JSON with its code and whether to retry, on every route; the
// origin of a browser's upload checked before its body; CORS for listed
// origins; and the resumable uploads' options for clients: the method
// override, the metadata's sha256 and captured_at, concatenation refused,
// the per-device limit and the listing of a device's unfinished uploads.
#include "service_suite.h"

#include "digest.h"
#include "refusal.h"
#include "tus_headers.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Writes the request as raw bytes, so a test can send headers that contradict its body. Host and
// Content-Length are added only when the caller gave none of that name. Names are compared as
// spelled, so a caller's "host" would be followed by a second Host line.
std::string request_of(const std::string& method, const std::string& path, const Headers& headers,
                       const std::string& body = "")
{
    std::string out = method + " " + path + " HTTP/1.1\r\nConnection: close\r\n";
    bool host = false, length = false;
    for (const auto& [name, value] : headers) {
        out += name + ": " + value + "\r\n";
        host = host || name == "Host";
        length = length || name == "Content-Length";
    }
    if (!host)
        out += "Host: 127.0.0.1\r\n";
    // A POST announces even an empty body, with Content-Length: 0, while a GET, HEAD or OPTIONS
    // without a body gets no length. A length from the caller stands, right or wrong: the 413 case
    // announces 5000000 bytes and sends none.
    if (!length && (!body.empty() || method == "POST"))
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return out + "\r\n" + body;
}

// Joins the pairs into an Upload-Metadata value: key, space, base64 of the value, with commas
// between the pairs. The encoding lets a value hold spaces and commas, which would otherwise split
// the list.
std::string metadata(const std::vector<std::pair<std::string, std::string>>& pairs)
{
    std::string out;
    for (const auto& [key, value] : pairs)
        out += (out.empty() ? "" : ",") + key + " " + base64_encoded(value);
    return out;
}

// The boundary named in the header has to be the one multipart_body puts between the parts; change
// both together, or the form cannot be split. The caller's headers are copied first, so a case can
// bring its own Host and Origin.
std::string form_post(const std::vector<Part>& parts, const Headers& headers)
{
    std::string body = multipart_body(parts);
    Headers all = headers;
    all.emplace_back("Content-Type", "multipart/form-data; boundary=XyZb0undary");
    return request_of("POST", "/upload", all, body);
}

// The origin test on PlainService posts these same bytes in row after row and expects one more
// photo for each accepted one, which holds because that suite does not turn on deduplicate.
const std::vector<Part> PHOTO = {{"project", "P"}, {"device_id", "d1"}, {"file", "photo bytes", "a.jpg"}};

// The body's code, and that it is an error body at all.
void expect_error(const HttpReply& r, int status, Refusal refusal)
{
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.headers.count("content-type") ? r.headers.at("content-type") : "", "application/json");
    // With exceptions off, parse gives a discarded value for bad JSON, and the assertion then
    // fails with the raw body shown. That assertion leaves only this helper; the calling test goes
    // on.
    json body = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << r.body;
    EXPECT_EQ(body.value("error", ""), refusal_text(refusal)) << r.body;
    EXPECT_EQ(body.value("code", ""), refusal_row(refusal).label) << r.body;
    // Whether the body has a retry field depends on the status. The fallback passed to value is
    // the opposite of what is expected, so a missing field fails just as a wrong one does; where
    // refusal_retry gives nothing for the status, the field must be absent.
    if (std::optional<bool> retry = refusal_retry(static_cast<unsigned>(status)))
        EXPECT_EQ(body.value("retry", !*retry), *retry) << r.body;
    else
        EXPECT_FALSE(body.contains("retry")) << r.body;
}

std::size_t photo_count(const fs::path& root) { return photos_below(root).size(); }

}  // namespace

// ------------------------------------------------------------ no options

class PlainService : public ServiceSuite<PlainService> {
public:
    static constexpr const char* tag = "api-plain";
    // The limit returns as limit_bytes in the 413 answer, so the test repeats the number. The keys
    // left out matter too: the feature_off rows rely on resumable not being set here.
    static constexpr const char* extra_keys = R"({"max_photo_bytes": 100000})";
};

// Sends one request for each row and checks the common error shape through expect_error, then the
// extras of some refusals. The closing count expects no photo at all, so the test needs a root
// where none was stored before it.
TEST_F(PlainService, EveryErrorIsJsonWithItsCodeAndWhetherToRetry)
{
    struct Case {
        const char* what;
        std::string request;
        int status;
        Refusal refusal;
    };
    // The photo over the limit is only announced, with no byte of its body sent, so the 413 has to
    // come from the headers alone. With no cors_origins, a preflight is just another method that
    // /upload does not take, hence 405.
    const Case cases[] = {
        {"unknown path", request_of("GET", "/nothing", {}), 404, Refusal::not_found},
        {"wrong method", request_of("DELETE", "/upload", {}), 405, Refusal::method_not_allowed},
        {"preflight without cors_origins", request_of("OPTIONS", "/upload", {{"Origin", "http://app.example"},
                                                       {"Access-Control-Request-Method", "POST"}}),
         405, Refusal::method_not_allowed},
        {"resumable off", request_of("POST", "/files/", {{"Tus-Resumable", "1.0.0"}}), 404, Refusal::feature_off},
        {"photo check off", request_of("POST", "/photos/check", {}, "{}"), 404, Refusal::feature_off},
        {"status page off", request_of("GET", "/status", {}), 404, Refusal::feature_off},
        {"form field missing", form_post({{"device_id", "d1"}, {"file", "x", "a.jpg"}}, {}), 400,
         Refusal::missing_field},
        {"photo over the limit", request_of("POST", "/upload", {{"Content-Type", "multipart/form-data; boundary=b"},
                                                                 {"Content-Length", "5000000"}}),
         413, Refusal::photo_too_large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HttpReply r = send_request(port, c.request);
        expect_error(r, c.status, c.refusal);
        if (c.refusal == Refusal::feature_off) {
            EXPECT_NE(json::parse(r.body).value("feature", ""), "");
        }
        if (c.status == 405) {
            EXPECT_EQ(r.headers["allow"], "POST");
        }
        if (c.status == 413) {
            EXPECT_EQ(json::parse(r.body).value("limit_bytes", 0), 100000);
        }
        EXPECT_EQ(r.headers.count("access-control-allow-origin"), 0u);
    }
    EXPECT_EQ(json::parse(send_request(port, request_of("GET", "/files/x", {})).body)["feature"], "resumable");
    EXPECT_EQ(photo_count(root), 0u);
}

// A page's upload must come from this service's own origin: anything else
// is refused before its body, and nothing is stored. Apps send no Origin.
TEST_F(PlainService, BrowserUploadFromAnotherOriginIsRefusedBeforeItsBody)
{
    const std::string own = "http://127.0.0.1:" + std::to_string(port);
    struct Case {
        const char* what;
        Headers headers;
        int status;
    };
    // In these rows an origin passes when its host and port match Host or X-Forwarded-Host,
    // whatever the case of the letters, or when Sec-Fetch-Site says same-origin. Its scheme may be
    // https although the test speaks plain HTTP. Origin "null" is the literal text browsers send
    // for an opaque origin. In a new row, a status other than 403 means that the photo must be
    // stored.
    const Case cases[] = {
        {"no Origin (an app)", {}, 200},
        {"the page's own origin", {{"Host", "127.0.0.1:" + std::to_string(port)}, {"Origin", own}}, 200},
        {"own origin, letters in another case", {{"Host", "Photos.Example:8443"}, {"Origin", "https://photos.example:8443"}},
         200},
        {"default port left out of Host", {{"Host", "photos.example"}, {"Origin", "https://photos.example"}}, 200},
        {"behind a proxy", {{"Host", "127.0.0.1:5001"}, {"X-Forwarded-Host", "photos.example"},
                            {"Origin", "https://photos.example"}}, 200},
        {"browser says same-origin", {{"Host", "127.0.0.1:5001"}, {"Sec-Fetch-Site", "same-origin"},
                                      {"Origin", "https://photos.example"}}, 200},
        {"another port of this host", {{"Host", "127.0.0.1:" + std::to_string(port)}, {"Origin", "http://127.0.0.1:1"}},
         403},
        {"another host", {{"Origin", "https://evil.example"}}, 403},
        {"a proxy's host, another origin", {{"X-Forwarded-Host", "photos.example"}, {"Origin", "https://evil.example"}},
         403},
        {"a sandboxed page", {{"Origin", "null"}}, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t before = photo_count(root);
        HttpReply r = send_request(port, form_post(PHOTO, c.headers));
        if (c.status == 403) {
            expect_error(r, 403, Refusal::origin_not_allowed);
            EXPECT_EQ(photo_count(root), before);
        } else {
            EXPECT_EQ(r.status, c.status) << r.body;
            EXPECT_EQ(photo_count(root), before + 1);
        }
    }
    // Reading is not refused (the browser keeps the answer from the page).
    EXPECT_EQ(send_request(port, request_of("GET", "/health", {{"Origin", "https://evil.example"}})).status, 200);
}

// ------------------------------------------------------------ for apps and pages

class AppService : public ServiceSuite<AppService> {
public:
    static constexpr const char* tag = "api-app";
    // The listed origin is spelled in mixed case while the tests send it in lower case, so it
    // matches only if case is ignored. The limit of 3 unfinished uploads counts per device, so
    // tests that share a device_id have to finish or delete what they create.
    static constexpr const char* extra_keys =
        R"({"resumable": true, "deduplicate": true, "folder_date": "capture", "resumable_max_unfinished": 3,
            "cors_origins": ["http://App.Example:8080"]})";
};

namespace {

const std::string META = metadata({{"project", "Site"}, {"device_id", "tab"}, {"filename", "IMG.JPG"}});

// Adds the protocol version to each request, and the offset content type where bytes are sent: a
// PATCH, a creation that carries data, or a POST standing in for PATCH. An overridden HEAD or
// DELETE has no body and so gets none.
HttpReply tus(int port, const std::string& method, const std::string& path, Headers headers,
              const std::string& body = "")
{
    headers.emplace_back("Tus-Resumable", "1.0.0");
    if (method == "PATCH" || (method == "POST" && !body.empty()))
        headers.emplace_back("Content-Type", "application/offset+octet-stream");
    return send_request(port, request_of(method, path, headers, body));
}

// Returns the Location, which the tests use directly as the path of later requests. A failed
// creation is reported but does not stop the test.
std::string create(int port, const std::string& meta, std::size_t length)
{
    HttpReply r = tus(port, "POST", "/files/", {{"Upload-Length", std::to_string(length)}, {"Upload-Metadata", meta}});
    EXPECT_EQ(r.status, 201) << r.body;
    return r.headers["location"];
}

}  // namespace

TEST_F(AppService, ListedOriginsGetCorsAndOthersNone)
{
    // Asks for x-secret among the real headers to show that the allowed list is not an echo of the
    // request. Origin has to stay first, since the unlisted variant below overwrites entry 0.
    const Headers preflight = {{"Origin", "http://app.example:8080"},
                               {"Access-Control-Request-Method", "PATCH"},
                               {"Access-Control-Request-Headers", "authorization, tus-resumable, upload-offset, "
                                                                  "upload-metadata, content-type, x-secret"}};
    // The same answer is expected on each path, PATCH included even for /upload, and /files/0123
    // shows that a preflight does not need an existing upload.
    for (const char* path : {"/upload", "/files/", "/files/0123", "/photos/check"}) {
        SCOPED_TRACE(path);
        HttpReply r = send_request(port, request_of("OPTIONS", path, preflight));
        EXPECT_EQ(r.status, 204);
        EXPECT_EQ(r.headers["access-control-allow-origin"], "http://app.example:8080");
        EXPECT_NE(r.headers["access-control-allow-methods"].find("PATCH"), std::string::npos);
        std::string allowed = r.headers["access-control-allow-headers"];
        for (const char* h : {"Authorization", "Tus-Resumable", "Upload-Offset", "Upload-Metadata", "Content-Type"})
            EXPECT_NE(allowed.find(h), std::string::npos) << h << " in " << allowed;
        EXPECT_EQ(allowed.find("x-secret"), std::string::npos) << allowed;
        EXPECT_EQ(r.headers["vary"], "Origin");
    }
    // Another origin: no CORS headers, and its preflight answered as before.
    Headers other = preflight;
    other[0].second = "http://app.example:9090";
    HttpReply refused = send_request(port, request_of("OPTIONS", "/upload", other));
    EXPECT_EQ(refused.status, 405);
    EXPECT_EQ(refused.headers.count("access-control-allow-origin"), 0u);

    // Every answer to a listed origin says what the page may read.
    std::string upload = create(port, META, 4);
    HttpReply asked = send_request(port, request_of("HEAD", upload, {{"Tus-Resumable", "1.0.0"},
                                                                     {"Origin", "http://app.example:8080"}}));
    EXPECT_EQ(asked.headers["access-control-allow-origin"], "http://app.example:8080");
    for (const char* h : {"Location", "Upload-Offset", "Upload-Length", "Upload-Expires", "Tus-Resumable",
                          "Photo-Saved-As", "Photo-Path"})
        EXPECT_NE(asked.headers["access-control-expose-headers"].find(h), std::string::npos) << h;
    HttpReply unlisted = send_request(port, request_of("HEAD", upload, {{"Tus-Resumable", "1.0.0"},
                                                                        {"Origin", "http://app.example:9090"}}));
    EXPECT_EQ(unlisted.status, 200);
    EXPECT_EQ(unlisted.headers.count("access-control-allow-origin"), 0u);
    // A listed origin uploads; an unlisted one is refused before its body.
    HttpReply listed_post = send_request(port, form_post(PHOTO, {{"Origin", "http://app.example:8080"}}));
    EXPECT_EQ(listed_post.status, 200) << listed_post.body;
    EXPECT_EQ(listed_post.headers["access-control-allow-origin"], "http://app.example:8080");
    expect_error(send_request(port, form_post(PHOTO, {{"Origin", "http://app.example:9090"}})), 403,
                 Refusal::origin_not_allowed);
    EXPECT_EQ(tus(port, "DELETE", upload, {}).status, 204);
}

// A POST with X-HTTP-Method-Override is taken as the PATCH, HEAD or DELETE
// it names (clients that cannot send those methods); only under /files/.
TEST_F(AppService, MethodOverrideStandsForPatchHeadAndDelete)
{
    std::string upload = create(port, META, 10);
    // The upload is declared as 10 bytes and filled by two overridden requests of 5, so the first
    // must answer offset 5 and the second must start there to complete the photo.
    HttpReply written = tus(port, "POST", upload, {{"X-HTTP-Method-Override", "PATCH"}, {"Upload-Offset", "0"}},
                            "hello");
    EXPECT_EQ(written.status, 204) << written.body;
    EXPECT_EQ(written.headers["upload-offset"], "5");
    // The method's name is taken in lower case too, and the answer has no body, as for a real
    // HEAD.
    HttpReply asked = tus(port, "POST", upload, {{"X-HTTP-Method-Override", "head"}});
    EXPECT_EQ(asked.status, 200);
    EXPECT_EQ(asked.headers["upload-offset"], "5");
    EXPECT_EQ(asked.body, "");
    HttpReply finished = tus(port, "POST", upload, {{"X-HTTP-Method-Override", "PATCH"}, {"Upload-Offset", "5"}},
                             "world");
    EXPECT_EQ(finished.status, 204) << finished.body;
    EXPECT_TRUE(read_file(saved_as_of(finished)) == "helloworld");

    std::string other = create(port, META, 10);
    EXPECT_EQ(tus(port, "POST", other, {{"X-HTTP-Method-Override", "DELETE"}}).status, 204);
    EXPECT_EQ(tus(port, "HEAD", other, {}).status, 404);
    // Elsewhere, or naming another method, a POST stays a POST.
    expect_error(send_request(port, request_of("POST", "/health", {{"X-HTTP-Method-Override", "GET"}})), 405,
                 Refusal::method_not_allowed);
    std::string third = create(port, META, 10);
    // PUT is not one of the methods that can be named, so the request stays a POST to an upload's
    // own path, which is answered 404 although the upload exists. The DELETE that follows gets
    // 204, showing that the upload was left alone.
    expect_error(tus(port, "POST", third, {{"X-HTTP-Method-Override", "PUT"}}), 404, Refusal::no_such_upload);
    EXPECT_EQ(tus(port, "DELETE", third, {}).status, 204);
}

// Follows the digest and the capture date through creation, the last PATCH and a repeat. The photo
// is 24 bytes, the length written out in the first creation. A digest can be compared only once
// all the bytes are there, so a well-formed but wrong one passes creation and fails later.
TEST_F(AppService, MetadataSha256AndCapturedAtActAsTheFormsFields)
{
    const std::string photo = "the device's photo bytes";
    const std::string right = hex_of(sha256(photo));
    auto meta = [](std::vector<std::pair<std::string, std::string>> more) {
        std::vector<std::pair<std::string, std::string>> pairs = {
            {"project", "Dated"}, {"device_id", "cam"}, {"filename", "IMG.JPG"}};
        pairs.insert(pairs.end(), more.begin(), more.end());
        return metadata(pairs);
    };
    std::size_t before = photo_count(root);
    // A malformed digest: refused at creation.
    expect_error(tus(port, "POST", "/files/", {{"Upload-Length", "24"}, {"Upload-Metadata", meta({{"sha256", "abc"}})}}),
                 400, Refusal::bad_sha256);
    // Another photo's digest: its last PATCH is refused, the upload is gone.
    std::string wrong = create(port, meta({{"sha256", std::string(64, 'a')}}), photo.size());
    expect_error(tus(port, "PATCH", wrong, {{"Upload-Offset", "0"}}, photo), 400, Refusal::sha256_mismatch);
    EXPECT_EQ(tus(port, "HEAD", wrong, {}).status, 404);
    // The same in one creation with its bytes.
    expect_error(tus(port, "POST", "/files/", {{"Upload-Length", std::to_string(photo.size())},
                                               {"Upload-Metadata", meta({{"sha256", std::string(64, 'b')}})}},
                     photo),
                 400, Refusal::sha256_mismatch);
    EXPECT_EQ(photo_count(root), before);
    // The right digest in either case, and a capture date: filed under it.
    std::string upload = create(port, meta({{"sha256", " " + right + " "}, {"captured_at", "2021-05-06T10:00:00Z"}}),
                                photo.size());
    // The digest was given with a space on either side and still has to match, so the value must
    // be trimmed before it is compared.
    HttpReply done = tus(port, "PATCH", upload, {{"Upload-Offset", "0"}}, photo);
    ASSERT_EQ(done.status, 204) << done.body;
    EXPECT_TRUE(read_file(saved_as_of(done)) == photo);
    // Needs folder_date set to capture in extra_keys; the folder then starts with the day given in
    // captured_at rather than the day of the upload.
    EXPECT_TRUE(done.headers["photo-folder"].starts_with("2021-05-06_")) << done.headers["photo-folder"];
    EXPECT_EQ(done.headers["photo-day"], "2021-05-06");
    EXPECT_EQ(photo_count(root), before + 1);
    // Sent again whole (deduplication): a repeat, said so.
    std::string again = create(port, meta({{"sha256", right}}), photo.size());
    HttpReply repeat = tus(port, "PATCH", again, {{"Upload-Offset", "0"}}, photo);
    EXPECT_EQ(repeat.headers["photo-repeat"], "true");
    // A finished upload can still be asked about, so a client that lost the PATCH's answer can
    // learn that its photo was a repeat.
    HttpReply status = send_request(port, request_of("GET", again, {}));
    EXPECT_EQ(json::parse(status.body)["repeat"], true);
    EXPECT_EQ(photo_count(root), before + 1);

    expect_error(tus(port, "POST", "/files/", {{"Upload-Length", "5"}, {"Upload-Metadata", META},
                                               {"Upload-Concat", "partial"}}),
                 400, Refusal::concatenation);
}

// A device may have resumable_max_unfinished uploads at once; it can list
// them (to resume or end them), and ending one frees its place.
TEST_F(AppService, DeviceListsItsUnfinishedUploadsAndFreesAPlace)
{
    const std::string meta = metadata({{"project", "Full"}, {"device_id", "busy"}, {"filename", "IMG.JPG"}});
    std::vector<std::string> made;
    // Fills the limit of 3 with uploads of 100, 101 and 102 bytes; the fourth creation is then
    // refused with 429 and a Retry-After.
    for (int i = 0; i < 3; ++i)
        made.push_back(create(port, meta, 100 + i));
    EXPECT_EQ(tus(port, "PATCH", made[1], {{"Upload-Offset", "0"}}, "12345").status, 204);
    HttpReply full = tus(port, "POST", "/files/", {{"Upload-Length", "5"}, {"Upload-Metadata", meta}});
    expect_error(full, 429, Refusal::too_many_uploads);
    EXPECT_NE(full.headers["retry-after"], "");

    HttpReply listed = send_request(port, request_of("GET", "/files/?device_id=busy", {}));
    ASSERT_EQ(listed.status, 200) << listed.body;
    json uploads = json::parse(listed.body)["uploads"];
    ASSERT_EQ(uploads.size(), 3u) << listed.body;
    for (const auto& u : uploads) {
        std::string location = u["location"];
        // The order of the list is not relied on: each entry is looked up among the created ones,
        // and only made[1], which got 5 bytes, may show an offset other than 0.
        EXPECT_NE(std::find(made.begin(), made.end(), location), made.end()) << location;
        EXPECT_EQ(u["offset"], location == made[1] ? 5 : 0);
        EXPECT_EQ(u["project"], "Full");
        EXPECT_NE(u.value("expires", ""), "");
    }
    EXPECT_EQ(json::parse(send_request(port, request_of("GET", "/files/?device_id=nobody", {})).body)["uploads"],
              json::array());
    expect_error(send_request(port, request_of("GET", "/files/", {})), 400, Refusal::list_without_device);

    EXPECT_EQ(tus(port, "DELETE", uploads[0]["location"].get<std::string>(), {}).status, 204);
    // Succeeds only if the DELETE just before freed a place, since the device was at its limit.
    made.push_back(create(port, meta, 5));
    for (const auto& u : made)
        tus(port, "DELETE", u, {});
}

// A JSON body is read as JSON whatever its Content-Type claims.
TEST_F(AppService, PhotoCheckReadsJsonWhateverTheContentType)
{
    const std::string body = R"({"project": "P", "device_id": "d1", "photos": [{"size": 1, "sha256": ")" +
                             std::string(64, 'c') + R"("}]})";
    for (const char* type : {"application/json", "application/x-www-form-urlencoded", "text/plain", ""}) {
        SCOPED_TRACE(type);
        Headers headers;
        // The empty entry stands for a request with no Content-Type header, not for one with an
        // empty value.
        if (*type)
            headers.emplace_back("Content-Type", type);
        HttpReply r = send_request(port, request_of("POST", "/photos/check", headers, body));
        EXPECT_EQ(r.status, 200) << r.body;
    }
    expect_error(send_request(port, request_of("POST", "/photos/check", {{"Content-Type", "application/json"}}, "[1")),
                 400, Refusal::check_not_json);
}
