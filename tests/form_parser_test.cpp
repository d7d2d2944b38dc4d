// The form parser: Content-Type, part headers, multipart framing and
// urlencoded bodies, each body fed whole and split in every way.
#include "form_parser.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// An absent error becomes the empty string, so callers can append or compare the result without a
// test of their own. A present one becomes the parser's message, which keeps expected texts in
// step with the wording.
std::string error_text(std::optional<Refusal> error)
{
    return error ? std::string(refusal_message(*error)) : "";
}

// The events of one body as text: <name|filename> at a part's start, its
// bytes, </> at its end, $ at the body's end; then !reason when the body is
// broken, or ~ when it stopped before its close delimiter.
std::string transcript(const std::string& boundary, const std::string& body, const std::vector<std::size_t>& pieces)
{
    // The parser carries its state from one feed to the next, so each transcript needs a parser of
    // its own.
    MultipartParser parser = multipart_parser(boundary);
    std::string out;
    auto sink = [&](PartEvent event, const PartHead& head, std::string_view data) {
        switch (event) {
        case PartEvent::start: out += "<" + head.name + (head.filename ? "|" + *head.filename : "") + ">"; break;
        // Adjacent data events run together here. Content handed over in ten views therefore reads
        // the same as in one, and that is what lets a split body be compared with the whole one.
        case PartEvent::data: out += data; break;
        case PartEvent::end: out += "</>"; break;
        case PartEvent::body_end: out += "$"; break;
        }
        return true;
    };
    std::size_t at = 0;
    // The loop is driven by the bytes consumed, not by the list. Once the pieces run out, the rest
    // of the body goes in one feed: {3} on a 10-byte body feeds 3 bytes and then 7, and {} feeds
    // all 10. An empty body is not fed at all.
    for (std::size_t i = 0; at < body.size(); ++i) {
        std::size_t n = i < pieces.size() ? pieces[i] : body.size() - at;
        // Lists may add up to more than the body, as the random ones do, so the last piece is
        // clipped to what is left.
        n = std::min(n, body.size() - at);
        // After a refusal the remaining pieces are dropped, and the limits below are not checked
        // for the feed that failed.
        if (!multipart_feed(parser, std::string_view(body).substr(at, n), sink))
            break;
        at += n;
        // Only a partial delimiter and a partial header block are ever held.
        EXPECT_LT(parser.held.size(), parser.delimiter.size());
        // The header bytes may pass their own limit by at most a delimiter and its padding,
        // whatever the size of the piece just fed.
        EXPECT_LE(parser.head_bytes.size(), MAX_PART_HEAD_BYTES + parser.delimiter.size() + MAX_PADDING_BYTES);
    }
    // Failure is looked at first, so a broken body gets its reason and not also the ~ of an
    // unfinished one. A parser that failed without an error would leave a bare "!".
    if (parser.state == MultipartParser::State::failed)
        out += "!" + error_text(parser.error);
    else if (!multipart_complete(parser))
        out += "~";
    return out;
}

// Builds one header line without its line end, so the caller can add further headers or the blank
// line. The name and file name go between the quotes as they are, with no escaping; cases that
// need an escaped quote write the line by hand. A null filename leaves the parameter out, while ""
// writes filename="".
std::string disposition(const std::string& name, const char* filename = nullptr)
{
    std::string s = "Content-Disposition: form-data; name=\"" + name + "\"";
    if (filename)
        s += std::string("; filename=\"") + filename + "\"";
    return s;
}

// One body and the transcript expected of it, which has to hold for the body fed whole and for
// each way of cutting it.
struct BodyCase {
    const char* what;
    std::string body;
    std::string events;
};

TEST(MultipartParser, BodiesGiveTheSameEventsHoweverTheyAreSplit)
{
    // The opening delimiter needs no line end before it. For later ones the CR LF written after
    // the content belongs to the delimiter, which is why "1\r\n--bnd" gives the content 1.
    const std::string d = "--bnd";
    const std::string end = d + "--\r\n";
    // The padding value alone is 8200 bytes, already more than 8 KiB (8192), so the block is too
    // large whatever the other header adds.
    const std::string big_head = d + "\r\n" + disposition("a") + "\r\nX-Pad: " + std::string(8200, 'p') + "\r\n\r\n1\r\n" + end;
    // In the near-match row the last content line is "--bnd \r" followed by CR LF and the close
    // delimiter. The first CR has no LF after it, so the line is no delimiter and that CR stays
    // content. In "cut after a delimiter" the transcript has no </>: after a bare "--bnd" the next
    // byte could still be an X, which would make it content, so the part cannot be ended yet.
    const BodyCase cases[] = {
        {"two fields", d + "\r\n" + disposition("a") + "\r\n\r\n1\r\n" + d + "\r\n" + disposition("b") + "\r\n\r\n22\r\n" + end,
         "<a>1</><b>22</>$"},
        {"file part with content type", d + "\r\n" + disposition("file", "p.jpg") + "\r\nContent-Type: image/jpeg\r\n\r\nJPEG\r\n" + end,
         "<file|p.jpg>JPEG</>$"},
        {".NET: unquoted names, RFC 2047 filename and filename*",
         d + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Disposition: form-data; name=project\r\n\r\nP\r\n" + d +
             "\r\nContent-Disposition: form-data; name=file; filename=\"=?utf-8?B?0YTQvtGC0L4uanBn?=\"; "
             "filename*=utf-8''%D1%84%D0%BE%D1%82%D0%BE.jpg\r\n\r\nX\r\n" + end,
         "<project>P</><file|\xD1\x84\xD0\xBE\xD1\x82\xD0\xBE.jpg>X</>$"},
        {"capital parameter names, no space after ;",
         d + "\r\ncontent-disposition: Form-Data;NAME=\"a\";FILENAME=\"x.png\"\r\n\r\n1\r\n" + end, "<a|x.png>1</>$"},
        {"filename* alone", d + "\r\nContent-Disposition: form-data; name=\"f\"; filename*=UTF-8''a%20b.png\r\n\r\n1\r\n" + end,
         "<f|a b.png>1</>$"},
        {"Windows path in a browser's file name", d + "\r\n" + disposition("f", "C:\\Users\\ana\\pic.png") + "\r\n\r\n1\r\n" + end,
         "<f|C:\\Users\\ana\\pic.png>1</>$"},
        {"escaped quote in a file name", d + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\\\"b.png\"\r\n\r\n1\r\n" + end,
         "<f|a\"b.png>1</>$"},
        {"folded header line", d + "\r\nContent-Disposition: form-data;\r\n\tname=\"a\"\r\n\r\n1\r\n" + end, "<a>1</>$"},
        {"empty header block", d + "\r\n\r\nxyz\r\n" + end, "<>xyz</>$"},
        {"empty file name", d + "\r\n" + disposition("file", "") + "\r\n\r\nx\r\n" + end, "<file|>x</>$"},
        {"preamble, also one with the boundary not at a line start",
         "ignored\r\nx--bnd\r\n--bn\r\n" + d + "\r\n" + disposition("a") + "\r\n\r\n1\r\n" + end, "<a>1</>$"},
        {"epilogue", d + "\r\n" + disposition("a") + "\r\n\r\n1\r\n" + end + "trailing junk\r\n--bnd\r\n", "<a>1</>$"},
        {"close delimiter without a line end", d + "\r\n" + disposition("a") + "\r\n\r\n1\r\n" + d + "--", "<a>1</>$"},
        {"transport padding after delimiters", d + " \t\r\n" + disposition("a") + "\r\n\r\n1\r\n" + d + "  \r\n" +
                                                   disposition("b") + "\r\n\r\n2\r\n" + end,
         "<a>1</><b>2</>$"},
        {"content that nearly matches the delimiter",
         d + "\r\n" + disposition("f", "a") + "\r\n\r\n\r\n--bn|\r\n--bndX|\r\n--bnd-x|\r\n--bnd \tY|\r\n--bnd \r\r\n" + end,
         "<f|a>\r\n--bn|\r\n--bndX|\r\n--bnd-x|\r\n--bnd \tY|\r\n--bnd \r</>$"},
        {"CR runs before a delimiter", d + "\r\n" + disposition("f", "a") + "\r\n\r\n\r\r\r\n\r\n\r\n" + end,
         "<f|a>\r\r\r\n\r\n</>$"},
        {"empty file part, then one of the same name", d + "\r\n" + disposition("file", "a.jpg") + "\r\n\r\n\r\n" + d + "\r\n" +
                                                           disposition("file", "a.jpg") + "\r\n\r\nsecond\r\n" + end,
         "<file|a.jpg></><file|a.jpg>second</>$"},
        {"cut in a part", d + "\r\n" + disposition("a") + "\r\n\r\n12", "<a>12~"},
        {"cut in the headers", d + "\r\n" + disposition("a"), "~"},
        {"cut after a delimiter", d + "\r\n" + disposition("a") + "\r\n\r\n1\r\n" + d, "<a>1~"},
        {"no delimiter at all", "just some bytes", "~"},
        {"LF line ends only", d + "\n" + disposition("a") + "\n\n1\n" + d + "--\n", "~"},
        {"part header over 8 KiB", big_head, "!" + error_text(Refusal::part_headers_too_large)},
    };
    // The fixed seed gives the same pieces in each run, so a failing round can be repeated.
    std::mt19937 random(42);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(transcript("bnd", c.body, {}), c.events);
        // Trying each cut feeds the whole body once per byte, a cost that grows with the square of
        // its length. The body with the oversized header is left to the whole and random feeds.
        if (c.body.size() < 2000) {
            // The cut runs from 1 to size - 1, so both pieces hold at least one byte. ASSERT ends
            // the test at the first bad cut instead of reporting hundreds of them.
            for (std::size_t cut = 1; cut < c.body.size(); ++cut)
                ASSERT_EQ(transcript("bnd", c.body, {cut}), c.events) << "split at " << cut;
            // The parentheses matter: they make a list of size() ones, where braces would make a
            // list of two numbers.
            EXPECT_EQ(transcript("bnd", c.body, std::vector<std::size_t>(c.body.size(), 1)), c.events) << "byte by byte";
        }
        for (int round = 0; round < 20; ++round) {
            std::vector<std::size_t> pieces;
            for (std::size_t total = 0; total < c.body.size();) {
                // The lengths are 1 to 16. Zero is kept out so that the total grows at each step
                // and the list stays short.
                pieces.push_back(1 + random() % 16);
                total += pieces.back();
            }
            ASSERT_EQ(transcript("bnd", c.body, pieces), c.events) << "random pieces, round " << round;
        }
    }
}

// The delimiter search tests many positions at once: a delimiter and CR LF
// pairs that begin no delimiter are found at every offset of a long piece.
TEST(MultipartParser, DelimiterFoundAtEveryOffset)
{
    // The head ends with the blank line, so the content starts right after it and its first bytes
    // move by exactly the offset.
    const std::string head = "--bnd\r\n" + disposition("f", "a") + "\r\n\r\n";
    for (std::size_t offset = 0; offset < 100; ++offset) {
        // The false starts get closer to "\r\n--bnd" as they go: a bare CR LF, one with a single
        // dash, then one that stops after "--bn". The tail varies with offset % 7: at 0 the
        // content ends in CR, so the real delimiter follows as "\r\r\n--bnd", and at 1 it ends in
        // CR LF.
        std::string content = std::string(offset, 'x') + "\r\n\r\n-\r\n--bn\r" + std::string(offset % 7, '\n');
        // The filler after the close delimiter shifts the delimiter's distance from the end of the
        // piece as well. It has to leave no trace in the events.
        std::string body = head + content + "\r\n--bnd--" + std::string(offset, 'e');
        ASSERT_EQ(transcript("bnd", body, {}), "<f|a>" + content + "</>$") << "offset " << offset;
    }
}

TEST(MultipartParser, ContentIsAViewIntoTheFedBytes)
{
    // The content holds no CR or LF, so nothing in it can look like the start of a delimiter and
    // break it into several views.
    const std::string content(100000, 'c');
    const std::string body = "--bnd\r\n" + disposition("file", "a.jpg") + "\r\n\r\n" + content + "\r\n--bnd--\r\n";
    MultipartParser parser = multipart_parser("bnd");
    std::size_t views = 0, bytes = 0;
    multipart_feed(parser, body, [&](PartEvent event, const PartHead&, std::string_view data) {
        if (event == PartEvent::data) {
            ++views;
            bytes += data.size();
            // A view outside the body's own memory would mean that the content had been copied
            // into a buffer on its way to the sink.
            EXPECT_TRUE(data.data() >= body.data() && data.data() + data.size() <= body.data() + body.size());
        }
        return true;
    });
    EXPECT_EQ(views, 1u);
    EXPECT_EQ(bytes, content.size());
    EXPECT_TRUE(multipart_complete(parser));
}

TEST(MultipartParser, SinkCanStopTheParser)
{
    const std::string body = "--bnd\r\n" + disposition("a") + "\r\n\r\n1\r\n--bnd\r\n" + disposition("b") + "\r\n\r\n2\r\n--bnd--";
    MultipartParser parser = multipart_parser("bnd");
    int starts = 0;
    // The && counts start events alone, and the sink says no just once: the first start makes
    // starts 1 and goes on, the second makes it 2 and stops.
    auto sink = [&](PartEvent event, const PartHead&, std::string_view) { return !(event == PartEvent::start && ++starts == 2); };
    EXPECT_FALSE(multipart_feed(parser, body, sink));
    EXPECT_EQ(parser.state, MultipartParser::State::failed);
    EXPECT_EQ(parser.error, std::nullopt);  // stopped by the sink, not broken
    // A stopped parser stays stopped. The count below is still 2, which shows that these bytes
    // brought no further part to the sink.
    EXPECT_FALSE(multipart_feed(parser, "more", sink));
    EXPECT_EQ(starts, 2);
    EXPECT_FALSE(multipart_complete(parser));
}

TEST(ContentType, BoundaryFromTheHeadersRealClientsSend)
{
    // The boundary is the one expected after unquoting. It is empty when the header is refused or
    // is not multipart.
    struct Case {
        const char* header;
        FormKind kind;
        const char* boundary;
        std::optional<Refusal> error;
    };
    // The table separates a form that is broken from a body that is no form. "multipart/form-data"
    // without a boundary keeps the kind multipart and carries an error, while "multipart/mixed;
    // boundary=abc" is of kind none, with neither an error nor a boundary.
    const Case cases[] = {
        {"multipart/form-data; boundary=XyZ", FormKind::multipart, "XyZ", std::nullopt},
        {"multipart/form-data;boundary=----WebKitFormBoundary7MA4", FormKind::multipart, "----WebKitFormBoundary7MA4", std::nullopt},
        {"multipart/form-data; boundary=\"d5b2-4c1e\"", FormKind::multipart, "d5b2-4c1e", std::nullopt},           // .NET
        {"multipart/form-data; boundary=abc; charset=UTF-8", FormKind::multipart, "abc", std::nullopt},             // httpmime
        {"multipart/form-data; charset=UTF-8; boundary=abc", FormKind::multipart, "abc", std::nullopt},
        {"Multipart/Form-Data; Boundary=abc", FormKind::multipart, "abc", std::nullopt},
        {"multipart/form-data; boundary=abc;", FormKind::multipart, "abc", std::nullopt},
        {"multipart/form-data ; boundary = abc ", FormKind::multipart, "abc", std::nullopt},
        {"multipart/form-data; boundary=\"boundary_.oOo._MzA+OTk=\"", FormKind::multipart, "boundary_.oOo._MzA+OTk=", std::nullopt},  // Qt
        {"multipart/form-data; boundary=\"a\\\"b\"", FormKind::multipart, "a\"b", std::nullopt},
        {"multipart/form-data", FormKind::multipart, "", Refusal::no_boundary},
        {"multipart/form-data; boundary=", FormKind::multipart, "", Refusal::bad_boundary},
        {"multipart/form-data; boundary=\"\"", FormKind::multipart, "", Refusal::bad_boundary},
        {"multipart/form-data; boundary=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", FormKind::multipart, "",
         Refusal::bad_boundary},
        {"application/x-www-form-urlencoded", FormKind::urlencoded, "", std::nullopt},
        {"Application/X-WWW-Form-URLEncoded; charset=UTF-8", FormKind::urlencoded, "", std::nullopt},
        {"application/octet-stream", FormKind::none, "", std::nullopt},
        {"multipart/mixed; boundary=abc", FormKind::none, "", std::nullopt},
        {"", FormKind::none, "", std::nullopt},
        {"garbage", FormKind::none, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        BodyType t = body_type(c.header);
        EXPECT_EQ(t.kind, c.kind);
        EXPECT_EQ(t.boundary, c.boundary);
        EXPECT_EQ(t.error, c.error);
    }
}

TEST(PartHead, DispositionParameters)
{
    struct Case {
        const char* block;
        const char* name;
        const char* filename;  // nullptr: no file name
    };
    // Several rows fix which value wins. Of two name parameters the first is kept. filename* beats
    // filename, unless its charset is one the parser does not convert: the KOI8-R row falls back
    // to kept.jpg. ISO-8859-1 is converted, so %E9 comes out as the two UTF-8 bytes C3 A9.
    const Case cases[] = {
        {"Content-Disposition: form-data; name=\"a\"", "a", nullptr},
        {"Content-Disposition: form-data; filename=\"x.jpg\"; name=\"file\"", "file", "x.jpg"},
        {"CONTENT-DISPOSITION:form-data;name=file;filename=x.jpg", "file", "x.jpg"},
        {"Content-Disposition: form-data; name=\"f\"; filename=\"old.jpg\"; filename*=UTF-8''new.png", "f", "new.png"},
        {"Content-Disposition: form-data; name=\"f\"; filename*=ISO-8859-1'en'%E9t%E9.jpg", "f", "\xC3\xA9t\xC3\xA9.jpg"},
        {"Content-Disposition: form-data; name=\"f\"; filename=\"kept.jpg\"; filename*=KOI8-R''%C6.jpg", "f", "kept.jpg"},
        {"Content-Disposition: form-data; name=\"f\"; filename=\"\"", "f", ""},
        {"Content-Disposition: form-data; name=\"a;b\"; filename=\"c;d.jpg\"", "a;b", "c;d.jpg"},
        {"Content-Disposition: form-data; name=\"a\"; name=\"b\"", "a", nullptr},
        {"Content-Type: text/plain\r\nContent-Length: 3\r\nContent-Transfer-Encoding: binary\r\n"
         "Content-Disposition: form-data; name=\"a\"",
         "a", nullptr},
        {"X-Nothing: here", "", nullptr},
        {"Content-Disposition: form-data", "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block);
        PartHead head = parse_part_head(c.block);
        EXPECT_EQ(head.name, c.name);
        // This has to be an ASSERT, since the comparison below dereferences the file name. It also
        // tells an empty file name, which is present, from none at all.
        ASSERT_EQ(head.filename.has_value(), c.filename != nullptr);
        if (c.filename) {
            EXPECT_EQ(*head.filename, c.filename);
        }
    }
    // Field names come back in lower case and values without surrounding blanks, in the order of
    // the block: "content-length:  12 " gives the value "12".
    PartHead head = parse_part_head("Content-Type: image/jpeg\r\ncontent-length:  12 ");
    EXPECT_EQ(head.fields, (std::vector<std::pair<std::string, std::string>>{{"content-type", "image/jpeg"},
                                                                            {"content-length", "12"}}));
}

// Feeds the body in equal pieces and returns the decoded pairs. A refusal comes back as a single
// pair, "!" and the reason, so one comparison in the table covers both outcomes.
std::vector<std::pair<std::string, std::string>> urlencoded_fields(const std::string& body, std::size_t piece,
                                                                   std::size_t max_field = 100)
{
    UrlEncodedParser parser = urlencoded_parser(max_field);
    std::vector<std::pair<std::string, std::string>> out;
    auto sink = [&](std::string name, std::string value) {
        out.emplace_back(std::move(name), std::move(value));
        return true;
    };
    bool ok = true;
    // The last step may carry the position past the end. The loop condition is tested before
    // substr, which itself shortens a piece that is too long.
    for (std::size_t at = 0; ok && at < body.size(); at += piece)
        ok = urlencoded_feed(parser, std::string_view(body).substr(at, piece), sink);
    // The last pair has no & after it, so it is complete only once the parser is told that the
    // body has ended. After a failed feed the && skips this call and the error is reported.
    if (ok && urlencoded_finish(parser, sink))
        return out;
    return {{"!", error_text(parser.error)}};
}

TEST(UrlEncoded, DecodesPairsHoweverSplit)
{
    using Fields = std::vector<std::pair<std::string, std::string>>;
    // Pairs are split before they are decoded, so %26 in "a=x=y%26z" is a plain & in the value,
    // and only the first = divides. An empty stretch between two & gives no pair, but "=3" gives
    // one with an empty name. Broken escapes stay as they came: "%41%4" becomes "A%4". The literal
    // "\xAB" "1" is in two parts because a hex escape would otherwise swallow the 1.
    const std::pair<std::string, Fields> cases[] = {
        {"project=P&device_id=u%C3%AB1&device_label=Cam+7", {{"project", "P"}, {"device_id", "u\xC3\xAB" "1"}, {"device_label", "Cam 7"}}},
        {"a=1&&b=&=3&c", {{"a", "1"}, {"b", ""}, {"", "3"}, {"c", ""}}},
        {"a=%zz%4&b=%41%4", {{"a", "%zz%4"}, {"b", "A%4"}}},
        {"a=x=y%26z", {{"a", "x=y&z"}}},
        {"a=" + std::string(100, 'v'), {{"!", error_text(Refusal::form_too_large)}}},
        {"", {}},
    };
    for (const auto& [body, fields] : cases) {
        SCOPED_TRACE(body);
        // The sizes go one past the body's length so that the empty body gets a round too; for it,
        // the size 1 is the only one.
        for (std::size_t piece = 1; piece <= body.size() + 1; ++piece)
            ASSERT_EQ(urlencoded_fields(body, piece), fields) << "pieces of " << piece;
    }
}

}  // namespace
