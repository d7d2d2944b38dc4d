// Broken and unusual request bodies against the real executable.
#include "http_client.h"
#include "refusal.h"
#include "service_suite.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono;

namespace {

// Shared by the form bodies and the Content-Type headers, which must agree on it. At 11
// characters, its closing line "--" + B + "--\r\n" is 11 + 6 = 17 bytes; the + 6 and - 17 sums
// below rest on that.
const std::string B = "XyZb0undary";

// The tests here share one store root and port, so a test that expects an empty store calls
// clear_store() before each request, and otherwise finds its upload through the saved_as path in
// the reply.
class Hostile : public ServiceSuite<Hostile> {
public:
    static constexpr const char* tag = "hostile";
    // Short enough for SlowHeadIsCutButASlowBodyIsNot to see the deadline pass; the other tests of
    // this fixture run under it too.
    static constexpr const char* extra_keys = R"({"header_timeout_seconds": 2})";

protected:

    // Everything left in the store, folders aside.
    static std::vector<std::string> leftovers() { return files_below(root); }
    static void clear_store()
    {
        // Removes what is inside the root but keeps the root itself, since the service is still
        // running on it.
        for (auto& e : fs::directory_iterator(root))
            fs::remove_all(e.path());
    }
};

// The length is the caller's to state and is not checked against any body, so a case can announce
// more bytes than it sends. Each line in extra must bring its own CRLF, as the blank line that
// ends the head follows directly.
std::string head(const std::string& content_type, std::size_t length, const std::string& extra = "")
{
    return "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: " + content_type +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra + "\r\n";
}

// Project and device come before the file, so a body cut near its end has already delivered both
// fields and the photo's bytes.
std::string fields_then_file(const std::string& content, const std::string& boundary = B)
{
    return multipart_body({{"project", "P"}, {"device_id", "h1"}, {"file", content, "a.jpg"}}, boundary);
}

// Repeatable noise: the same n and seed give the same bytes, so a test can compare what was stored
// without keeping a sample file. The unsigned arithmetic wraps by definition.
std::string blob(std::size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (auto& c : s) {
        seed = seed * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // cycles. From seed 0 the first state is 1013904223, or 0x3C6EF35F, which gives the byte
        // 0x3C.
        c = static_cast<char>(seed >> 24);
    }
    return s;
}

// Each case starts from an empty store, sends one bad request, and then checks the status, the
// error text if one is named, that no file remains, and that /health still answers.
TEST_F(Hostile, MalformedRequestsStoreNothing)
{
    const std::string good = fields_then_file("photo bytes");
    const std::string mp = "multipart/form-data; boundary=" + B;
    std::string many_parts;
    // The names f0 to f9999 come to 48,890 characters, far below the limit of about 1 MiB on a
    // form's text, so the expected answer is the missing field and not an oversized form.
    for (int i = 0; i < 10000; ++i)
        many_parts += "--" + B + "\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"\r\n\r\nx\r\n";
    many_parts += "--" + B + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.jpg\"\r\n\r\nzz\r\n";
    // (no project or device: however it is parsed, nothing may be stored)
    many_parts += "--" + B + "--\r\n";
    // The 9000 characters of padding alone pass 8 KB (8192 bytes). A complete good form follows,
    // so nothing but this one part's headers gives cause to refuse.
    const std::string long_header = "--" + B + "\r\nContent-Disposition: form-data; name=\"project\"\r\nX-Pad: " +
                                    std::string(9000, 'p') + "\r\n\r\nP\r\n" + good.substr(0);

    const char* malformed = "malformed form body";
    struct Case {
        const char* what;
        std::string request;
        int status;                   // 0: the client leaves before any answer can come
        const char* error = nullptr;  // the JSON error, where the answer is ours
    };
    // Two cases look alike but differ in framing. "truncated body" still announces the full
    // length, so the server waits for 20 more bytes and no answer is due. "closing boundary
    // missing" drops the 17-byte last line and announces the shorter length, so the body arrives
    // whole and is refused as a form.
    const Case cases[] = {
        {"no boundary", head("multipart/form-data", good.size()) + good, 400,
         "multipart Content-Type has no boundary parameter"},
        {"wrong boundary", head("multipart/form-data; boundary=nope", good.size()) + good, 400, malformed},
        {"truncated body", head(mp, good.size()) + good.substr(0, good.size() - 20), 0},
        {"part header over 8 KB", head(mp, long_header.size()) + long_header, 400, refusal_text(Refusal::part_headers_too_large)},
        {"10,000 tiny parts", head(mp, many_parts.size()) + many_parts, 400, refusal_text(Refusal::missing_field)},
        {"Content-Length larger than the body", head(mp, good.size() + 5000) + good, 0},
        {"lines without CR", [&] {
             // The length is taken after the replacement, so it matches the shortened body and the
             // missing CRs are the only thing wrong.
             std::string lf = std::regex_replace(good, std::regex("\r\n"), "\n");
             return "POST /upload HTTP/1.1\nHost: x\nConnection: close\nContent-Type: " + mp + "\nContent-Length: " +
                    std::to_string(lf.size()) + "\n\n" + lf;
         }(), 400, refusal_text(Refusal::malformed_header)},
        {"random bytes as the body", head(mp, 100000) + blob(100000, 5), 400, malformed},
        {"random bytes as the request (not HTTP: closed)", blob(20000, 6), 0},
        {"boundary but no parts", head(mp, B.size() + 6) + "--" + B + "--\r\n", 400, refusal_text(Refusal::missing_field)},
        {"closing boundary missing", head(mp, good.size() - 17) + good.substr(0, good.size() - 17), 400, malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clear_store();
        // Where no answer is expected the client gives up after 300 ms, which is what cuts the
        // request off; the other cases get 20 s to be answered.
        HttpReply r = send_request(port, c.request, {}, microseconds(0), c.status == 0 ? milliseconds(300) : seconds(20));
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.error) {
            // An answer without an "error" key yields an empty string here and so fails the
            // comparison.
            EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", ""), c.error) << r.body;
        }
        // Comparing with an empty list, rather than asking for empty(), makes a failure print the
        // paths that were left.
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
        EXPECT_EQ(get(port, "/health").status, 200);
    }
    // Cut-off requests end on the server's side too.
    EXPECT_TRUE(eventually([&] { return leftovers().empty(); })) << leftovers().size();
}

// Names and file names are kept and printed like values, so they count
// toward the same limits: a request holds at most about 1 MiB of text.
TEST_F(Hostile, NamesCountTowardTheFormLimits)
{
    const std::string mp = "multipart/form-data; boundary=" + B;
    // The + 6 is the four dashes and the CRLF around B in the closing line, so the announced
    // length is exact.
    auto multipart = [&](const std::string& parts) { return head(mp, parts.size() + B.size() + 6) + parts + "--" + B + "--\r\n"; };
    // An empty filename leaves the parameter out altogether, which makes the part a plain field
    // instead of a file.
    auto part = [&](const std::string& name, const std::string& value, const std::string& filename = "") {
        std::string disposition = "Content-Disposition: form-data; name=\"" + name + "\"";
        if (!filename.empty())
            disposition += "; filename=\"" + filename + "\"";
        return "--" + B + "\r\n" + disposition + "\r\n\r\n" + value + "\r\n";
    };
    auto urlencoded = [&](const std::string& body) {
        return head("application/x-www-form-urlencoded", body.size()) + body;
    };
    std::string many_named_parts, many_file_names, many_url_names;
    // Each name is 501 to 504 characters, under the 1 KiB limit for one name, but 2500 of them
    // make 1,258,890, over 1 MiB (1,048,576). Only the sum can be what refuses them.
    for (int i = 0; i < 2500; ++i) {
        std::string name = std::to_string(i) + std::string(500, 'n');
        many_named_parts += part(name, "");
        many_file_names += part("f" + std::to_string(i), "", name + ".jpg");
        many_url_names += name + "=&";
    }
    // A complete, acceptable upload. Added to the multipart cases, it rules out a missing field as
    // the reason for the 400.
    const std::string ok = part("project", "P") + part("device_id", "h1") + part("file", "x", "a.jpg");
    struct Case {
        const char* what;
        std::string request;
    };
    const Case cases[] = {
        {"a part name over 1 KiB", multipart(part(std::string(1025, 'n'), "v") + ok)},
        {"a file name over 1 KiB", multipart(part("file", "x", std::string(1025, 'f') + ".jpg") + ok)},
        {"an urlencoded name over 1 KiB", urlencoded(std::string(1025, 'n') + "=v&project=P&device_id=h1")},
        {"1.2 MB of part names", multipart(many_named_parts + ok)},
        {"1.2 MB of file names", multipart(many_file_names + ok)},
        {"1.2 MB of urlencoded names", urlencoded(many_url_names + "project=P&device_id=h1")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clear_store();
        // The service's output keeps growing from case to case, so only what this request added is
        // measured.
        std::size_t out_before = service.out().size();
        HttpReply r = send_request(port, c.request, {}, microseconds(0), seconds(20));
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", ""), refusal_text(Refusal::form_too_large));
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
        EXPECT_LT(service.out().size() - out_before, 4096u);  // no trace line carries the names
    }
    // Names just within the limits still work.
    HttpReply r = send_request(port, multipart(part(std::string(1024, 'n'), "v") + ok));
    // 1024 characters pass where 1025 were refused above, which pins the limit to the exact byte.
    EXPECT_EQ(r.status, 200) << r.body;
}

// Framing that a proxy in front could read otherwise (request smuggling):
// one 400, and the connection closed, so nothing after it is answered.
TEST_F(Hostile, AmbiguousFramingIsRefusedAndTheConnectionClosed)
{
    const std::string body = fields_then_file("smuggled");
    const std::string type = "Content-Type: multipart/form-data; boundary=" + B + "\r\n";
    // Sent right behind each bad request. A server that misjudged where the body ends, or kept the
    // connection, would answer this one as well, and the count of answers would be 2.
    const std::string hidden = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string chunked_body;
    {
        char size[32];
        // Chunk sizes are written in hexadecimal: a body of 300 bytes would start with "12c\r\n".
        // The whole body is one chunk, and the zero-sized chunk after it ends the message.
        std::snprintf(size, sizeof size, "%zx\r\n", body.size());
        chunked_body = size + body + "\r\n0\r\n\r\n";
    }
    struct Case {
        const char* what;
        std::string request;
        const char* error;
    };
    // A null error means that only the status, the single answer and the close are checked, not
    // the wording. The X-Note line is built with an explicit length of 13 because a plain C string
    // would end at the NUL and lose the very byte being tested.
    const Case cases[] = {
        {"two different Content-Lengths",
         "POST /upload HTTP/1.1\r\nHost: x\r\n" + type + "Content-Length: " + std::to_string(body.size()) +
             "\r\nContent-Length: 5\r\n\r\n" + body + hidden, refusal_text(Refusal::conflicting_lengths)},
        {"Content-Length and chunked",
         "POST /upload HTTP/1.1\r\nHost: x\r\n" + type + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunked_body + hidden, refusal_text(Refusal::length_with_transfer_encoding)},
        {"space before the colon",
         "POST /upload HTTP/1.1\r\nHost: x\r\n" + type + "Content-Length : " + std::to_string(body.size()) +
             "\r\n\r\n" + body + hidden, nullptr},
        {"NUL in a header value",
         "POST /upload HTTP/1.1\r\nHost: x\r\n" + type + std::string("X-Note: a\0b\r\n", 13) + "Content-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body + hidden, nullptr},
        {"no Host", "POST /upload HTTP/1.1\r\n" + type + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
             body + hidden, nullptr},
        {"header lines ending in a bare LF", "POST /upload HTTP/1.1\nHost: x\n" + type + "Content-Length: " +
             std::to_string(body.size()) + "\n\n" + body + hidden, refusal_text(Refusal::malformed_header)},
        {"two Hosts", "POST /upload HTTP/1.1\r\nHost: x\r\nHost: y\r\n" + type + "Content-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body + hidden, refusal_text(Refusal::several_hosts)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clear_store();
        RawExchange x = exchange_raw(port, c.request);
        EXPECT_TRUE(x.bytes.starts_with("HTTP/1.1 400 ")) << x.bytes.substr(0, 200);
        if (c.error) {
            EXPECT_NE(x.bytes.find(c.error), std::string::npos) << x.bytes;
        }
        std::size_t answers = 0;
        // Counts status lines; stepping at by one after each match keeps find from returning the
        // same one again.
        for (std::size_t at = 0; (at = x.bytes.find("HTTP/1.1 ", at)) != std::string::npos; ++at)
            ++answers;
        EXPECT_EQ(answers, 1u) << x.bytes;
        EXPECT_TRUE(x.closed);
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
    // HTTP/1.0 needs no Host.
    EXPECT_EQ(send_request(port, "GET /health HTTP/1.0\r\n\r\n").status, 200);
}

// A request head must be in within header_timeout_seconds (2 s here) however
// it trickles in; a slow body is fine, as phones on poor links need.
TEST_F(Hostile, SlowHeadIsCutButASlowBodyIsNot)
{
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    auto t0 = steady_clock::now();
    // 140 bytes without the blank line that ends a head. At 100 ms each they would take 14 s, so
    // without the deadline the loop runs out with cut still false.
    const std::string trickle = "POST /upload HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(100, 'a');
    bool cut = false;
    for (char c : trickle) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the test process.
        if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) {
            cut = true;
            break;
        }
        char byte;
        // A result of 0 means the server has closed its side. While the connection is open and
        // silent the call returns -1 at once, and the loop goes on.
        if (::recv(fd, &byte, 1, MSG_DONTWAIT) == 0) {
            cut = true;
            break;
        }
        std::this_thread::sleep_for(milliseconds(100));
    }
    double took = duration<double>(steady_clock::now() - t0).count();
    ::close(fd);
    EXPECT_TRUE(cut);
    // The lower bound shows that the 2 s deadline did the cutting and not an immediate refusal;
    // the upper one leaves room for a busy machine.
    EXPECT_GE(took, 1.5);
    EXPECT_LT(took, 6.0);

    const std::string content = blob(4000, 3);
    std::string request = multipart_request({{"project", "P"}, {"device_id", "slow"}, {"file", content, "a.jpg"}});
    // The + 4 takes in the CRLF pair that ends the head, so the first piece is the complete head
    // and the deadline for it is met at once.
    std::size_t head_size = request.find("\r\n\r\n") + 4;
    std::vector<std::size_t> pieces = {head_size};
    for (int i = 0; i < 40; ++i)
        pieces.push_back(100);  // the body over 4 s, twice the head deadline
    HttpReply r = send_request(port, request, pieces, milliseconds(100), seconds(20));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(read_file(json::parse(r.body)["saved_as"].get<std::string>()), content);
}

// The counterpart of the malformed cases: bodies that are rare but legal must be accepted, and the
// saved file must match byte for byte.
TEST_F(Hostile, UnusualButValidRequestsStoreExactBytes)
{
    const std::string mp = "multipart/form-data; boundary=" + B;
    const std::string small = blob(3000, 1);
    // Each repeat is 14 bytes, matching all but the last of the 15 in "\r\n--" + B. The parser is
    // led to the brink of a boundary about 1.5 million times and must give every held byte back to
    // the file.
    const std::string nearly_boundaries = [] {
        std::string s;
        const std::string almost = "\r\n--" + B.substr(0, B.size() - 1);
        while (s.size() < 20 * 1024 * 1024)
            s += almost;
        return s;
    }();

    auto chunked = [&](const std::string& body) { return chunked_request(body, 777); };
    // Text before the first boundary is legal in multipart and is not part of any field. The CRLF
    // after it is needed, as a boundary counts only at the start of a line.
    std::string preamble = std::string(1024 * 1024, 'q') + "\r\n" + fields_then_file(small);

    struct Case {
        const char* what;
        std::string request;
        // Points at a string declared above the table, which must outlive it; this spares another
        // copy of the 20 MB content.
        const std::string* content;
        std::vector<std::size_t> pieces;
    };
    // Only 300 bytes of content, because every byte of this request, head included, goes out in a
    // send of its own.
    std::string one_byte = multipart_request({{"project", "P"}, {"device_id", "h1"}, {"file", small.substr(0, 300), "a.jpg"}});
    std::string one_byte_content = small.substr(0, 300);
    const Case cases[] = {
        {"chunked request body", chunked(fields_then_file(small)), &small, {}},
        {"1 MB of preamble", head(mp, preamble.size()) + preamble, &small, {}},
        {"boundary less its last character through 20 MB",
         head(mp, fields_then_file(nearly_boundaries).size()) + fields_then_file(nearly_boundaries), &nearly_boundaries, {}},
        {"one byte per send", one_byte, &one_byte_content, std::vector<std::size_t>(one_byte.size(), 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HttpReply r = send_request(port, c.request, c.pieces, microseconds(0), seconds(120));
        // Stops the test here on a refusal, since the next line needs a saved_as in the answer.
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(read_file(json::parse(r.body)["saved_as"].get<std::string>()), *c.content);
    }
}

// A chunked body's next chunk is handed to the service in the same pass
// that suspended the connection for the last one; many at once, some of
// those passes meet a worker that is done already. Each upload is answered
// with its own bytes stored, and the service keeps serving.
TEST_F(Hostile, ChunkedBodiesFromManyAtOnceAreEachAnswered)
{
    constexpr int clients = 8;
    constexpr int uploads_each = 20;
    // Marks where this test's part of the error output begins, so that the search at the end
    // ignores what earlier tests caused.
    const std::size_t err_before = service.err().size();
    // One slot for each thread, so no lock is needed: a thread writes only its own, and the slots
    // are read after all threads have been joined.
    std::vector<std::string> failures(clients);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([c, &failures] {
            for (int i = 0; i < uploads_each && failures[c].empty(); ++i) {
                // The seed differs for every upload, as i stays below 100: client 3's upload 7
                // uses 307. Bytes mixed up between connections would therefore show as a wrong
                // file.
                const std::string photo = blob(200000 + 1000 * static_cast<std::size_t>(i), static_cast<unsigned>(c * 100 + i));
                std::string body = multipart_body({{"project", "P"}, {"device_id", "chunky" + std::to_string(c)},
                                                   {"file", photo, "a.jpg"}});
                // Alternates between two chunk sizes, so that chunk ends fall at different places
                // in the stream.
                HttpReply r = send_request(port, chunked_request(body, i % 2 ? 1000 : 4096), {}, microseconds(0), seconds(30));
                if (r.status != 200)
                    failures[c] = "upload " + std::to_string(i) + " heard " + std::to_string(r.status) + " " + r.body;
                else if (read_file(json::parse(r.body)["saved_as"].get<std::string>()) != photo)
                    failures[c] = "upload " + std::to_string(i) + " stored other bytes";
            }
        });
    for (auto& t : threads)
        t.join();
    for (const std::string& failure : failures)
        EXPECT_EQ(failure, "");
    EXPECT_EQ(get(port, "/health").status, 200) << service.err();
    // Nor a word from the library about a connection it could not go on with.
    EXPECT_EQ(service.err().find("libmicrohttpd", err_before), std::string::npos) << service.err();
}

// Connections that only open and wait, each closed by the destructor.
struct HeldConnections {
    std::vector<int> fds;
    ~HeldConnections()
    {
        for (int fd : fds)
            ::close(fd);
    }
};

// True only if a 200 starts to arrive on this connection within 2 s. A refused connection, closed
// or silent, gives false. The request does not ask for a close, so the same connection can be
// tried again later.
bool answers_health(int fd)
{
    const std::string request = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return false;
    char buffer[512];
    timeval wait{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return n > 0 && std::string_view(buffer, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 200");
}

TEST(Connections, ClientOverItsLimitIsRefused)
{
    StoreService s = start_with_store("per-client", false, R"({"max_connections_per_client": 3})");
    ASSERT_TRUE(s.service.wait_ready()) << s.service.err();
    // Three connections of one client are served once the start-up probes'
    // connections are gone on the server's side too. Until then one may be
    // refused (closed at once by the server): only that one is made again.
    // One that was served is kept, as closing it would leave the server one
    // more closed connection to notice, which the next try could meet.
    HeldConnections held;
    // -1 stands for "not connected", so the first round has nothing to close.
    held.fds.assign(3, -1);
    std::vector<bool> served(held.fds.size(), false);
    ASSERT_TRUE(eventually([&] {
        for (std::size_t i = 0; i < held.fds.size(); ++i) {
            if (served[i])
                continue;
            // The refused connection must be closed before its slot is reused, or its descriptor
            // would be lost.
            if (held.fds[i] >= 0)
                ::close(held.fds[i]);
            held.fds[i] = connect_loopback(s.port);
            served[i] = held.fds[i] >= 0 && answers_health(held.fds[i]);
        }
        return std::all_of(served.begin(), served.end(), [](bool b) { return b; });
    }, seconds(30)));
    int over = connect_loopback(s.port);
    // Failing to connect and connecting without being answered both count as refused.
    EXPECT_FALSE(over >= 0 && answers_health(over)) << "a fourth connection from one address was served";
    if (over >= 0)
        ::close(over);
    // Asked again after the fourth attempt, to show that refusing it did not cost the first three
    // their places.
    for (int fd : held.fds)
        EXPECT_TRUE(answers_health(fd));
    // The three connections are still open here, so this also shows that idle clients do not keep
    // the service from ending with status 0.
    EXPECT_EQ(s.service.stop(SIGTERM), 0);
    fs::remove_all(s.base);
}

// With every upload connection taken, others hear 503 with Retry-After
// rather than a reset, and /health still answers.
TEST(Connections, FullTableAnswers503AndKeepsHealthReachable)
{
    StoreService s = start_with_store("full-table", false, R"({"max_connections": 512})");
    ASSERT_TRUE(s.service.wait_ready()) << s.service.err();
    HeldConnections held;
    for (int i = 0; i < 512; ++i) {
        int fd = connect_loopback(s.port);
        ASSERT_GE(fd, 0);
        // Stored at once, so that the destructor closes the earlier ones if a later connect ends
        // the test.
        held.fds.push_back(fd);
    }
    std::this_thread::sleep_for(milliseconds(500));  // the server has taken them all
    HttpReply r = send_request(s.port, multipart_request({{"project", "P"}, {"device_id", "full"}, {"file", "x", "a.jpg"}}));
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.headers["retry-after"], "5");
    EXPECT_EQ(get(s.port, "/health").status, 200);
    // The upload that heard 503 must not have left a partial file.
    EXPECT_EQ(files_below(s.root), std::vector<std::string>{});

    for (int fd : held.fds)
        ::close(fd);
    // Emptied because the destructor would otherwise close the same numbers a second time, when
    // they may already belong to other connections.
    held.fds.clear();
    bool served = false;
    // The server needs a moment to notice 512 closed connections, so the upload is tried up to 50
    // times with 100 ms before each, about 5 s of waiting in all.
    for (int i = 0; i < 50 && !served; ++i) {
        std::this_thread::sleep_for(milliseconds(100));
        served = send_request(s.port, multipart_request({{"project", "P"}, {"device_id", "after"}, {"file", "x", "a.jpg"}}))
                     .status == 200;
    }
    EXPECT_TRUE(served);
    EXPECT_EQ(s.service.stop(SIGTERM), 0) << s.service.err();
    fs::remove_all(s.base);
}

}  // namespace
