/*
 * Finds form fields and file parts by a linear scan where the first match wins, drops staged
 * content and builds JSON error answers.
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

// The pointer leads into this request's files and must not outlive them.
const FilePart* Request::file(std::string_view name) const
{
    for (const auto& part : files)
        if (part.name == name)
            return &part;
    return nullptr;
}

void discard_staged(Request& request)
{
    for (auto& part : request.files)
        part.content.discard();
}

Answer error_answer(unsigned status, std::string_view message)
{
    return Answer{status, json{{"error", std::string(message)}}, {}, {}, {}, false};
}
