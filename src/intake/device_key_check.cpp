#include "device_key_check.h"

#include "device_keys.h"
#include "routes.h"
#include "text.h"

namespace {

// The device is the form's first device_id field (the pipeline tells it),
// or what a feature read from elsewhere.
class DeviceFieldCheck : public BodyObserver {
public:
    explicit DeviceFieldCheck(KeyCheck key) : key_(std::move(key)) {}
    std::optional<Refusal> on_device(const std::string& device_id) override
    {
        if (key_allows(key_, device_id))
            return std::nullopt;
        return Refusal::device_key_other_device;
    }

private:
    KeyCheck key_;
};

}  // namespace

std::optional<HeadRefusal> check_device_key(const RequestHead& head, RequestScope& scope)
{
    if (!head.route || !head.route->device_key)
        return std::nullopt;
    KeyCheck key = check_request_key(head.header("Authorization").value_or(""));
    if (!key.known)
        return HeadRefusal{Refusal::device_key_unknown,
                           {{"WWW-Authenticate", R"(Bearer realm="photo-intake", Basic realm="photo-intake")"}}};
    scope.observers.push_back(std::make_unique<DeviceFieldCheck>(std::move(key)));
    return std::nullopt;
}
