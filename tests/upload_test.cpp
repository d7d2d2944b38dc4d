// POST /upload against the real executable.
#include "http_client.h"
#include "refusal.h"
#include "service_suite.h"
#include "photo_naming.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <tuple>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The whole body of a 400 refusal with that text: its code and no retry.
json refusal_body(const std::string& error)
{
    for (const RefusalRow& row : REFUSALS)
        if (row.message == error)
            return {{"error", error}, {"code", row.label}, {"retry", false}};
    return {{"error", error}, {"code", "no such refusal"}};
}

}  // namespace

namespace {

class Upload : public ServiceSuite<Upload> {
public:
    static constexpr const char* tag = "upload";

protected:
    void SetUp() override
    {
        ServiceSuite::SetUp();
        if (HasFatalFailure())
            return;
        fs::remove_all(root);
        fs::remove(base / "app" / "users.json");
    }

    static json users() { return json::parse(read_file(base / "app" / "users.json"))["users"]; }

    static HttpReply post(const std::vector<Part>& parts) { return send_request(port, multipart_request(parts)); }
};

std::string binary_blob(std::size_t size, unsigned seed)
{
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>(seed >> 16);
    }
    return s;
}

TEST_F(Upload, StoresThePhotoByteForByte)
{
    // Content that looks like a boundary, CR LF runs and NUL bytes must come
    // through untouched.
    const std::string content = std::string("\r\n--XyZb0undar\r\n--XyZb0undar-\r\n\0\r\n\r\n", 36) + binary_blob(300000, 7);
    std::size_t offset = service.out().size();
    HttpReply r = post({{"project", " Bridge 12 "}, {"device_id", "a1"}, {"device_label", "Cam 7"},
                        {"username", "Ana"}, {"file", content, "IMG_42.JPG"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers["content-type"], "application/json");
    json answer = json::parse(r.body);
    std::set<std::string> keys;
    for (auto& [k, v] : answer.items())
        keys.insert(k);
    EXPECT_EQ(keys, (std::set<std::string>{"status", "project", "device_id", "device_label", "saved_as", "path",
                                           "folder", "name", "day", "repeat"}));
    EXPECT_EQ(answer["status"], "ok");
    EXPECT_EQ(answer["project"], "Bridge 12");
    EXPECT_EQ(answer["device_id"], "a1");
    EXPECT_EQ(answer["device_label"], "Cam 7");

    fs::path saved = answer["saved_as"].get<std::string>();
    EXPECT_TRUE(saved.is_absolute());
    EXPECT_EQ(saved.parent_path().parent_path(), root / "Bridge 12");
    EXPECT_TRUE(saved.parent_path().filename().string().ends_with("_Cam 7")) << saved;
    std::string name = saved.filename().string();
    EXPECT_TRUE(name.starts_with("photo_") && name.ends_with(".JPG")) << name;
    EXPECT_EQ(read_file(saved), content);
    EXPECT_EQ(files_below(root).size(), 1u);
    // The same place as an app can use it: below the root, and its parts.
    std::string folder = saved.parent_path().filename().string();
    EXPECT_EQ(answer["path"], "Bridge 12/" + folder + "/" + name);
    EXPECT_EQ(answer["folder"], folder);
    EXPECT_EQ(answer["name"], name);
    EXPECT_EQ(answer["day"], folder.substr(0, 10));
    EXPECT_TRUE(std::regex_match(folder, std::regex(R"(\d{4}-\d{2}-\d{2}_Cam 7)"))) << folder;
    EXPECT_EQ(answer["repeat"], false);

    std::string trace = service.out().substr(offset);
    EXPECT_EQ(trace, "---- /upload called ----\n"
                     "FORM: {'project': ' Bridge 12 ', 'device_id': 'a1', 'device_label': 'Cam 7', 'username': 'Ana'}\n"
                     "FILES: ['file']\n"
                     "Saved file to: " + saved.string() + "\n");
    EXPECT_EQ(users(), json::parse(R"([{"device_id": "a1", "username": "Ana", "device_label": "Cam 7"}])"));
}

TEST_F(Upload, EmptyFileIsStored)
{
    HttpReply r = post({{"project", "P"}, {"device_id", "a1"}, {"file", "", "scan"}});
    ASSERT_EQ(r.status, 200) << r.body;
    fs::path saved = json::parse(r.body)["saved_as"].get<std::string>();
    EXPECT_EQ(saved.extension(), ".jpg");
    EXPECT_TRUE(fs::exists(saved));
    EXPECT_EQ(fs::file_size(saved), 0u);
}

TEST_F(Upload, UserNameAndFolderDefaults)
{
    // No username: the label; no label either: the device id.
    HttpReply r1 = post({{"project", "P"}, {"device_id", "a1"}, {"device_label", "Cam 7"}, {"file", "1", "x.jpg"}});
    HttpReply r2 = post({{"project", "P"}, {"device_id", "b2"}, {"file", "2", "x.jpg"}});
    ASSERT_EQ(r1.status, 200);
    ASSERT_EQ(r2.status, 200);
    EXPECT_TRUE(fs::path(json::parse(r1.body)["saved_as"].get<std::string>()).parent_path().string().ends_with("_Cam 7"));
    EXPECT_TRUE(fs::path(json::parse(r2.body)["saved_as"].get<std::string>()).parent_path().string().ends_with("_b2"));
    EXPECT_EQ(json::parse(r2.body)["device_label"], "");
    EXPECT_EQ(users(), json::parse(R"([{"device_id": "a1", "username": "Cam 7", "device_label": "Cam 7"},
                                       {"device_id": "b2", "username": "b2", "device_label": ""}])"));
    // A later upload without username replaces the stored name with the label.
    post({{"project", "P"}, {"device_id", "a1"}, {"username", "Ana"}, {"file", "3", "x.jpg"}});
    EXPECT_EQ(users()[0]["username"], "Ana");
    post({{"project", "P"}, {"device_id", "a1"}, {"file", "4", "x.jpg"}});
    EXPECT_EQ(users()[0], json::parse(R"({"device_id": "a1", "username": "a1", "device_label": "Cam 7"})"));
}

TEST_F(Upload, RepeatedFieldFirstValueCounts)
{
    HttpReply r = post({{"project", "First"}, {"device_id", "a1"}, {"project", "Second"}, {"file", "x", "a.png"},
                        {"file", "other", "b.png"}});
    ASSERT_EQ(r.status, 200);
    fs::path saved = json::parse(r.body)["saved_as"].get<std::string>();
    EXPECT_EQ(saved.parent_path().parent_path().filename(), "First");
    EXPECT_EQ(read_file(saved), "x");
    EXPECT_EQ(files_below(root).size(), 1u);
}

TEST_F(Upload, NestedProjectMakesDeeperFolders)
{
    HttpReply r = post({{"project", "Bridge 12/North"}, {"device_id", "a1"}, {"file", "x", "a.png"}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(fs::path(json::parse(r.body)["saved_as"].get<std::string>()).parent_path().parent_path(),
              root / "Bridge 12" / "North");
}

struct RefusalCase {
    const char* what;
    std::vector<Part> parts;
    const char* error;
    const char* trace_line;     // last trace line, or nullptr when there is none
    bool device_recorded;
};

TEST_F(Upload, RefusalsChangeNothingInTheStore)
{
    const std::string big(64 * 1024 + 1, 'b');
    const std::string long_ext = "a." + std::string(240, 'e');
    const char* too_long = "device_id, username or device_label too long";
    const char* bad_name = "project, device_label or file name cannot be used as a file name";
    std::string deep_project, nested_33;
    for (int i = 0; i < 3000; ++i)
        deep_project += "q/";
    for (int i = 0; i < 33; ++i)
        nested_33 += "n/";
    const RefusalCase cases[] = {
        {"no project", {{"device_id", "a1"}, {"file", "x", "a.jpg"}}, "project or device_id missing",
         "Missing project or device_id", false},
        {"white-space project", {{"project", " \t\xC2\xA0"}, {"device_id", "a1"}, {"file", "x", "a.jpg"}},
         "project or device_id missing", "Missing project or device_id", false},
        {"no device", {{"project", "P"}, {"file", "x", "a.jpg"}}, "project or device_id missing",
         "Missing project or device_id", false},
        {"no file", {{"project", "P"}, {"device_id", "a1"}}, "no file uploaded", "No file received", true},
        {"empty file name", {{"project", "P"}, {"device_id", "a1"}, {"file", "x", ""}}, "no file uploaded",
         "No file received", true},
        {"file part without a file name is a text field", {{"project", "P"}, {"device_id", "a1"}, {"file", "x"}},
         "no file uploaded", "No file received", true},
        {"file under another name", {{"project", "P"}, {"device_id", "a1"}, {"photo", "x", "a.jpg"}},
         "no file uploaded", "No file received", true},
        {"project climbs out", {{"project", "../x"}, {"device_id", "a1"}, {"file", "x", "a.jpg"}},
         "project or device_label leads outside the upload folder", "FILES: ['file']", true},
        {"absolute project", {{"project", "/tmp/x"}, {"device_id", "a1"}, {"file", "x", "a.jpg"}},
         "project or device_label leads outside the upload folder", "FILES: ['file']", true},
        {"label climbs out", {{"project", "P"}, {"device_id", "a1"}, {"device_label", "x/../../.."},
                              {"file", "x", "a.jpg"}},
         "project or device_label leads outside the upload folder", "FILES: ['file']", true},
        {"over-long label", {{"project", "P"}, {"device_id", "a1"}, {"device_label", std::string(250, 'L')},
                             {"file", "x", "a.jpg"}},
         "project, device_label or file name cannot be used as a file name", "FILES: ['file']", true},
        {"over-long extension", {{"project", "P"}, {"device_id", "a1"}, {"file", "x", long_ext.c_str()}},
         "project, device_label or file name cannot be used as a file name", "FILES: ['file']", true},
        {"NUL in a field", {{"project", "P"}, {"device_id", std::string("a\0b", 3)}, {"file", "x", "a.jpg"}},
         "form fields must be UTF-8 text without NUL characters", "FILES: ['file']", false},
        {"invalid UTF-8", {{"project", "P\xFF"}, {"device_id", "a1"}, {"file", "x", "a.jpg"}},
         "form fields must be UTF-8 text without NUL characters", "FILES: ['file']", false},
        {"text field over the limit", {{"project", "P"}, {"device_id", "a1"}, {"note", big}, {"file", "x", "a.jpg"}},
         "form field too large", nullptr, false},
        {"device id over 255 bytes", {{"project", "P"}, {"device_id", std::string(256, 'd')}, {"file", "x", "a.jpg"}},
         too_long, "FILES: ['file']", false},
        {"user name over 255 bytes", {{"project", "P"}, {"device_id", "a1"}, {"username", std::string(256, 'u')},
                                      {"file", "x", "a.jpg"}}, too_long, "FILES: ['file']", false},
        {"label over 255 bytes", {{"project", "P"}, {"device_id", "a1"}, {"device_label", std::string(256, 'l')}},
         too_long, "FILES: []", false},
        {"3,000 nested folders", {{"project", deep_project}, {"device_id", "a1"}, {"file", "x", "a.jpg"}}, bad_name,
         "FILES: ['file']", true},
        {"33 nested folders", {{"project", nested_33}, {"device_id", "a1"}, {"file", "x", "a.jpg"}}, bad_name,
         "FILES: ['file']", true},
        {"escape sequence in the project", {{"project", "P\x1b[2J"}, {"device_id", "a1"}, {"file", "x", "a.jpg"}},
         bad_name, "FILES: ['file']", true},
        {"line feed in the label", {{"project", "P"}, {"device_id", "a1"}, {"device_label", "Cam\n7"},
                                    {"file", "x", "a.jpg"}}, bad_name, "FILES: ['file']", true},
        {"BEL in the device id that names the folder", {{"project", "P"}, {"device_id", "a\x07"}, {"file", "x", "a.jpg"}},
         bad_name, "FILES: ['file']", true},
        {"DEL in the extension", {{"project", "P"}, {"device_id", "a1"}, {"file", "x", "a.jp\x7fg"}}, bad_name,
         "FILES: ['file']", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        std::size_t offset = service.out().size();
        HttpReply r = post(c.parts);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(json::parse(r.body), refusal_body(c.error)) << r.body;
        EXPECT_TRUE(!fs::exists(root) || fs::is_empty(root)) << "nothing made in the store";
        EXPECT_EQ(fs::exists(base / "app" / "users.json"), c.device_recorded);
        std::string trace = service.out().substr(offset);
        if (c.trace_line) {
            EXPECT_TRUE(trace.starts_with("---- /upload called ----\n")) << trace;
            EXPECT_TRUE(trace.ends_with(std::string(c.trace_line) + "\n")) << trace;
        } else {
            EXPECT_EQ(trace, "");
        }
    }
}

// A file where a folder must go, or a dangling link, is met again on every
// retry: 400, not a 500 that invites one; nothing is made.
TEST_F(Upload, PermanentPathConditionsAreRefused)
{
    const char* bad_name = "project, device_label or file name cannot be used as a file name";
    fs::create_directories(root / "P");
    write_file(root / "Plain", "a file");
    fs::create_symlink(root / "gone", root / "P" / (local_date() + "_Cam"));
    const std::vector<Part> cases[] = {
        {{"project", "Plain"}, {"device_id", "a1"}, {"file", "x", "a.jpg"}},
        {{"project", "Plain/sub"}, {"device_id", "a1"}, {"file", "x", "a.jpg"}},
        {{"project", "P"}, {"device_id", "a1"}, {"device_label", "Cam"}, {"file", "x", "a.jpg"}},
    };
    for (const auto& parts : cases) {
        SCOPED_TRACE(parts[0].value);
        HttpReply r = post(parts);
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", ""), bad_name);
    }
    EXPECT_EQ(files_below(root), std::vector<std::string>{"Plain"});
    EXPECT_FALSE(fs::exists(root / "gone"));
}

// filename* may carry any byte: a line feed in the extension is refused.
TEST_F(Upload, ControlCharacterInAnExtendedFileNameIsRefused)
{
    std::string body = multipart_body({{"project", "P"}, {"device_id", "a1"}});
    body.resize(body.size() - std::string("--XyZb0undary--\r\n").size());
    body += "--XyZb0undary\r\nContent-Disposition: form-data; name=\"file\"; filename*=UTF-8''p.jp%0Ag\r\n\r\nx\r\n"
            "--XyZb0undary--\r\n";
    HttpReply r = send_request(port, "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                     "Content-Type: multipart/form-data; boundary=XyZb0undary\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", ""),
              "project, device_label or file name cannot be used as a file name");
    EXPECT_EQ(files_below(root), std::vector<std::string>{});
}

TEST_F(Upload, UrlEncodedAndOtherBodies)
{
    std::string body = "project=P&device_id=u%C3%AB1&device_label=Cam+7";
    HttpReply r = send_request(port, "POST /upload?project=Q HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                     "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body)["error"], refusal_text(Refusal::no_file));
    EXPECT_EQ(users(), json::parse(R"([{"device_id": "uë1", "username": "Cam 7", "device_label": "Cam 7"}])"));

    // The query string is never read; a body that is no form has no fields.
    r = send_request(port, "POST /upload?project=P&device_id=a1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                           "Content-Type: application/octet-stream\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body)["error"], refusal_text(Refusal::missing_field));
}

TEST_F(Upload, TraceValuesCannotForgeLines)
{
    std::size_t offset = service.out().size();
    HttpReply r = post({{"project", "P"}, {"device_id", "a1"}, {"username", "x\nSaved file to: /etc\x1b[2J"},
                        {"file", "x", "a.jpg"}});
    ASSERT_EQ(r.status, 200) << r.body;
    std::string trace = service.out().substr(offset);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 4) << trace;
    EXPECT_NE(trace.find("'x\\nSaved file to: /etc\\x1b[2J'"), std::string::npos) << trace;
}

TEST_F(Upload, EverySplitOfTheRequestGivesTheSameResult)
{
    const std::string content = "ab\r\n--XyZ\r\ncd";
    std::string request = multipart_request({{"project", "P"}, {"device_id", "a1"}, {"file", content, "p.png"}});
    std::set<std::string> names;
    for (std::size_t cut = 1; cut < request.size(); ++cut) {
        SCOPED_TRACE(cut);
        HttpReply r = send_request(port, request, {cut});
        ASSERT_EQ(r.status, 200) << r.body;
        fs::path saved = json::parse(r.body)["saved_as"].get<std::string>();
        ASSERT_EQ(read_file(saved), content);
        names.insert(saved.string());
    }
    EXPECT_EQ(names.size(), request.size() - 1);  // never overwritten
    EXPECT_EQ(users().size(), 1u);
}

TEST_F(Upload, ConcurrentUploadsInOneMillisecondNeverOverwrite)
{
    constexpr int n = 20;
    std::vector<std::string> requests, contents;
    for (int i = 0; i < n; ++i) {
        contents.push_back("photo number " + std::to_string(i) + binary_blob(1000, i));
        requests.push_back(multipart_request({{"project", "P"}, {"device_id", "a1"}, {"file", contents[i], "c.jpg"}}));
    }
    std::vector<HttpReply> replies(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] { replies[i] = send_request(port, requests[i]); });
    for (auto& t : threads)
        t.join();
    std::set<std::string> saved;
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(replies[i].status, 200) << replies[i].body;
        std::string path = json::parse(replies[i].body)["saved_as"];
        EXPECT_EQ(read_file(path), contents[i]);
        saved.insert(path);
    }
    EXPECT_EQ(saved.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(files_below(root).size(), static_cast<std::size_t>(n));
}

TEST_F(Upload, ClientThatLeavesMidFileLeavesNothing)
{
    std::string request = multipart_request({{"project", "P"}, {"device_id", "a1"},
                                             {"file", binary_blob(2000000, 3), "big.jpg"}});
    fs::create_directories(root);  // the staging place exists, so a leftover would show
    HttpReply r = send_request(port, request.substr(0, request.size() / 2), {}, std::chrono::microseconds(0),
                               std::chrono::milliseconds(300));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(get(port, "/health").status, 200);
    EXPECT_TRUE(eventually([&] { return files_below(root).empty(); }));
    for (auto& e : fs::recursive_directory_iterator(root))
        ADD_FAILURE() << "left behind: " << e.path();
}

TEST_F(Upload, MalformedBodiesStoreNothing)
{
    std::string good = multipart_body({{"project", "P"}, {"device_id", "a1"}, {"file", "content", "a.jpg"}});
    auto with_body = [](const std::string& content_type, const std::string& body) {
        return "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: " + content_type +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const char* malformed = "malformed form body";
    const std::tuple<const char*, std::string, const char*> cases[] = {
        {"cut before the closing boundary", with_body("multipart/form-data; boundary=XyZb0undary",
                                                      good.substr(0, good.find("content") + 4)), malformed},
        {"wrong boundary", with_body("multipart/form-data; boundary=other", good), malformed},
        {"no boundary", with_body("multipart/form-data", good), refusal_text(Refusal::no_boundary)},
        {"random bytes", with_body("multipart/form-data; boundary=XyZb0undary", binary_blob(5000, 9)), malformed},
        {"LF line ends only", with_body("multipart/form-data; boundary=XyZb0undary",
                                        std::regex_replace(good, std::regex("\r\n"), "\n")), malformed},
    };
    for (const auto& [what, request, error] : cases) {
        SCOPED_TRACE(what);
        HttpReply r = send_request(port, request);
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", ""), error) << r.body;
        EXPECT_EQ(files_below(root), std::vector<std::string>{});
    }
    EXPECT_EQ(get(port, "/health").status, 200);
}

// Bodies as client stacks other than our test client write them; each was
// refused or misread by the HTTP library's own form parser.
TEST_F(Upload, BodiesOfOtherClientStacksAreStoredExactly)
{
    const std::string content = std::string("\xFF\xD8 photo \r\n--Xy\r\n", 17) + binary_blob(5000, 4);
    auto part = [](const std::string& disposition, const std::string& value) {
        return "--XyZ\r\n" + disposition + "\r\n\r\n" + value + "\r\n";
    };
    auto fields = [&](const std::string& prefix) {
        return part(prefix + "=\"project\"", "P") + part(prefix + "=\"device_id\"", "d1") +
               part(prefix + "=\"device_label\"", "Cam 7");
    };
    const std::string std_fields = fields("Content-Disposition: form-data; name");
    const std::string std_file = part("Content-Disposition: form-data; name=\"file\"; filename=\"a.png\"", content);
    const std::string close = "--XyZ--\r\n";
    struct Case {
        const char* what;
        std::string content_type;
        std::string body;
        const char* extension;
        std::string stored;
    };
    const Case cases[] = {
        {".NET HttpClient: quoted boundary, unquoted names, filename*", "multipart/form-data; boundary=\"XyZ\"",
         part("Content-Type: text/plain; charset=utf-8\r\nContent-Disposition: form-data; name=project", "P") +
             part("Content-Disposition: form-data; name=device_id", "d1") +
             part("Content-Disposition: form-data; name=device_label", "Cam 7") +
             part("Content-Disposition: form-data; name=file; filename=\"=?utf-8?B?0YTQvtGC0L4uanBn?=\"; "
                  "filename*=utf-8''%D1%84%D0%BE%D1%82%D0%BE.jpg", content) + close,
         ".jpg", content},
        {"httpmime with a charset after the boundary", "multipart/form-data; boundary=XyZ; charset=UTF-8",
         std_fields + std_file + close, ".png", content},
        {"media type and parameter names in capitals", "Multipart/Form-Data; Boundary=XyZ", std_fields + std_file + close,
         ".png", content},
        {"trailing semicolon", "multipart/form-data; boundary=XyZ;", std_fields + std_file + close, ".png", content},
        {"NAME= and FILENAME= without spaces", "multipart/form-data; boundary=XyZ",
         fields("Content-Disposition: form-data;NAME") + part("Content-Disposition: form-data;NAME=\"file\";FILENAME=\"b.gif\"", content) + close,
         ".gif", content},
        {"filename* alone", "multipart/form-data; boundary=XyZ",
         std_fields + part("Content-Disposition: form-data; name=\"file\"; filename*=UTF-8''%C3%A9t%C3%A9.heic", content) + close,
         ".heic", content},
        {"epilogue", "multipart/form-data; boundary=XyZ", std_fields + std_file + close + "epilogue\r\n", ".png", content},
        {"transport padding", "multipart/form-data; boundary=XyZ",
         "--XyZ \t\r\nContent-Disposition: form-data; name=\"project\"\r\n\r\nP\r\n--XyZ  \r\n"
         "Content-Disposition: form-data; name=\"device_id\"\r\n\r\nd1\r\n" +
             part("Content-Disposition: form-data; name=\"device_label\"", "Cam 7") + std_file + "--XyZ--  \r\n",
         ".png", content},
        {"empty file part, then one of the same name: the first counts", "multipart/form-data; boundary=XyZ",
         std_fields + part("Content-Disposition: form-data; name=\"file\"; filename=\"a.png\"", "") + std_file + close,
         ".png", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        HttpReply r = send_request(port, "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: " +
                                             c.content_type + "\r\nContent-Length: " + std::to_string(c.body.size()) +
                                             "\r\n\r\n" + c.body);
        ASSERT_EQ(r.status, 200) << r.body;
        json answer = json::parse(r.body);
        EXPECT_EQ(answer["project"], "P");
        EXPECT_EQ(answer["device_id"], "d1");
        EXPECT_EQ(answer["device_label"], "Cam 7");
        fs::path saved = answer["saved_as"].get<std::string>();
        EXPECT_EQ(saved.extension(), c.extension);
        EXPECT_EQ(read_file(saved), c.stored);
        EXPECT_EQ(files_below(root).size(), 1u);
    }
}

TEST_F(Upload, RealClients)
{
    fs::path photo = base / "client photo.heic";
    const std::string content = binary_blob(3 * 1024 * 1024, 11);  // large enough for Expect: 100-continue
    write_file(photo, content);
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/upload";

    struct Client {
        const char* name;
        const char* probe;
        std::string command;
    };
    const Client clients[] = {
        {"curl", "curl --version",
         "curl -s -F project=P -F device_id=curl -F 'device_label=Cam 7' -F 'file=@\"" + photo.string() + "\"' " + url},
        {"python requests", "python3 -c 'import requests'",
         "python3 -c 'import requests,sys; f=open(sys.argv[1],\"rb\"); "
         "print(requests.post(sys.argv[2], data={\"project\": \"P\", \"device_id\": \"py\"}, "
         "files={\"file\": (\"pic.heic\", f)}).text)' '" + photo.string() + "' " + url},
        {"node fetch", "node -e 'if (typeof FormData !== \"function\") process.exit(1)'",
         "node -e 'const fs = require(\"fs\"); const fd = new FormData(); fd.append(\"project\", \"P\"); "
         "fd.append(\"device_id\", \"node\"); fd.append(\"file\", new Blob([fs.readFileSync(process.argv[1])]), "
         "\"pic.heic\"); fetch(process.argv[2], {method: \"POST\", body: fd}).then(r => r.text()).then(console.log)' '" +
             photo.string() + "' " + url},
    };
    int ran = 0;
    for (const auto& c : clients) {
        SCOPED_TRACE(c.name);
        if (std::system((std::string(c.probe) + " >/dev/null 2>&1").c_str()) != 0)
            continue;  // that client is not installed here
        ++ran;
        std::string out = run_command(c.command);
        json answer = json::parse(out, nullptr, false);
        ASSERT_FALSE(answer.is_discarded()) << out;
        ASSERT_EQ(answer["status"], "ok") << out;
        EXPECT_EQ(read_file(answer["saved_as"].get<std::string>()), content);
        EXPECT_TRUE(answer["saved_as"].get<std::string>().ends_with(".heic"));
    }
    EXPECT_GE(ran, 1);
}

// The store on a file system of its own, as root; otherwise skipped.
class Store : public Upload {
protected:
    bool mounted = false;
    void mount_store(const char* options)
    {
        fs::create_directories(root);
        mounted = ::mount("tmpfs", root.c_str(), "tmpfs", 0, options) == 0;
    }
    void TearDown() override
    {
        if (mounted)
            ::umount(root.c_str());
    }
};

TEST_F(Store, ReadOnlyStoreAnswers500AndStillServes)
{
    mount_store("size=4m");
    if (!mounted)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    ASSERT_EQ(::mount("tmpfs", root.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=4m"), 0);
    std::size_t offset = service.out().size();
    HttpReply r = post({{"project", "P"}, {"device_id", "a1"}, {"file", "x", "a.jpg"}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(service.out().substr(offset).find("Saved file to"), std::string::npos);
    EXPECT_EQ(users().size(), 1u);  // the device stays recorded
    EXPECT_EQ(get(port, "/health").status, 200);
}

TEST_F(Store, FullStoreLeavesNothingHalfWrittenAndRecovers)
{
    mount_store("size=2m");
    if (!mounted)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    HttpReply r = post({{"project", "P"}, {"device_id", "a1"}, {"file", binary_blob(3 * 1024 * 1024, 5), "a.jpg"}});
    EXPECT_EQ(r.status, 507) << r.body;  // a full store, as the reserve answers
    EXPECT_EQ(files_below(root), std::vector<std::string>{});
    EXPECT_EQ(fs::space(root).available, fs::space(root).capacity) << "staged bytes still held";
    EXPECT_EQ(get(port, "/health").status, 200);

    r = post({{"project", "P"}, {"device_id", "a1"}, {"file", binary_blob(1024 * 1024, 6), "a.jpg"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(read_file(json::parse(r.body)["saved_as"].get<std::string>()), binary_blob(1024 * 1024, 6));
}

// A project folder that is a mount point of its own: the staged file cannot be
// linked across file systems and is copied instead.
TEST_F(Store, ProjectOnAnotherFileSystemIsCopied)
{
    fs::create_directories(root / "Mounted");
    if (::mount("tmpfs", (root / "Mounted").c_str(), "tmpfs", 0, "size=8m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string content = binary_blob(2 * 1024 * 1024 + 7, 21);
    HttpReply r = post({{"project", "Mounted"}, {"device_id", "x1"}, {"file", content, "a.raw"}});
    HttpReply again = post({{"project", "Mounted"}, {"device_id", "x1"}, {"file", "second", "a.raw"}});
    std::vector<std::string> stored = files_below(root / "Mounted");
    std::string first, second;
    if (r.status == 200 && again.status == 200) {
        first = read_file(json::parse(r.body)["saved_as"].get<std::string>());
        second = read_file(json::parse(again.body)["saved_as"].get<std::string>());
    }
    ::umount((root / "Mounted").c_str());
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(stored.size(), 2u);  // on the mounted file system, and nothing else there
    EXPECT_EQ(first, content);
    EXPECT_EQ(second, "second");
}

TEST_F(Store, FullDiskUnderTheRegistryFailsBeforeTheFile)
{
    mount_store("size=1m");
    if (!mounted)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    // users.json points into the small file system, as operators may link it.
    fs::path registry = base / "app" / "users.json";
    fs::create_directories(root / "state");
    fs::create_symlink(root / "state" / "users.json", registry);
    ASSERT_EQ(post({{"project", "P"}, {"device_id", "a1"}, {"file", "x", "a.jpg"}}).status, 200);
    const std::string before = read_file(registry);
    write_file(root / "filler", std::string(2 * 1024 * 1024, 'f'));  // cut short at the size limit

    HttpReply r = post({{"project", "P"}, {"device_id", std::string(250, 'd')}, {"file", "y", "a.jpg"}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(read_file(registry), before);
    EXPECT_EQ(get(port, "/health").status, 200);
    fs::remove(root / "filler");
    r = post({{"project", "P"}, {"device_id", "b2"}, {"file", "z", "a.jpg"}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(users().size(), 2u);
    fs::remove(registry);
}

}  // namespace

namespace {

// Where O_TMPFILE is missing (NFS), parts are staged in hidden named files.
TEST(NamedStaging, HiddenFileWhileArrivingNothingAfterwards)
{
    StoreService store = start_with_store("named-staging", true);
    fs::path base = store.base, root = store.root;
    int port = store.port;
    Service& s = store.service;
    ASSERT_TRUE(s.wait_ready()) << s.err();

    const std::string content(300000, 'n');
    std::string request = multipart_request({{"project", "P"}, {"device_id", "nfs"}, {"file", content, "a.png"}});
    // Half the request, a look at the store, then the rest.
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    const std::size_t half = request.size() / 2;
    ASSERT_EQ(::send(fd, request.data(), half, MSG_NOSIGNAL), static_cast<ssize_t>(half));
    eventually([&] { return !files_below(root).empty(); });
    std::vector<std::string> while_arriving = files_below(root);
    ASSERT_EQ(::send(fd, request.data() + half, request.size() - half, MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size() - half));
    HttpReply r = read_reply(fd);
    ::close(fd);

    ASSERT_EQ(r.status, 200) << r.body << s.err();
    ASSERT_EQ(while_arriving.size(), 1u);
    EXPECT_TRUE(while_arriving[0].starts_with(".photo-intake-") && while_arriving[0].ends_with(".part"))
        << while_arriving[0];
    fs::path saved = json::parse(r.body)["saved_as"].get<std::string>();
    EXPECT_EQ(read_file(saved), content);
    EXPECT_EQ(files_below(root), std::vector<std::string>{fs::relative(saved, root).string()});

    // Cut off mid-file: the hidden file goes too.
    send_request(port, request.substr(0, request.size() / 2), {}, std::chrono::microseconds(0),
                 std::chrono::milliseconds(300));
    EXPECT_TRUE(eventually([&] { return files_below(root).size() == 1u; }));
    EXPECT_EQ(s.stop(SIGTERM), 0);
    fs::remove_all(base);
}

// The start-up line says which of the two ways of staging the store allows.
TEST(NamedStaging, StartUpLineSaysHowPhotosAreStaged)
{
    for (auto [no_tmpfile, phrase] : {std::pair{false, "; staging in unnamed files (O_TMPFILE)\n"},
                                      std::pair{true, "; staging in hidden named files (no O_TMPFILE here)\n"}}) {
        SCOPED_TRACE(phrase);
        StoreService store = start_with_store("staging-line", no_tmpfile);
        ASSERT_TRUE(store.service.wait_ready()) << store.service.err();
        EXPECT_TRUE(eventually([&] { return store.service.err().find(phrase) != std::string::npos; }))
            << store.service.err();
        // The trial leaves nothing behind.
        EXPECT_EQ(files_below(store.root), std::vector<std::string>{});
        EXPECT_EQ(store.service.stop(SIGTERM), 0);
    }
}

}  // namespace
