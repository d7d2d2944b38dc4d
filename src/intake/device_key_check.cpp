#include "device_key_check.h"

#include "device_keys.h"
#include "routes.h"
#include "text.h"

namespace {

// The device is the form's first device_id field (the pipeline tells it),
// or what a feature read from elsewhere. A form whose first device_id is
// empty names no device: that is the form's missing field (400), as it is
// without keys, not another device's (403), and it is said at the same
// moment the key would have been checked.
class DeviceFieldCheck : public BodyObserver {
public:
    explicit DeviceFieldCheck(KeyCheck key) : key_(std::move(key)) {}
    std::optional<Refusal> on_device(const std::string& device_id) override
    {
        if (device_id.empty())
            return Refusal::missing_field;
        if (key_allows(key_, device_id))
            return std::nullopt;
        return Refusal::device_key_other_device;
    }

private:
    KeyCheck key_;
};

// One challenge a line, Basic first: some clients (Java's HttpClient) read
// only the first challenge of a line, and retry only for Basic. A browser
// shows its own login dialog for a Basic challenge (and a page's request
// waits on it), so a request that is a browser's (Origin, Sec-Fetch-Mode)
// or that sent a Bearer key hears only Bearer.
std::vector<std::pair<std::string, std::string>> challenges(const RequestHead& head)
{
    std::string sent = trimmed(head.header("Authorization").value_or(""));
    bool bearer = sent.size() >= 6 && equal_ignoring_case(sent.substr(0, 6), "Bearer");
    bool browser = head.header("Origin") || head.header("Sec-Fetch-Mode");
    std::vector<std::pair<std::string, std::string>> out;
    if (!bearer && !browser)
        out.emplace_back("WWW-Authenticate", R"(Basic realm="photo-intake")");
    out.emplace_back("WWW-Authenticate", R"(Bearer realm="photo-intake")");
    return out;
}

}  // namespace

std::optional<HeadRefusal> check_device_key(const RequestHead& head, RequestScope& scope)
{
    if (!head.route || !head.route->device_key)
        return std::nullopt;
    KeyCheck key = check_request_key(head.header("Authorization").value_or(""));
    if (!key.known)
        return HeadRefusal{Refusal::device_key_unknown, challenges(head)};
    scope.observers.push_back(std::make_unique<DeviceFieldCheck>(std::move(key)));
    return std::nullopt;
}
