#include "upload_limits.h"

#include "file_store.h"

#include <cstdlib>

namespace {

class LimitWatch : public BodyObserver {
public:
    explicit LimitWatch(const UploadLimits& limits) : limits_(limits) {}

    // Every file part counts toward the limit, kept or not; the reserve is
    // checked as the kept part grows.
    std::optional<Refusal> on_file_bytes(std::uint64_t total, std::string_view data, bool staged) override
    {
        if (limits_.max_photo_bytes > 0 && total > limits_.max_photo_bytes)
            return Refusal::photo_too_large;
        if (limits_.min_free_bytes > 0 && staged && total >= next_space_check_) {
            next_space_check_ = total + SPACE_CHECK_STEP;
            StoreSpace space = store_space(limits_.upload_root);
            if (space.known && space.free_bytes < limits_.min_free_bytes + data.size())
                return Refusal::no_space;
        }
        return std::nullopt;
    }

    // A body that goes on past any photo the limit allows (chunked, without
    // a length) is not read to its end.
    bool keep_reading(std::uint64_t body_bytes) override
    {
        return limits_.max_photo_bytes == 0 || body_bytes <= limits_.max_photo_bytes + FORM_ALLOWANCE;
    }

private:
    const UploadLimits& limits_;
    std::uint64_t next_space_check_ = SPACE_CHECK_STEP;
};

}  // namespace

std::optional<HeadRefusal> check_upload_limits(const UploadLimits& limits, const RequestHead& head, RequestScope& scope)
{
    if (!head.upload)
        return std::nullopt;
    std::optional<std::string_view> length_header = head.header("Content-Length");
    std::uint64_t length = length_header ? std::strtoull(std::string(*length_header).c_str(), nullptr, 10) : 0;
    if (limits.max_photo_bytes > 0 && length > limits.max_photo_bytes + FORM_ALLOWANCE)
        return HeadRefusal{Refusal::photo_too_large};
    if (limits.min_free_bytes > 0) {
        StoreSpace space = store_space(limits.upload_root);
        if (space.known && space.free_bytes < limits.min_free_bytes + length)
            return HeadRefusal{Refusal::no_space};
    }
    scope.observers.push_back(std::make_unique<LimitWatch>(limits));
    return std::nullopt;
}
