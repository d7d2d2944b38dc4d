// The multipart parser alone over a 1 GiB in-memory body holding one file
// part, fed in network-sized pieces, against one memchr pass over the same
// bytes (a byte that does not occur, so memchr reads all of it). Then the
// worst content for the delimiter search: CR LF "--" and the boundary less
// its last character, over and over.
#include "form_parser.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

int main(int argc, char** argv)
{
    std::size_t size = (argc > 1 ? std::stoull(argv[1]) : 1024) << 20;
    std::size_t piece = argc > 2 ? std::stoull(argv[2]) : 64 * 1024;
    const std::string boundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.jpg\"\r\n\r\n";
    std::size_t head = body.size();
    body.resize(head + size);
    std::mt19937_64 random(1);
    for (std::size_t i = head; i + 8 <= body.size(); i += 8) {
        std::uint64_t v = random() | 0x0101010101010101ull;  // no zero byte anywhere
        std::memcpy(&body[i], &v, 8);
    }
    for (std::size_t i = head + size / 8 * 8; i < body.size(); ++i)
        body[i] = 'x';
    body += "\r\n--" + boundary + "--\r\n";

    using clock = std::chrono::steady_clock;
    auto seconds = [](clock::time_point a, clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };

    // Seconds to parse `text` in pieces, or -1 when the file part did not
    // come out as `expected` bytes.
    auto parse_seconds = [&](const std::string& text, std::size_t expected) {
        MultipartParser parser = multipart_parser(boundary);
        std::size_t content = 0;
        auto sink = [&](PartEvent event, const PartHead&, std::string_view data) {
            if (event == PartEvent::data)
                content += data.size();
            return true;
        };
        auto t0 = clock::now();
        for (std::size_t at = 0; at < text.size(); at += piece)
            multipart_feed(parser, std::string_view(text).substr(at, piece), sink);
        auto t1 = clock::now();
        if (content != expected || !multipart_complete(parser)) {
            std::fprintf(stderr, "parser lost bytes: %zu of %zu\n", content, expected);
            return -1.0;
        }
        return seconds(t0, t1);
    };

    double best_memchr = 1e9, best_parse = 1e9;
    for (int round = 0; round < 5; ++round) {
        auto t0 = clock::now();
        const void* hit = std::memchr(body.data(), 0, body.size());
        auto t1 = clock::now();
        if (hit)
            return 1;
        best_memchr = std::min(best_memchr, seconds(t0, t1));

        double took = parse_seconds(body, size);
        if (took < 0)
            return 1;
        best_parse = std::min(best_parse, took);
    }
    double mb = body.size() / 1e6;
    std::printf("parser: %.0f MB/s in %zu KiB pieces; memchr pass: %.0f MB/s; parser/memchr %.2f (best of 5, %zu MiB)\n",
                mb / best_parse, piece / 1024, mb / best_memchr, best_memchr / best_parse, size >> 20);

    const std::string almost = "\r\n--" + boundary.substr(0, boundary.size() - 1);
    std::string near = body.substr(0, head);
    while (near.size() < head + size / 8)
        near += almost;
    std::size_t near_content = near.size() - head;
    near += "\r\n--" + boundary + "--\r\n";
    double best_near = 1e9;
    for (int round = 0; round < 3; ++round) {
        double took = parse_seconds(near, near_content);
        if (took < 0)
            return 1;
        best_near = std::min(best_near, took);
    }
    std::printf("parser over near-delimiters: %.0f MB/s (%.2f of the random-content rate; best of 3, %zu MiB)\n",
                near.size() / 1e6 / best_near, best_parse / best_near * near.size() / body.size(), near.size() >> 20);
    return 0;
}
