/*
 * Checks a file against the SHA-256 sent with it. An observer added at the head asks for a digest
 * once the field has gone by; the check after the body uses that digest, or reads the file back if
 * there is none.
 */
#include "sha256_field.h"

#include "digest.h"
#include "text.h"

namespace {

class Sha256FieldWatch : public BodyObserver {
public:
    std::optional<Refusal> on_field(const std::string& name, const std::string&) override
    {
        // Stays set once seen, whatever fields follow.
        seen_ = seen_ || name == "sha256";
        return std::nullopt;
    }
    bool wants_digest() const override { return seen_; }

private:
    bool seen_ = false;
};

}  // namespace

std::optional<HeadRefusal> watch_sha256_field(const RequestHead& head, RequestScope& scope)
{
    if (head.upload)
        scope.observers.push_back(std::make_unique<Sha256FieldWatch>());
    return std::nullopt;
}

bool sha256_field_usable(const Request& request)
{
    std::string sent = trimmed(request.field("sha256"));
    return sent.empty() || digest_of_hex(sent).has_value();
}

std::optional<Refusal> sha256_field_refusal(const Request& request, const FilePart& file)
{
    std::string sent = trimmed(request.field("sha256"));
    if (sent.empty())
        return std::nullopt;
    std::optional<Sha256Digest> expected = digest_of_hex(sent);
    if (!expected)
        return Refusal::bad_sha256;
    std::string actual = file.content.sha256().empty() ? file.content.read_sha256() : file.content.sha256();
    // Parsing and formatting again evens out the case of the hex digits sent.
    if (actual != hex_of(*expected))
        return Refusal::sha256_mismatch;
    return std::nullopt;
}
