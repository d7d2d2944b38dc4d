// libFuzzer targets over the code that turns request and file bytes into
// decisions. Built once per target with -DFUZZ_<NAME> (tests/fuzz/CMakeLists.txt).
// Each target sees only the headers of the library it links.
#include "text.h"
#if defined(FUZZ_FORM) || defined(FUZZ_FRAMING) || defined(FUZZ_ASSEMBLY)
#include "form_assembly.h"
#include "form_parser.h"
#include "framing.h"
#endif
#if defined(FUZZ_EXTENSION) || defined(FUZZ_FOLDER) || defined(FUZZ_TRACE)
#include "photo_naming.h"
#include "upload_handler.h"
#endif
#if defined(FUZZ_REGISTRY)
#include "registry.h"
#endif
#if defined(FUZZ_JPEG) || defined(FUZZ_BMFF)
#include "bmff_walk.h"
#include "capture_date.h"
#include "jpeg_exif.h"
#endif
#if defined(FUZZ_TUS)
#include "tus_headers.h"
#endif
#if defined(FUZZ_CONFIG)
#include "settings.h"
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void require(bool ok)
{
    if (!ok)
        std::abort();
}

bool has_line_breaking_bytes(std::string_view s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F)
            return true;
    return s.find("\xE2\x80\xA8") != std::string_view::npos || s.find("\xE2\x80\xA9") != std::string_view::npos ||
           s.find("\xC2\x85") != std::string_view::npos;
}

#if defined(FUZZ_FORM)
// Hands `body` to `feed` cut at the given (sorted) offsets.
template <class Feed>
void in_pieces(std::string_view body, const std::vector<std::size_t>& cuts, Feed feed)
{
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        if (cut < at || cut > body.size())
            continue;
        feed(body.substr(at, cut - at));
        at = cut;
    }
    feed(body.substr(at));
}

// Events of a multipart body as text, fed in the given pieces.
std::string multipart_events(std::string_view body, const std::vector<std::size_t>& cuts)
{
    MultipartParser parser = multipart_parser("bnd");
    std::string out;
    auto sink = [&](PartEvent event, const PartHead& head, std::string_view data) {
        if (event == PartEvent::start)
            out += "<" + head.name + (head.filename ? "|" + *head.filename : "") + ">";
        else if (event == PartEvent::data)
            out += data;
        else
            out += event == PartEvent::end ? "</>" : "$";
        return true;
    };
    in_pieces(body, cuts, [&](std::string_view piece) {
        multipart_feed(parser, piece, sink);
        require(parser.held.size() < parser.delimiter.size());
        require(parser.head_bytes.size() <= MAX_PART_HEAD_BYTES + parser.delimiter.size() + MAX_PADDING_BYTES);
    });
    return out + "|" + (parser.error ? refusal_row(*parser.error).label : "") + (multipart_complete(parser) ? "$" : "~");
}

std::string urlencoded_events(std::string_view body, const std::vector<std::size_t>& cuts)
{
    UrlEncodedParser parser = urlencoded_parser(64);
    std::string out;
    auto sink = [&](std::string name, std::string value) {
        out += name + "=" + value + "&";
        return true;
    };
    in_pieces(body, cuts, [&](std::string_view piece) { urlencoded_feed(parser, piece, sink); });
    urlencoded_finish(parser, sink);
    return out + "|" + (parser.error ? refusal_row(*parser.error).label : "") + (parser.stopped ? "!" : "");
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string input(reinterpret_cast<const char*>(data), size);

#if defined(FUZZ_EXTENSION)
    // The extension is ".jpg" or a suffix of the last path step starting at a dot.
    std::string ext = extension_of(input);
    require(!ext.empty() && ext[0] == '.');
    require(ext.find_first_of("/\\") == std::string::npos);
    require(ext == ".jpg" || input.ends_with(ext));

#elif defined(FUZZ_FOLDER)
    // First line: project; the rest: the day folder. An accepted folder lies
    // strictly inside the root, in normal form, with names the disk can take.
    auto cut = input.find('\n');
    std::string project = input.substr(0, cut);
    std::string day = cut == std::string::npos ? "" : input.substr(cut + 1);
    Target t = target_folder("/up", project, day);
    if (!t.refusal) {
        std::string folder = t.folder.string();
        require(folder.starts_with("/up/") && folder.size() > 4);
        require(t.folder.lexically_normal() == t.folder);
        for (const auto& step : t.folder) {
            require(step != ".." && step != ".");
            require(step.native().size() <= 255);
        }
        require(is_valid_utf8(folder) && folder.find('\0') == std::string::npos);
    }

#elif defined(FUZZ_TRACE)
    // Trace text never breaks a line, and is valid UTF-8 whatever came in.
    for (const std::string& out : {escaped(input), quoted_text(input)}) {
        require(!has_line_breaking_bytes(out));
        require(is_valid_utf8(out));
    }
    Request request;
    auto cut = input.find('=');
    request.fields.emplace_back(input.substr(0, cut), cut == std::string::npos ? "" : input.substr(cut + 1));
    require(!has_line_breaking_bytes(form_text(request)));
    std::string t = trimmed(input);
    require(trimmed(t) == t && input.find(t) != std::string::npos);

#elif defined(FUZZ_REGISTRY)
    // Any bytes read as a registry without throwing, the same by events as
    // through a whole document, and what was read comes back the same after
    // being written in the registry's own format.
    RegistryRead read = parse_registry(input);
    RegistryRead tree = parse_registry_tree(input);  // the reference: same verdict, same entries
    require(read.readable == tree.readable && read.entries == tree.entries);
    if (read.readable) {
        std::string text = registry_text(read.entries);
        RegistryRead again = parse_registry(text);
        require(again.readable && again.entries == read.entries);
        for (unsigned char c : text)
            require(c == '\n' || (c >= 0x20 && c <= 0x7E));
    }

#elif defined(FUZZ_FORM)
    // The first bytes choose where the body is cut; the rest is the body.
    // However it is cut, the events are the same as when it is fed whole.
    if (input.empty())
        return 0;
    std::size_t ncuts = static_cast<unsigned char>(input[0]) % 8;
    if (input.size() < 1 + 2 * ncuts)
        return 0;
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i < ncuts; ++i)
        cuts.push_back(static_cast<unsigned char>(input[1 + 2 * i]) * 256u + static_cast<unsigned char>(input[2 + 2 * i]));
    std::sort(cuts.begin(), cuts.end());
    std::string_view body = std::string_view(input).substr(1 + 2 * ncuts);
    require(multipart_events(body, cuts) == multipart_events(body, {}));
    require(urlencoded_events(body, cuts) == urlencoded_events(body, {}));
    (void)body_type(body);

#elif defined(FUZZ_FRAMING)
    // Lines "name:value" of a head; the first byte picks the version. Any
    // head gets a verdict, and white space or NUL in a name is always one.
    std::string_view version = !input.empty() && (input[0] & 1) ? "HTTP/1.0" : "HTTP/1.1";
    std::vector<HeaderField> fields;
    bool bad_name = false;
    std::string_view rest = input.empty() ? std::string_view() : std::string_view(input).substr(1);
    while (!rest.empty() && fields.size() < 64) {
        std::string_view line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        std::size_t colon = line.find(':');
        HeaderField f{line.substr(0, colon), colon == std::string_view::npos ? "" : line.substr(colon + 1)};
        bad_name = bad_name || f.name.empty() || f.name.find_first_of(std::string_view(" \t\r\v\f\0", 6)) != std::string_view::npos;
        fields.push_back(f);
    }
    std::optional<Refusal> verdict = framing_refusal(fields, version);
    require(verdict == framing_refusal(fields, version));
    if (bad_name)
        require(verdict == Refusal::malformed_header);
    if (verdict)
        require(refusal_status(*verdict) == 400);

#elif defined(FUZZ_ASSEMBLY)
    // A form assembled from a body cut in pieces has the same fields and the
    // same verdict as one fed whole (the first byte chooses the piece size).
    if (input.empty())
        return 0;
    std::size_t piece = 1 + static_cast<unsigned char>(input[0]) % 64;
    std::string_view body = std::string_view(input).substr(1);
    auto assemble = [&](std::size_t size) {
        RequestScope scope;
        FormAssembly form({}, Staging{}, scope);
        form.start(body.size() % 2 ? "multipart/form-data; boundary=b" : "application/x-www-form-urlencoded");
        for (std::size_t at = 0; at < body.size(); at += size)
            form.feed(body.substr(at, size));
        std::optional<Refusal> verdict = form.finish();
        return std::pair{verdict, verdict ? decltype(form.request().fields){} : form.request().fields};
    };
    require(assemble(piece) == assemble(body.size() + 1));

#elif defined(FUZZ_JPEG)
    // Any JPEG start: an Exif block found lies inside it, and its date, if
    // any, is a calendar date.
    std::optional<std::string_view> block = jpeg_exif_block(input);
    if (block) {
        require(block->data() >= input.data() && block->data() + block->size() <= input.data() + input.size());
        std::optional<std::string> day = exif_date_original(*block);
        require(!day || (day->size() == 10 && calendar_date(*day, '-') == day));
    }
    std::optional<std::string> bare = exif_date_original(input);  // a bare Exif block too
    require(!bare || calendar_date(*bare, '-') == bare);
    // The date of any text, if it has one, is a calendar date too.
    for (std::optional<std::string> day : {rfc3339_date(input), written_date(input)})
        require(!day || (day->size() == 10 && calendar_date(*day, '-') == day));

#elif defined(FUZZ_BMFF)
    // Any file, however large: the walk ends within its budget of reads and
    // bytes, reads only inside the file, and whatever it finds is bounded.
    std::size_t reads = 0;
    std::uint64_t bytes = 0;
    ReadAt read = [&](std::uint64_t offset, std::size_t size, std::string& out) {
        require(++reads <= BMFF_MAX_READS);
        require((bytes += size) <= BMFF_MAX_READ_BYTES);
        if (offset > input.size() || size > input.size() - offset)
            return false;
        out.assign(input, offset, size);
        return true;
    };
    BmffDates dates = bmff_dates(read, input.size());
    require(!dates.exif || dates.exif->size() <= 256 * 1024 + 6);
    require(!dates.quicktime || dates.quicktime->size() <= 256);
    reads = bytes = 0;
    CaptureDate day = capture_date({input, &read, input.size(), "", 1.8e9});
    require(day.source == DateSource::none ? day.day.empty() : calendar_date(day.day, '-') == day.day);

#elif defined(FUZZ_TUS)
    // Any header value: metadata that parses decodes to values whose
    // encodings parse back to the same pairs; base64 round-trips; a checksum
    // that parses has a digest of its algorithm's size.
    if (std::optional<Metadata> metadata = parsed_metadata(input)) {
        std::string again;
        for (const auto& [key, value] : *metadata)
            again += (again.empty() ? "" : ",") + key + " " + base64_encoded(value);
        require(parsed_metadata(again) == metadata);
    }
    if (std::optional<std::string> bytes = base64_decoded(input))
        require(base64_encoded(*bytes) == input);
    require(base64_decoded(base64_encoded(input)) == std::string(input));
    ChecksumHeader checksum = parsed_checksum(input);
    require(checksum.checksum.has_value() != checksum.error.has_value());
    if (checksum.checksum)
        require(checksum.checksum->digest.size() ==
                (checksum.checksum->algorithm == DigestAlgorithm::sha1 ? 20u : 32u));
    if (std::optional<std::uint64_t> n = header_number(input))
        require(std::to_string(*n) == input || input.starts_with("0"));

#elif defined(FUZZ_CONFIG)
    try {
        Settings c = parse_config(input);
        (void)c;
    } catch (const std::runtime_error&) {
    }
#else
#error "define one FUZZ_<TARGET>"
#endif
    return 0;
}
