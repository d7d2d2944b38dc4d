// Form bodies: the Content-Type of a request, a streaming multipart/form-data
// parser and an application/x-www-form-urlencoded decoder. Bytes go in, in
// pieces of any size; nothing here knows of the HTTP server.
#pragma once

#include "refusal.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// ---- Content-Type ----

// A media type with its parameters (RFC 9110 section 5.6.6): type and
// parameter names in lower case, values unquoted.
struct MediaType {
    std::string type;  // "multipart/form-data"
    std::vector<std::pair<std::string, std::string>> parameters;
};

// nullopt when there is no type/subtype at the start.
std::optional<MediaType> parse_media_type(std::string_view header);

// The first value of a parameter, or nullopt.
std::optional<std::string> parameter(const MediaType& type, std::string_view name);

enum class FormKind { none, multipart, urlencoded };

// What a request's Content-Type says of its body. For multipart bodies
// `boundary` is set, or `error` says why the header cannot be used.
struct BodyType {
    FormKind kind = FormKind::none;
    std::string boundary;
    std::optional<Refusal> error;
};
BodyType body_type(std::string_view content_type);

// ---- multipart/form-data ----

// What a part's header block says.
struct PartHead {
    std::string name;
    std::optional<std::string> filename;  // set when the part carries a file name, maybe empty
    std::vector<std::pair<std::string, std::string>> fields;  // header fields, names in lower case
};

// Reads a part's header block (the lines between the delimiter line and the
// empty line, without the final CR LF).
PartHead parse_part_head(std::string_view block);

// The file name of an RFC 8187 extended value ("UTF-8''%E2%82%AC.jpg"),
// turned into UTF-8; nullopt for a charset other than UTF-8 or ISO-8859-1 or
// a value of another shape.
std::optional<std::string> decode_ext_value(std::string_view value);

enum class PartEvent { start, data, end, body_end };

// `head` is valid for start (and stays so until the next start); `data` is a
// view into the bytes just fed, or into the parser's own few held bytes,
// valid during the call only.
using PartSink = std::function<bool(PartEvent event, const PartHead& head, std::string_view data)>;

inline constexpr std::size_t MAX_PART_HEAD_BYTES = 8 * 1024;   // one part's header block
inline constexpr std::size_t MAX_PADDING_BYTES = 1024;         // blanks after a delimiter

struct MultipartParser {
    enum class State { preamble, after_delimiter, headers, data, epilogue, failed };
    State state = State::preamble;
    std::string delimiter;   // CR LF "--" boundary
    std::string held;        // a tail of the last piece that may begin a delimiter
    std::string head_bytes;  // the header block read so far, or a delimiter and what follows it
    bool in_part = false;    // the delimiter being checked ends a part (not the preamble)
    PartHead head;
    std::optional<Refusal> error;  // why the body is broken (a sink that stops it sets none)
};

MultipartParser multipart_parser(std::string_view boundary);

// Feeds the next piece of the body. Events go to the sink in order; returns
// false once the body is found broken (`error` says why) or the sink
// returned false. Later calls then do nothing.
bool multipart_feed(MultipartParser& parser, std::string_view bytes, const PartSink& sink);

// True when the whole body, up to its close delimiter, has been read.
bool multipart_complete(const MultipartParser& parser);

// ---- application/x-www-form-urlencoded ----

using FieldSink = std::function<bool(std::string name, std::string value)>;

struct UrlEncodedParser {
    std::string name, value;
    bool in_value = false;
    int escape = -1;        // hex digits of a pending %XX read so far, or -1
    char escape_chars[2] = {};
    std::size_t max_field = 0;
    std::optional<Refusal> error;  // a field broke the bound
    bool stopped = false;          // the sink refused a field
};

// max_field bounds the decoded name plus value of one field.
UrlEncodedParser urlencoded_parser(std::size_t max_field);

// Feeds the next piece; each complete name=value pair goes to the sink
// decoded ("+" is a space, %XX a byte). Returns false when a field breaks
// the bound or the sink returned false.
bool urlencoded_feed(UrlEncodedParser& parser, std::string_view bytes, const FieldSink& sink);

// The last pair, which no "&" ends.
bool urlencoded_finish(UrlEncodedParser& parser, const FieldSink& sink);
