// A request as handlers see it, and the answers they give.
#pragma once

#include "file_store.h"
#include "pipeline.h"
#include "refusal.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A file part of a multipart body. Only the parts a route asks to keep have
// their content staged on disk (content.fd >= 0); the rest are known by name
// only.
struct FilePart {
    std::string name;
    std::string filename;
    StagedFile content;
};

struct Request {
    std::string method, path;  // as in the request line (HEAD stays HEAD)
    std::vector<std::pair<std::string, std::string>> fields;  // in arrival order
    std::vector<FilePart> files;                              // in arrival order
    std::string body;  // a body that is no form, kept for routes that read one
    // The URL's arguments, as the request's head has them (RequestHead::query).
    std::function<std::optional<std::string_view>(std::string_view name)> query;
    // The request's stage state, for handlers that learn something the body
    // observers must judge (the device of a JSON body, say).
    RequestScope* scope = nullptr;

    // First value of a text field, or `fallback` when absent.
    std::string field(std::string_view name, std::string_view fallback = "") const;
    // First file part of that name, or nullptr.
    const FilePart* file(std::string_view name) const;
    // First value of a query argument, or `fallback` when absent.
    std::string query_value(std::string_view name, std::string_view fallback = "") const;
};

// Closes and removes whatever is staged for the request.
void discard_staged(Request& request);

// A body too large to hold, made as it is sent: its exact size is known
// before the first byte, and its bytes can be made from any offset.
class AnswerStream {
public:
    virtual ~AnswerStream() = default;
    virtual std::uint64_t size() const = 0;
    // Up to `max` bytes from `offset` (below size()) into `out`: how many (at
    // least one), or -1 to end the answer with an error, the connection then
    // closed before the rest is sent. Called one call at a time, in order of
    // offset, on a worker of the route's lane (on the event thread for a
    // route without one).
    virtual long long read(std::uint64_t offset, char* out, std::size_t max) = 0;
};

struct Answer {
    unsigned status = 200;
    nlohmann::json body = nlohmann::json::object();
    // An answer that is not JSON: its text and Content-Type (set both).
    std::string text;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers = {};  // more response headers
    std::shared_ptr<AnswerStream> stream;  // with content_type: the body, made as it is sent
    std::optional<Refusal> refusal;  // set by error_answer
    // Set by a handler that published a photo: stored, or repeat (answered
    // with the photo stored for it earlier).
    std::optional<UploadResult> result;
};

// A JSON answer.
Answer json_answer(unsigned status, nlohmann::json body);
// An answer that is not JSON.
Answer text_answer(std::string text, std::string content_type,
                   std::vector<std::pair<std::string, std::string>> headers = {});
// The error form of an answer: the refusal's status and {"error": message,
// "code": its metric label, "retry": whether sending it again may help},
// "retry" left out where the status does not say.
Answer error_answer(Refusal refusal);
