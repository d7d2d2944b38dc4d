#include "form_parser.h"

#include "text.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view trim_blanks(std::string_view s)
{
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s)
{
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Reads "; name=value" parameters from `s` (which starts after the media or
// disposition type). Values are tokens or quoted strings. `loose_escapes`
// takes a backslash as an escape only before '"' or '\': browsers send a
// Windows path in a file name unescaped (filename="C:\Users\ana\pic.png").
std::vector<std::pair<std::string, std::string>> parse_parameters(std::string_view s, bool loose_escapes)
{
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t i = 0;
    while (i < s.size()) {
        // to the start of the next parameter
        while (i < s.size() && (is_blank(s[i]) || s[i] == ';'))
            ++i;
        if (i >= s.size())
            break;
        std::size_t name_start = i;
        while (i < s.size() && s[i] != '=' && s[i] != ';')
            ++i;
        std::string name = lower(trim_blanks(s.substr(name_start, i - name_start)));
        if (i >= s.size() || s[i] == ';')
            continue;  // a parameter without a value says nothing
        ++i;           // '='
        while (i < s.size() && is_blank(s[i]))
            ++i;
        std::string value;
        if (i < s.size() && s[i] == '"') {
            for (++i; i < s.size() && s[i] != '"'; ++i) {
                if (s[i] == '\\' && i + 1 < s.size() && (!loose_escapes || s[i + 1] == '"' || s[i + 1] == '\\'))
                    ++i;
                value += s[i];
            }
            // past the closing quote, to the next ';'
            while (i < s.size() && s[i] != ';')
                ++i;
        } else {
            std::size_t start = i;
            while (i < s.size() && s[i] != ';')
                ++i;
            value = trim_blanks(s.substr(start, i - start));
        }
        if (!name.empty())
            out.emplace_back(std::move(name), std::move(value));
    }
    return out;
}

std::optional<std::string> find_parameter(const std::vector<std::pair<std::string, std::string>>& params,
                                          std::string_view name)
{
    for (const auto& [key, value] : params)
        if (key == name)
            return value;
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- Content-Type

std::optional<MediaType> parse_media_type(std::string_view header)
{
    std::size_t semicolon = header.find(';');
    std::string_view type = trim_blanks(header.substr(0, semicolon));
    std::size_t slash = type.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size())
        return std::nullopt;
    MediaType out;
    out.type = lower(type);
    if (semicolon != std::string_view::npos)
        out.parameters = parse_parameters(header.substr(semicolon + 1), false);
    return out;
}

std::optional<std::string> parameter(const MediaType& type, std::string_view name)
{
    return find_parameter(type.parameters, name);
}

BodyType body_type(std::string_view content_type)
{
    BodyType out;
    std::optional<MediaType> type = parse_media_type(content_type);
    if (!type)
        return out;
    if (type->type == "application/x-www-form-urlencoded") {
        out.kind = FormKind::urlencoded;
        return out;
    }
    if (type->type != "multipart/form-data")
        return out;
    out.kind = FormKind::multipart;
    std::optional<std::string> boundary = parameter(*type, "boundary");
    if (!boundary) {
        out.error = Refusal::no_boundary;
        return out;
    }
    bool printable = std::all_of(boundary->begin(), boundary->end(),
                                 [](char c) { return c >= 0x20 && c <= 0x7E; });
    if (boundary->empty() || boundary->size() > 70 || !printable) {
        out.error = Refusal::bad_boundary;
        return out;
    }
    out.boundary = std::move(*boundary);
    return out;
}

// ---------------------------------------------------------------- part headers

std::optional<std::string> decode_ext_value(std::string_view value)
{
    std::size_t q1 = value.find('\'');
    std::size_t q2 = q1 == std::string_view::npos ? q1 : value.find('\'', q1 + 1);
    if (q2 == std::string_view::npos)
        return std::nullopt;
    std::string charset = lower(trim_blanks(value.substr(0, q1)));
    bool latin1 = charset == "iso-8859-1" || charset == "latin1";
    if (charset != "utf-8" && !latin1)
        return std::nullopt;
    std::string bytes;
    std::string_view encoded = value.substr(q2 + 1);
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '%' && i + 2 < encoded.size() && hex_value(encoded[i + 1]) >= 0 &&
            hex_value(encoded[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(encoded[i + 1]) * 16 + hex_value(encoded[i + 2]));
            i += 2;
        } else {
            bytes += encoded[i];
        }
    }
    if (!latin1)
        return bytes;
    std::string utf8;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            utf8 += static_cast<char>(c);
        } else {
            utf8 += static_cast<char>(0xC0 | (c >> 6));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return utf8;
}

PartHead parse_part_head(std::string_view block)
{
    PartHead head;
    // Header lines; a line starting with a blank continues the one before.
    std::size_t at = 0;
    while (at <= block.size()) {
        std::size_t end = block.find("\r\n", at);
        if (end == std::string_view::npos)
            end = block.size();
        std::string_view line = block.substr(at, end - at);
        at = end + 2;
        if (line.empty())
            continue;
        if (is_blank(line.front())) {
            if (!head.fields.empty())
                head.fields.back().second += " " + std::string(trim_blanks(line));
            continue;
        }
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;  // not a header field; nothing to learn from it
        head.fields.emplace_back(lower(trim_blanks(line.substr(0, colon))),
                                 std::string(trim_blanks(line.substr(colon + 1))));
    }

    for (const auto& [name, value] : head.fields) {
        if (name != "content-disposition")
            continue;
        std::size_t semicolon = value.find(';');
        if (semicolon == std::string::npos)
            break;
        auto params = parse_parameters(std::string_view(value).substr(semicolon + 1), true);
        head.name = find_parameter(params, "name").value_or("");
        // filename* (RFC 8187) wins over filename (RFC 6266 section 4.3):
        // .NET, for one, puts an RFC 2047 encoded word in the plain one.
        std::optional<std::string> extended = find_parameter(params, "filename*");
        if (extended)
            extended = decode_ext_value(*extended);
        head.filename = extended ? extended : find_parameter(params, "filename");
        break;  // the first disposition counts
    }
    return head;
}

// ---------------------------------------------------------------- multipart

using State = MultipartParser::State;

MultipartParser multipart_parser(std::string_view boundary)
{
    MultipartParser p;
    p.delimiter = "\r\n--" + std::string(boundary);
    // The first delimiter may open the body without a line break before it.
    p.held = "\r\n";
    return p;
}

namespace {

struct Scan {
    MultipartParser& p;
    const PartSink& sink;
};

bool fail(MultipartParser& p, Refusal reason)
{
    p.state = State::failed;
    p.error = reason;
    return false;
}

bool emit(Scan& s, PartEvent event, std::string_view data = {})
{
    if (!s.sink(event, s.p.head, data)) {
        s.p.state = State::failed;
        return false;
    }
    return true;
}

bool feed_piece(Scan& s, std::string_view in);

// The first whole delimiter in `in`, or nullptr. Every delimiter begins
// with CR LF; 32 positions at a time are tested for that pair, reading the
// bytes in order, and only a position that has it is compared in full.
// (memmem's skipping reads stall on bytes that have just come in from the
// network; memchr for the CR alone stops every 256 bytes of a photo.)
const char* find_delimiter(std::string_view in, std::string_view d)
{
    const char* p = in.data();
    const std::size_t n = in.size(), m = d.size();
    if (n < m)
        return nullptr;
    const std::size_t last = n - m;  // the last position a delimiter can start at
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
    auto load = [p](std::size_t k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k)); };
    auto crlf = [&](std::size_t k) {
        return _mm_and_si128(_mm_cmpeq_epi8(load(k), cr), _mm_cmpeq_epi8(load(k + 1), lf));
    };
    for (; i + 33 <= n && i <= last; i += 32) {
        __m128i low = crlf(i), high = crlf(i + 16);
        if (_mm_movemask_epi8(_mm_or_si128(low, high)) == 0)
            continue;
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(low)) |
                        static_cast<unsigned>(_mm_movemask_epi8(high)) << 16;
        for (; mask != 0; mask &= mask - 1) {
            std::size_t k = i + static_cast<std::size_t>(__builtin_ctz(mask));
            if (k > last)
                return nullptr;
            if (std::memcmp(p + k, d.data(), m) == 0)
                return p + k;
        }
    }
#endif
    for (; i <= last; ++i)
        if (p[i] == '\r' && std::memcmp(p + i, d.data(), m) == 0)
            return p + i;
    return nullptr;
}

// Bytes that began like a delimiter but were not one: the first (its CR) is
// content when in a part, and the rest is scanned again, since a delimiter
// may begin inside it.
bool rescan_after_first(Scan& s, const std::string& bytes, bool content)
{
    if (content && !emit(s, PartEvent::data, std::string_view(bytes).substr(0, 1)))
        return false;
    return feed_piece(s, std::string_view(bytes).substr(1));
}

// Preamble or part content: looks for the delimiter; content before it goes
// to the sink (in the data state). Returns the bytes used up.
std::size_t scan_content(Scan& s, std::string_view in, bool& matched)
{
    MultipartParser& p = s.p;
    const std::string& d = p.delimiter;
    bool content = p.state == State::data;
    matched = false;

    if (!p.held.empty()) {
        std::size_t need = d.size() - p.held.size();
        std::size_t take = std::min(need, in.size());
        if (std::memcmp(in.data(), d.data() + p.held.size(), take) == 0) {
            if (take < need) {
                p.held.append(in.data(), take);
                return take;
            }
            p.held.clear();
            matched = true;
            return take;
        }
        std::string held = std::move(p.held);
        p.held.clear();
        rescan_after_first(s, held, content);
        return 0;  // `in` itself is scanned by the caller next
    }

    const char* hit = find_delimiter(in, d);
    if (hit) {
        std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - in.data());
        if (content && at > 0 && !emit(s, PartEvent::data, in.substr(0, at)))
            return 0;
        matched = true;
        return at + d.size();
    }
    // Hold a tail that may be the start of a delimiter split across pieces.
    std::size_t keep_from = in.size();
    for (std::size_t i = in.size() > d.size() ? in.size() - d.size() + 1 : 0; i < in.size(); ++i) {
        if (in[i] == '\r' && std::memcmp(in.data() + i, d.data(), in.size() - i) == 0) {
            keep_from = i;
            break;
        }
    }
    if (content && keep_from > 0 && !emit(s, PartEvent::data, in.substr(0, keep_from)))
        return 0;
    p.held.assign(in.data() + keep_from, in.size() - keep_from);
    return in.size();
}

bool feed_piece(Scan& s, std::string_view in)
{
    MultipartParser& p = s.p;
    while (!in.empty()) {
        switch (p.state) {
        case State::failed:
            return false;
        case State::epilogue:
            return true;  // whatever follows the close delimiter is ignored

        case State::preamble:
        case State::data: {
            bool matched = false;
            State before = p.state;
            std::size_t used = scan_content(s, in, matched);
            if (p.state == State::failed)
                return false;
            in.remove_prefix(used);
            if (matched) {
                p.state = State::after_delimiter;
                p.head_bytes = p.delimiter;  // kept in case it is content after all
                p.in_part = before == State::data;
            }
            break;
        }

        case State::after_delimiter: {
            // What follows a delimiter: "--" closes the body; blanks (transport
            // padding) and CR LF open a part. Anything else means the bytes
            // were content after all. At most a few bytes, taken one by one.
            char c = in.front();
            in.remove_prefix(1);
            p.head_bytes += c;
            std::string_view tail = std::string_view(p.head_bytes).substr(p.delimiter.size());
            char previous = tail.size() >= 2 ? tail[tail.size() - 2] : '\0';
            if (tail == "-")
                break;
            if (tail == "--") {
                p.head_bytes.clear();
                if (p.in_part && !emit(s, PartEvent::end))
                    return false;
                p.state = State::epilogue;
                return emit(s, PartEvent::body_end);
            }
            bool ok = tail[0] != '-' && tail.size() <= MAX_PADDING_BYTES + 2 &&
                      (c == '\n' ? previous == '\r' : (is_blank(c) || c == '\r') && previous != '\r');
            if (!ok) {
                std::string seen = std::move(p.head_bytes);
                p.head_bytes.clear();
                p.state = p.in_part ? State::data : State::preamble;
                if (!rescan_after_first(s, seen, p.in_part))
                    return false;
                break;
            }
            if (c == '\n') {  // a part begins: its header block follows
                if (p.in_part && !emit(s, PartEvent::end))
                    return false;
                p.state = State::headers;
                p.head_bytes = "\r\n";  // so that an empty block is found as CR LF CR LF
            }
            break;
        }

        case State::headers: {
            std::size_t old = p.head_bytes.size();
            std::size_t room = MAX_PART_HEAD_BYTES + 4 - old;
            std::size_t take = std::min(room, in.size());
            p.head_bytes.append(in.data(), take);
            std::size_t end = p.head_bytes.find("\r\n\r\n", old >= 3 ? old - 3 : 0);
            if (end == std::string::npos) {
                if (take == room)
                    return fail(p, Refusal::part_headers_too_large);
                in.remove_prefix(take);
                break;
            }
            in.remove_prefix(end + 4 - old);
            p.head = parse_part_head(std::string_view(p.head_bytes).substr(2, end >= 2 ? end - 2 : 0));
            p.head_bytes.clear();
            p.state = State::data;
            if (!emit(s, PartEvent::start))
                return false;
            break;
        }
        }
    }
    return p.state != State::failed;
}

}  // namespace

bool multipart_feed(MultipartParser& parser, std::string_view bytes, const PartSink& sink)
{
    if (parser.state == State::failed)
        return false;
    Scan s{parser, sink};
    return feed_piece(s, bytes);
}

bool multipart_complete(const MultipartParser& parser)
{
    return parser.state == State::epilogue;
}

// ---------------------------------------------------------------- urlencoded

UrlEncodedParser urlencoded_parser(std::size_t max_field)
{
    UrlEncodedParser p;
    p.max_field = max_field;
    return p;
}

namespace {

void append_decoded(UrlEncodedParser& p, char c)
{
    (p.in_value ? p.value : p.name) += c;
}

// A "%" that is not followed by two hex digits stands for itself.
void flush_escape(UrlEncodedParser& p)
{
    if (p.escape < 0)
        return;
    append_decoded(p, '%');
    for (int i = 0; i < p.escape; ++i)
        append_decoded(p, p.escape_chars[i]);
    p.escape = -1;
}

bool finish_pair(UrlEncodedParser& p, const FieldSink& sink)
{
    flush_escape(p);
    bool ok = true;
    if (!p.name.empty() || !p.value.empty())
        ok = sink(std::move(p.name), std::move(p.value));
    p.name.clear();
    p.value.clear();
    p.in_value = false;
    return ok;
}

}  // namespace

bool urlencoded_feed(UrlEncodedParser& p, std::string_view bytes, const FieldSink& sink)
{
    if (p.error || p.stopped)
        return false;
    for (char c : bytes) {
        if (p.escape >= 0) {
            if (hex_value(c) >= 0) {
                p.escape_chars[p.escape++] = c;
                if (p.escape == 2) {
                    int byte = hex_value(p.escape_chars[0]) * 16 + hex_value(p.escape_chars[1]);
                    append_decoded(p, static_cast<char>(byte));
                    p.escape = -1;
                }
                continue;
            }
            flush_escape(p);
        }
        if (c == '&') {
            if (!finish_pair(p, sink)) {
                p.stopped = true;
                return false;
            }
        } else if (c == '=' && !p.in_value) {
            p.in_value = true;
        } else if (c == '+') {
            append_decoded(p, ' ');
        } else if (c == '%') {
            p.escape = 0;
        } else {
            append_decoded(p, c);
        }
        if (p.name.size() + p.value.size() > p.max_field) {
            p.error = Refusal::form_too_large;
            return false;
        }
    }
    return true;
}

bool urlencoded_finish(UrlEncodedParser& p, const FieldSink& sink)
{
    if (p.error || p.stopped)
        return false;
    if (!finish_pair(p, sink)) {
        p.stopped = true;
        return false;
    }
    return true;
}
