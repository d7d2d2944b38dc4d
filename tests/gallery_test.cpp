// The gallery against the real executable and its thumbnail helper: every
// picture of a day, hostile files costing a placeholder and a metric (never
// the service), the helper under seccomp, originals only as downloads, paths
// that climb out refused, viewer keys, and two instances sharing the cache.
#include "service_suite.h"

#include "digest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The shell prints where it found the command, or nothing, so the name in the output is the
// answer.
bool have_vips() { return run_command("command -v vips").find("vips") != std::string::npos; }

// Fixture images made with the vips CLI in `folder`.
std::string make_image(const fs::path& folder, const std::string& name, const std::string& size)
{
    // Makes noise of the given size ("1200 900" is width and height), casts it to bytes, joins
    // three bands into a colour image and lets vips choose the file format from the extension of
    // the name. The scratch files have fixed names, so calls in one folder have to follow one
    // another.
    fs::path out = folder / name;
    // The steps are chained with &&, so a failed one stops the rest, but the rm stands after a
    // semicolon and clears the scratch files either way.
    std::string cmd = "cd '" + folder.string() + "' && vips gaussnoise noise.v " + size +
                      " >/dev/null 2>&1 && vips cast noise.v noise8.v uchar >/dev/null 2>&1 && "
                      "vips bandjoin 'noise8.v noise8.v noise8.v' rgb.v >/dev/null 2>&1 && vips copy rgb.v '" +
                      out.string() + "' >/dev/null 2>&1; rm -f noise.v noise8.v rgb.v";
    run_command(cmd);
    // A missing output, for instance when vips cannot write the format, shows up as empty bytes
    // and not as an error.
    return fs::exists(out) ? read_file(out) : "";
}

// The CRC that closes a PNG chunk. It has to be right, or a decoder could reject the bomb for a
// damaged chunk before its declared size matters.
std::uint32_t crc32(const std::string& bytes)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        crc ^= c;
        // One turn per bit, lowest first: when a 1 is shifted out, the reversed polynomial is
        // folded in.
        for (int k = 0; k < 8; ++k)
            crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

// A PNG that declares 100000 x 100000 pixels and holds almost nothing.
std::string png_bomb()
{
    // PNG stores its numbers with the highest byte first: 100000 is 0x000186A0 and becomes 00 01
    // 86 A0.
    auto be32 = [](std::uint32_t v) {
        return std::string{char(v >> 24), char(v >> 16 & 255), char(v >> 8 & 255), char(v & 255)};
    };
    // The length counts the data alone, while the CRC covers the type and the data. An empty chunk
    // such as IEND therefore has length 0 but still a CRC over its four letters.
    auto chunk = [&](const std::string& type, const std::string& data) {
        return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc32(type + data));
    };
    // The explicit length is needed because the literal holds NUL bytes, at which a plain
    // conversion to a string would end.
    std::string ihdr = be32(100000) + be32(100000) + std::string("\x08\x02\x00\x00\x00", 5);
    // A few bytes of deflate of zeros; the decoder never gets that far.
    std::string idat("\x78\x9c\x63\x60\x00\x00\x00\x02\x00\x01", 10);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", "");
}

// Builds the parameters that name one photo of today. The date comes from the machine's own clock
// through date, cut to 10 characters to drop the line end. An empty device or name still leaves
// its key in the text, so callers who want the day alone cut the result at "&device".
std::string query(const std::string& project, const std::string& device, const std::string& name)
{
    auto enc = [](const std::string& s) {
        std::string out;
        // The unsigned type matters twice: isalnum takes no negative values, and %02X has to see a
        // number from 0 to 255.
        for (unsigned char c : s) {
            if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
                out += static_cast<char>(c);
            } else {
                // Four bytes hold the percent sign, two digits and the terminator. A space becomes
                // %20 and a slash %2F, so a path that climbs arrives as a parameter value and not
                // as part of the URL's path.
                char hex[4];
                std::snprintf(hex, sizeof hex, "%%%02X", c);
                out += hex;
            }
        }
        return out;
    };
    return "project=" + enc(project) + "&date=" + run_command("date +%F").substr(0, 10) + "&device=" + enc(device) +
           "&name=" + enc(name);
}

// With no credentials given the header is left out altogether, which is a different request from
// one with an empty Authorization.
HttpReply get_with(int port, const std::string& path, const std::string& authorization = "")
{
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
    if (!authorization.empty())
        request += "Authorization: " + authorization + "\r\n";
    return send_request(port, request + "\r\n");
}

// Cuts the photo's name out of the upload's answer, from "photo_" up to the closing quote. An
// answer without such a name gives the empty string.
std::string stored_name(const std::string& answer)
{
    std::size_t at = answer.find("photo_");
    return at == std::string::npos ? "" : answer.substr(at, answer.find('"', at) - at);
}

// The photos are uploaded once and kept in static members that the tests read. Each entry holds
// the bytes sent and the name the service answered with, so a test can ask for a photo by that
// name and compare what comes back with the original.
class Gallery : public ServiceSuite<Gallery> {
public:
    static constexpr const char* tag = "gallery";
    static constexpr const char* extra_keys =
        R"({"status_page": true, "previews": true, "preview_workers": 2, "preview_memory_mb": 512})";
    struct Photo {
        // The name has a default so that the table below can give just a file name and bytes. It
        // is filled in from the answer to the upload.
        std::string file, bytes, name = "";
    };
    static inline std::map<std::string, Photo> photos;  // by what it is
    static inline bool vips = false;

    // Makes the fixtures, uploads them and then waits for the background work, in that order.
    // Without vips it leaves the photo map empty, and the tests that need photos skip themselves.
    static void prepare()
    {
        vips = have_vips();
        if (!vips)
            return;
        fs::path work = base / "fixtures";
        fs::create_directories(work);
        std::string jpeg = make_image(work, "a.jpg", "1200 900");
        std::string heic = make_image(work, "a.heic", "800 600");
        std::string png = make_image(work, "a.png", "640 480");
        // Fully decoded (interlaced): 12000 x 9000 x 3 bytes, beyond 512 MiB.
        run_command("cd '" + work.string() + "' && vips black big.v 12000 9000 --bands 3 >/dev/null 2>&1 && "
                    "vips pngsave big.v huge.png --interlace --compression 9 >/dev/null 2>&1; rm -f big.v");
        // If the command left no file the bytes stay empty, and the hostile-file test passes over
        // an entry without bytes.
        std::string huge = fs::exists(work / "huge.png") ? read_file(work / "huge.png") : "";
        std::string broken_heic = heic;
        // The replacement has the same four-byte length, so the sizes and offsets in the rest of
        // the file still hold and nothing but this one box becomes unknown.
        if (std::size_t at = broken_heic.find("hvcC"); at != std::string::npos)
            broken_heic.replace(at, 4, "hvcX");  // the image item loses its decoder configuration
        // The SVG and HTML entries carry .jpg names, so only their content can give them away. The
        // truncated JPEG keeps its intact beginning and fails later, while it is being decoded.
        std::vector<std::pair<std::string, Photo>> all = {
            {"jpeg", {"a.jpg", jpeg}},
            {"heic", {"a.heic", heic}},
            {"png", {"a.png", png}},
            {"bomb", {"bomb.png", png_bomb()}},
            {"truncated", {"cut.jpg", jpeg.substr(0, jpeg.size() / 2)}},
            {"broken heic", {"broken.heic", broken_heic}},
            {"svg", {"svg.jpg", R"(<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>)"}},
            {"html", {"page.jpg", "<!doctype html><html><body><script>alert(1)</script></body></html>"}},
            {"limits", {"huge.png", huge}},
        };
        // The reference lets the loop write the stored name back into the entry before it is
        // copied to the shared map.
        for (auto& [what, photo] : all) {
            HttpReply r = send_request(port, multipart_request({{"project", "Bridge 12"}, {"device_id", "cam-a"},
                                                                 {"device_label", "Cam 7"},
                                                                 {"file", photo.bytes, photo.file.c_str()}}));
            // The hostile files have to be accepted as well: an upload is stored as it came, and
            // whether a picture can be made of it is decided later.
            EXPECT_EQ(r.status, 200) << what;
            photo.name = stored_name(r.body);
            photos[what] = photo;
        }
        // Each stored photo is made in the background: wait for them all (a
        // busy machine is slow), so that the checks below read the cache.
        auto runs = [] {
            // Adds up the runs whatever they came to, because a photo that was refused or crashed
            // the helper is just as finished as one that was made. With nine fixtures the wait
            // ends once the sum reaches 9.
            double n = 0;
            for (const char* result : {"made", "refused", "failed", "crashed", "timeout"})
                n += metric(port, std::string("photo_intake_previews_total{result=\"") + result + "\"}");
            return n;
        };
        EXPECT_TRUE(eventually([&] { return runs() >= static_cast<double>(all.size()); }, std::chrono::seconds(120)));
    }
};

TEST_F(Gallery, TheDayShowsEveryPhotoAndMakesRealThumbnails)
{
    if (!vips)
        GTEST_SKIP() << "the vips command (libvips-tools) makes the fixtures";
    // The parameters are cut before "&device", which leaves the project and the date: the day as a
    // whole.
    HttpReply page = get(port, "/status/day?" + query("Bridge 12", "", "").substr(0, query("Bridge 12", "", "").find("&device")));
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.headers["content-security-policy"].find("frame-ancestors 'none'"), std::string::npos);
    for (const auto& [what, photo] : photos)
        EXPECT_NE(page.body.find(photo.name), std::string::npos) << what;
    // Neither the page itself nor any text taken from the uploads may bring a script into it.
    EXPECT_EQ(page.body.find("<script"), std::string::npos);

    // The placeholder: what the refused SVG gets.
    HttpReply svg = get(port, "/status/thumb?" + query("Bridge 12", "Cam 7", photos["svg"].name));
    ASSERT_EQ(svg.status, 200);
    EXPECT_EQ(svg.headers["content-type"], "image/jpeg");
    // A refused photo also answers 200 with a JPEG, so status and type cannot tell it from a real
    // thumbnail. The checks below compare the bytes with this copy instead.
    const std::string placeholder = svg.body;
    for (const char* what : {"jpeg", "heic", "png"}) {
        for (const char* route : {"/status/thumb?", "/status/preview?"}) {
            HttpReply r = get(port, route + query("Bridge 12", "Cam 7", photos[what].name));
            ASSERT_EQ(r.status, 200) << what;
            EXPECT_EQ(r.headers["content-type"], "image/jpeg");
            // FF D8 opens a JPEG. The HEIC and PNG photos have to come out in that format too.
            EXPECT_EQ(r.body.substr(0, 2), "\xFF\xD8") << what << " " << route;
            EXPECT_NE(r.body, placeholder) << what << " " << route;
        }
    }
    // Cached below the upload root by identity: size and SHA-256.
    std::string id = std::to_string(photos["jpeg"].bytes.size()) + "-" + hex_of(sha256(photos["jpeg"].bytes));
    EXPECT_TRUE(fs::exists(root / ".photo-intake-previews" / id.substr(id.find('-') + 1, 2) / (id + ".thumb.jpg")));
}

TEST_F(Gallery, HostileFilesCostAPlaceholderAndAMetricNeverTheService)
{
    if (!vips)
        GTEST_SKIP() << "the vips command (libvips-tools) makes the fixtures";
    HttpReply svg = get(port, "/status/thumb?" + query("Bridge 12", "Cam 7", photos["svg"].name));
    const std::string placeholder = svg.body;
    // What the helper's run came to, as its negative entry says.
    struct Case {
        const char* what;
        std::vector<std::string> results;
    };
    for (const Case& c : std::vector<Case>{{"bomb", {"refused"}},
                                           {"truncated", {"failed"}},
                                           {"broken heic", {"failed"}},
                                           {"svg", {"refused"}},
                                           {"html", {"refused"}},
                                           // Out of address space: an allocation fails, or it is killed.
                                           {"limits", {"failed", "crashed"}}}) {
        // A fixture that could not be made has nothing to show, so its case is left out.
        if (photos[c.what].bytes.empty())
            continue;
        for (const char* route : {"/status/thumb?", "/status/preview?"}) {
            HttpReply r = get(port, route + query("Bridge 12", "Cam 7", photos[c.what].name));
            EXPECT_EQ(r.status, 200) << c.what;
            EXPECT_EQ(r.body, placeholder) << c.what << " " << route;
            // A browser must not keep the placeholder, or it would go on showing it after a real
            // picture became available.
            EXPECT_EQ(r.headers["cache-control"], "no-store") << c.what;
        }
        // The negative entry: asked again, the helper is not run again.
        std::string id = std::to_string(photos[c.what].bytes.size()) + "-" + hex_of(sha256(photos[c.what].bytes));
        fs::path entry = root / ".photo-intake-previews" / id.substr(id.find('-') + 1, 2) / (id + ".failed");
        // An ASSERT, because the entry is read next and its text decides the rest of the case.
        ASSERT_TRUE(fs::exists(entry)) << c.what;
        std::string said = read_file(entry);
        // The entry starts with the result, and a colon separates it from the details. Only the
        // word before the colon is compared.
        std::string result = said.substr(0, said.find(':'));
        EXPECT_NE(std::find(c.results.begin(), c.results.end(), result), c.results.end()) << c.what << ": " << said;
    }
    // The refused ones are the bomb, the SVG and the HTML page. The failed ones are the truncated
    // JPEG and the broken HEIC, and the made ones are the JPEG, HEIC and PNG. The checks use "at
    // least" because the memory-hungry file may add to the failures.
    EXPECT_GE(metric(port, "photo_intake_previews_total{result=\"refused\"}"), 3);
    EXPECT_GE(metric(port, "photo_intake_previews_total{result=\"failed\"}"), 2);
    EXPECT_GE(metric(port, "photo_intake_previews_total{result=\"made\"}"), 3);
    // After all of the above the service itself still has to answer.
    EXPECT_EQ(get(port, "/health").status, 200);
}

TEST_F(Gallery, OriginalsAreDownloadsOnly)
{
    if (!vips)
        GTEST_SKIP() << "the vips command (libvips-tools) makes the fixtures";
    // HTML and SVG are the types a browser would run if it showed them. The JPEG is there to show
    // that a harmless type gets no exception.
    for (const char* what : {"html", "svg", "jpeg"}) {
        HttpReply r = get(port, "/status/original?" + query("Bridge 12", "Cam 7", photos[what].name));
        ASSERT_EQ(r.status, 200) << what;
        // The original comes back byte for byte, script included; the protection lies in the
        // headers checked below and not in changing the file.
        EXPECT_EQ(r.body, photos[what].bytes) << what;
        EXPECT_EQ(r.headers["content-type"], "application/octet-stream") << what;
        EXPECT_EQ(r.headers["content-disposition"], "attachment; filename=\"" + photos[what].name + "\"") << what;
        EXPECT_EQ(r.headers["x-content-type-options"], "nosniff") << what;
        EXPECT_NE(r.headers["content-security-policy"].find("sandbox"), std::string::npos) << what;
    }
}

TEST_F(Gallery, PathsOutsideTheDayAreRefused)
{
    // A link in a day folder is never followed.
    fs::path day = root / "Bridge 12" / (run_command("date +%F").substr(0, 10) + "_Cam 7");
    fs::create_directories(day);
    // The link has the name of an ordinary photo and lies in the right folder, so its being a link
    // is the one thing that can get it refused.
    fs::create_symlink("/etc/passwd", day / "photo_1.jpg");
    fs::create_directories(root / ".photo-intake-index" / ("x_Cam 7"));
    write_file(root / "Other" / "photo_2.jpg", "x");
    struct Case {
        std::string project, device, name;
    };
    // The cases climb out through the name, the device and the project in turn, then try an
    // absolute project, a file that is no photo, the service's own cache folder and an empty
    // device. The first case is the link made above.
    for (const Case& c : std::vector<Case>{{"Bridge 12", "Cam 7", "photo_1.jpg"},
                                           {"Bridge 12", "Cam 7", "../../Other/photo_2.jpg"},
                                           {"Bridge 12", "../Other", "photo_2.jpg"},
                                           {"../Bridge 12", "Cam 7", "photo_1.jpg"},
                                           {"Bridge 12/..", "Cam 7", "photo_2.jpg"},
                                           {"/etc", "Cam 7", "passwd"},
                                           {"Bridge 12", "Cam 7", "users.json"},
                                           {".photo-intake-previews", "Cam 7", "photo_1.jpg"},
                                           {"Bridge 12", "", "photo_1.jpg"}}) {
        for (const char* route : {"/status/thumb?", "/status/original?"}) {
            HttpReply r = get(port, route + query(c.project, c.device, c.name));
            EXPECT_EQ(r.status, 404) << route << c.project << " | " << c.device << " | " << c.name;
            // The password file has a line starting with "root:", so this text in an answer would
            // mean that the link had been followed.
            EXPECT_EQ(r.body.find("root:"), std::string::npos);
        }
    }
    // A date that cannot be read is a bad request, while a well-formed request for a project that
    // climbs is answered as not found. In "Bridge%2012" the escape is %20, and 12 belongs to the
    // name.
    EXPECT_EQ(get(port, "/status/day?project=Bridge%2012&date=yesterday").status, 400);
    EXPECT_EQ(get(port, "/status/day?project=..&date=2026-01-01").status, 404);
}

// Starts the helper directly, with a pipe as its input that stays open and empty. It then waits
// for a photo, which leaves time to read its state from /proc. No vips command is needed here.
TEST_F(Gallery, TheHelperRunsUnderSeccompAndItsLimits)
{
    fs::path helper = base / "app" / "photo-intake-thumb";
    ASSERT_TRUE(fs::exists(helper));
    // The write end is held by the test until the checks are done. The child closes its own copy,
    // since otherwise the helper would keep its input open itself and never see the end of it.
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        // The outputs 1, 2 and 3 go nowhere. The pipe is copied to 0 before this, so it does not
        // matter if one of its own numbers is overwritten here.
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::dup2(null, 3);
        ::close(in[1]);
        ::execl(helper.c_str(), helper.c_str(), static_cast<char*>(nullptr));
        // Reached only when the program could not be started. _exit leaves the test process's
        // buffers and exit handlers alone, and 127 differs from the status 2 expected at the end.
        _exit(127);
    }
    ::close(in[0]);
    // Before the photo's first byte the filter is on. The helper starts at a
    // low priority (libvips' start-up first): on a busy machine that takes
    // seconds.
    std::string status;
    EXPECT_TRUE(eventually([&] {
        // The state is read afresh at each try. In this file a Seccomp value of 2 means that a
        // filter is in force.
        status = read_file("/proc/" + std::to_string(pid) + "/status");
        return status.find("Seccomp:\t2") != std::string::npos;
    }, std::chrono::seconds(60))) << status;
    // Read while the helper still waits for input; once it had ended and been collected, the entry
    // in /proc would be gone.
    std::string limits = read_file("/proc/" + std::to_string(pid) + "/limits");
    auto line = [&](const std::string& name) {
        std::size_t at = limits.find(name);
        return at == std::string::npos ? "" : limits.substr(at, limits.find('\n', at) - at);
    };
    // The blanks around the number keep a longer one from matching, so " 20 " is not found in 120.
    // The limits are 1 GiB of address space, 20 seconds of processor time and 16 MiB for a written
    // file.
    EXPECT_NE(line("Max address space").find(" 1073741824 "), std::string::npos) << limits;
    EXPECT_NE(line("Max cpu time").find(" 20 "), std::string::npos) << limits;
    EXPECT_NE(line("Max file size").find(" 16777216 "), std::string::npos) << limits;
    ::close(in[1]);
    // The write end has to be closed before this wait. Without the end of input the helper would
    // not finish, and the test would hang here.
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    EXPECT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 2);  // nothing came: not an image
}

TEST_F(Gallery, ASecondInstanceOnTheStoreSharesTheCache)
{
    if (!vips)
        GTEST_SKIP() << "the vips command (libvips-tools) makes the fixtures";
    // Asked of the first instance, so that the thumbnail is in the shared cache before the second
    // one starts.
    HttpReply first = get(port, "/status/thumb?" + query("Bridge 12", "Cam 7", photos["png"].name));
    ASSERT_EQ(first.status, 200);
    int other_port = free_port();
    // Both instances get the same upload root and differ in port and application folder. The raw
    // strings end and begin with a quote that belongs to the JSON, so the path stands between
    // quotes.
    std::string config = R"({"status_page": true, "previews": true, "upload_root": ")" + root.string() +
                         R"(", "listen": "127.0.0.1", "port": )" + std::to_string(other_port) + "}";
    Service other = start_service(base / "app2", config.c_str(), base, other_port);
    ASSERT_TRUE(other.wait_ready()) << other.err();
    HttpReply second = get(other_port, "/status/thumb?" + query("Bridge 12", "Cam 7", photos["png"].name));
    EXPECT_EQ(second.body, first.body);
    // Equal bytes alone could also come from making the picture a second time. The counter at 0
    // shows that the second instance took it from the cache.
    EXPECT_EQ(metric(other_port, "photo_intake_previews_total{result=\"made\"}"), 0);
    EXPECT_EQ(other.stop(SIGTERM), 0);
}

}  // namespace

// Viewer keys guard every operator route with HTTP Basic (the viewer's name
// and key), re-read when the file changes; device routes are untouched.
TEST(ViewerKeysService, GuardEveryOperatorRoute)
{
    fs::path base = fresh_folder("viewer-keys");
    fs::create_directories(base / "store");
    // The file holds the SHA-256 of the key and not the key itself; the requests below send the
    // plain key.
    write_file(base / "viewers.json",
               R"({"viewers": [{"name": "ana", "key_sha256": ")" + hex_of(sha256("open-sesame")) + R"("}]})");
    int port = free_port();
    std::string config = R"({"status_page": true, "previews": true, "viewer_keys": ")" + (base / "viewers.json").string() +
                         R"(", "upload_root": ")" + (base / "store").string() + R"(", "listen": "127.0.0.1", "port": )" +
                         std::to_string(port) + "}";
    Service s = start_service(base / "app", config.c_str(), base, port);
    ASSERT_TRUE(s.wait_ready()) << s.err();
    // The text after the JPEG's first two bytes is a marker: refused answers are searched for it
    // to see that no content gets out.
    HttpReply up = send_request(port, multipart_request({{"project", "P"}, {"device_id", "cam"},
                                                         {"file", "\xFF\xD8secret-bytes", "a.jpg"}}));
    ASSERT_EQ(up.status, 200);
    std::string name = stored_name(up.body);
    // Encodes name:key as Base64, three bytes into four characters. "ana" is 616E61 in hex, which
    // splits into 24, 22, 57 and 33 and gives YW5h. When bytes are missing in the last group, =
    // takes the place of the characters they would have filled.
    auto basic = [](const std::string& credentials) {
        static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        for (std::size_t i = 0; i < credentials.size(); i += 3) {
            // The casts keep bytes above 127 from turning negative and spilling into the other
            // bits of the group.
            unsigned v = static_cast<unsigned char>(credentials[i]) << 16;
            if (i + 1 < credentials.size()) v |= static_cast<unsigned char>(credentials[i + 1]) << 8;
            if (i + 2 < credentials.size()) v |= static_cast<unsigned char>(credentials[i + 2]);
            out += table[v >> 18];
            out += table[v >> 12 & 63];
            out += i + 1 < credentials.size() ? table[v >> 6 & 63] : '=';
            out += i + 2 < credentials.size() ? table[v & 63] : '=';
        }
        return "Basic " + out;
    };
    std::string q = query("P", "cam", name);
    for (std::string path : std::vector<std::string>{"/status", "/status.json", "/status/day?" + q.substr(0, q.find("&device")),
                             "/status/thumb?" + q, "/status/preview?" + q, "/status/original?" + q}) {
        // The attempts are no credentials at all, a wrong key, a valid key under another name, and
        // the right key with the wrong scheme. The name and the key have to match together.
        for (std::string wrong : std::vector<std::string>{"", basic("ana:wrong"), basic("bob:open-sesame"), "Bearer open-sesame"}) {
            HttpReply r = get_with(port, path, wrong);
            EXPECT_EQ(r.status, 401) << path << " " << wrong;
            // A 401 has to name the scheme, as this is what makes a browser ask for a name and
            // key.
            EXPECT_NE(r.headers["www-authenticate"].find("Basic"), std::string::npos);
            EXPECT_EQ(r.body.find("secret-bytes"), std::string::npos);
            // Even the photo's name must not show in a refusal.
            EXPECT_EQ(r.body.find(name), std::string::npos);
        }
        // The same path with the right credentials, which shows that the refusals came from the
        // key check and not from a wrong address.
        EXPECT_EQ(get_with(port, path, basic("ana:open-sesame")).status, 200) << path;
    }
    EXPECT_EQ(get(port, "/health").status, 200);
    // A new viewer, without a restart.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Replaces the whole list: bob comes in and ana drops out. The pause before it sets this write
    // apart in time from the first one.
    write_file(base / "viewers.json",
               R"({"viewers": [{"name": "bob", "key_sha256": ")" + hex_of(sha256("other")) + R"("}]})");
    // There is no waiting here, so the first request after the change already has to see the new
    // list.
    EXPECT_EQ(get_with(port, "/status", basic("bob:other")).status, 200);
    // A key taken out of the file stops working as promptly as a new one starts.
    EXPECT_EQ(get_with(port, "/status", basic("ana:open-sesame")).status, 401);
    EXPECT_EQ(s.stop(SIGTERM), 0);
    fs::remove_all(base);
}

// Previews are part of the status page; without viewer keys the start-up
// line says so.
TEST(ViewerKeysService, PreviewsNeedTheStatusPageAndSayWhenUnguarded)
{
    fs::path base = fresh_folder("previews-config");
    fs::create_directories(base / "store");
    int port = free_port();
    std::string root = (base / "store").string();
    std::string alone = R"({"previews": true, "upload_root": ")" + root + R"(", "listen": "127.0.0.1", "port": )" +
                        std::to_string(port) + "}";
    Service refused = start_service(base / "app", alone.c_str(), base, port);
    // A configuration that contradicts itself ends the program with status 2 before it serves
    // anything, and the message names both settings.
    EXPECT_EQ(refused.wait_exit(), 2);
    EXPECT_NE(refused.err().find("\"previews\" needs \"status_page\""), std::string::npos) << refused.err();
    std::string open = R"({"previews": true, "status_page": true, "upload_root": ")" + root +
                       R"(", "listen": "127.0.0.1", "port": )" + std::to_string(port) + "}";
    // The first process has ended by now, so its folder and port can be used again.
    Service s = start_service(base / "app", open.c_str(), base, port);
    ASSERT_TRUE(s.wait_ready()) << s.err();
    // The start-up line may follow the first answer by a moment.
    EXPECT_TRUE(eventually([&] { return s.err().find("previews (without viewer keys)") != std::string::npos; }))
        << s.err();
    EXPECT_EQ(s.stop(SIGTERM), 0);
    fs::remove_all(base);
}
