/*
 * Looks up a request's fields, files and query arguments, and builds the JSON, text and error
 * forms of an answer.
 */
#include "request.h"

using json = nlohmann::json;

std::string Request::field(std::string_view name, std::string_view fallback) const
{
    for (const auto& [field_name, value] : fields)
        if (field_name == name)
            return value;
    return std::string(fallback);
}

const FilePart* Request::file(std::string_view name) const
{
    // The pointer leads into request.files, so adding a part may leave it dangling.
    for (const auto& part : files)
        if (part.name == name)
            return &part;
    return nullptr;
}

std::string Request::query_value(std::string_view name, std::string_view fallback) const
{
    // Calling an empty std::function throws, so a request without a query source takes the
    // fallback.
    if (query)
        if (std::optional<std::string_view> value = query(name))
            return std::string(*value);
    return std::string(fallback);
}

void discard_staged(Request& request)
{
    for (auto& part : request.files)
        part.content.discard();
}

Answer json_answer(unsigned status, json body)
{
    Answer answer;
    answer.status = status;
    answer.body = std::move(body);
    return answer;
}

// send_answer tells text from JSON by a non-empty content_type; with an empty one the text would
// not be sent.
Answer text_answer(std::string text, std::string content_type, std::vector<std::pair<std::string, std::string>> headers)
{
    Answer answer;
    answer.text = std::move(text);
    answer.content_type = std::move(content_type);
    answer.headers = std::move(headers);
    return answer;
}

Answer error_answer(Refusal refusal)
{
    const RefusalRow& row = refusal_row(refusal);
    Answer answer = json_answer(row.status, json{{"error", row.message}, {"code", row.label}});
    // For store_busy, 503, "retry" is true; for not_found, 404, the key stays absent.
    if (std::optional<bool> retry = refusal_retry(row.status))
        answer.body["retry"] = *retry;
    answer.refusal = refusal;
    return answer;
}
