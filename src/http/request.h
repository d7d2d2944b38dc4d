// A request as handlers see it, and the answers they give.
#pragma once

#include "file_store.h"
#include "posix_file.h"
#include "pipeline.h"
#include "refusal.h"

#include <nlohmann/json.hpp>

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
    std::vector<std::pair<std::string, std::string>> query;  // the URL's arguments, decoded, in order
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

struct Answer {
    unsigned status = 200;
    nlohmann::json body = nlohmann::json::object();
    // An answer that is not JSON: its text and Content-Type (set both).
    std::string text;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers = {};  // more response headers
    // A file sent as the body instead of `text` (with content_type set):
    // read from its descriptor as it is sent, `file_size` bytes.
    std::shared_ptr<UniqueFd> file;
    std::uint64_t file_size = 0;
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
// The error form of an answer: the refusal's status and {"error": message}.
Answer error_answer(Refusal refusal);
