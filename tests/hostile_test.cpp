// Broken and unusual request bodies against the real executable.
#include "http_client.h"
#include "service_suite.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono;

namespace {

const std::string B = "XyZb0undary";

class Hostile : public ServiceSuite<Hostile> {
public:
    static constexpr const char* tag = "hostile";

protected:

    // Everything left in the store, folders aside.
    static std::vector<std::string> leftovers() { return files_below(root); }
    static void clear_store()
    {
        for (auto& e : fs::directory_iterator(root))
            fs::remove_all(e.path());
    }
};

std::string head(const std::string& content_type, std::size_t length, const std::string& extra = "")
{
    return "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: " + content_type +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra + "\r\n";
}

std::string fields_then_file(const std::string& content, const std::string& boundary = B)
{
    return multipart_body({{"project", "P"}, {"device_id", "h1"}, {"file", content, "a.jpg"}}, boundary);
}

std::string blob(std::size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (auto& c : s) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return s;
}

TEST_F(Hostile, MalformedRequestsStoreNothing)
{
    const std::string good = fields_then_file("photo bytes");
    const std::string mp = "multipart/form-data; boundary=" + B;
    std::string many_parts;
    for (int i = 0; i < 10000; ++i)
        many_parts += "--" + B + "\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"\r\n\r\nx\r\n";
    many_parts += "--" + B + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.jpg\"\r\n\r\nzz\r\n";
    // (no project or device: however it is parsed, nothing may be stored)
    many_parts += "--" + B + "--\r\n";
    const std::string long_header = "--" + B + "\r\nContent-Disposition: form-data; name=\"project\"\r\nX-Pad: " +
                                    std::string(9000, 'p') + "\r\n\r\nP\r\n" + good.substr(0);

    struct Case {
        const char* what;
        std::string request;
        bool close_early = false;  // send, then close without waiting for the full body
    };
    const Case cases[] = {
        {"no boundary", head("multipart/form-data", good.size()) + good},
        {"wrong boundary", head("multipart/form-data; boundary=nope", good.size()) + good},
        {"truncated body", head(mp, good.size()) + good.substr(0, good.size() - 20), true},
        {"part header over 8 KB", head(mp, long_header.size()) + long_header},
        {"10,000 tiny parts", head(mp, many_parts.size()) + many_parts},
        {"Content-Length larger than the body", head(mp, good.size() + 5000) + good, true},
        {"lines without CR", [&] {
             std::string lf = std::regex_replace(good, std::regex("\r\n"), "\n");
             return "POST /upload HTTP/1.1\nHost: x\nConnection: close\nContent-Type: " + mp + "\nContent-Length: " +
                    std::to_string(lf.size()) + "\n\n" + lf;
         }()},
        {"random bytes as the body", head(mp, 100000) + blob(100000, 5)},
        {"random bytes as the request", blob(20000, 6), true},
        {"boundary but no parts", head(mp, B.size() + 6) + "--" + B + "--\r\n"},
        {"closing boundary missing", head(mp, good.size() - 17) + good.substr(0, good.size() - 17)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clear_store();
        HttpReply r = send_request(port, c.request, {}, microseconds(0), c.close_early ? milliseconds(300) : seconds(20));
        EXPECT_TRUE(r.status == 0 || (r.status >= 400 && r.status < 500)) << r.status << " " << r.body;
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
        EXPECT_EQ(get(port, "/health").status, 200);
    }
    std::this_thread::sleep_for(milliseconds(200));  // cut-off requests end on the server's side too
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

double seconds_for(const std::function<void()>& f)
{
    auto t0 = steady_clock::now();
    f();
    return duration<double>(steady_clock::now() - t0).count();
}

TEST_F(Hostile, UnusualButValidRequestsStoreExactBytes)
{
    const std::string mp = "multipart/form-data; boundary=" + B;
    const std::string small = blob(3000, 1);
    const std::string nearly_boundaries = [] {
        std::string s;
        const std::string almost = "\r\n--" + B.substr(0, B.size() - 1);
        while (s.size() < 20 * 1024 * 1024)
            s += almost;
        return s;
    }();
    const std::string plain_20mb = blob(nearly_boundaries.size(), 2);

    auto chunked = [&](const std::string& body) {
        std::string out = "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: " + mp +
                          "\r\nTransfer-Encoding: chunked\r\n\r\n";
        for (std::size_t i = 0; i < body.size(); i += 777) {
            std::string piece = body.substr(i, 777);
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            out += size + piece + "\r\n";
        }
        return out + "0\r\n\r\n";
    };
    std::string preamble = std::string(1024 * 1024, 'q') + "\r\n" + fields_then_file(small);

    struct Case {
        const char* what;
        std::string request;
        const std::string* content;
        std::vector<std::size_t> pieces;
    };
    std::string one_byte = multipart_request({{"project", "P"}, {"device_id", "h1"}, {"file", small.substr(0, 300), "a.jpg"}});
    std::string one_byte_content = small.substr(0, 300);
    // libmicrohttpd accepts a bare LF ending request header lines, as HTTP/1.1
    // allows; the multipart body itself must use CR LF.
    std::string lf_head = "POST /upload HTTP/1.1\nHost: x\nConnection: close\nContent-Type: " + mp +
                          "\nContent-Length: " + std::to_string(fields_then_file(small).size()) + "\n\n" +
                          fields_then_file(small);
    const Case cases[] = {
        {"request header lines ending in LF alone", lf_head, &small, {}},
        {"chunked request body", chunked(fields_then_file(small)), &small, {}},
        {"1 MB of preamble", head(mp, preamble.size()) + preamble, &small, {}},
        {"boundary less its last character through 20 MB",
         head(mp, fields_then_file(nearly_boundaries).size()) + fields_then_file(nearly_boundaries), &nearly_boundaries, {}},
        {"one byte per send", one_byte, &one_byte_content, std::vector<std::size_t>(one_byte.size(), 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HttpReply r;
        double took = seconds_for([&] { r = send_request(port, c.request, c.pieces, microseconds(0), seconds(120)); });
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(read_file(json::parse(r.body)["saved_as"].get<std::string>()), *c.content);
        std::printf("[ timing   ] %-48s %.3f s\n", c.what, took);
    }
    // The slow-parse case next to a plain upload of the same size.
    HttpReply plain;
    const std::string plain_request = head(mp, fields_then_file(plain_20mb).size()) + fields_then_file(plain_20mb);
    double took = seconds_for([&] { plain = send_request(port, plain_request, {}, microseconds(0), seconds(120)); });
    ASSERT_EQ(plain.status, 200);
    std::printf("[ timing   ] %-48s %.3f s\n", "plain 20 MB upload", took);
}

}  // namespace
