#include "upload_limits.h"

#include "file_store.h"
#include "tus_headers.h"

#include <algorithm>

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

    // A body that is no form (a resumable upload's bytes): its bytes are the
    // photo's, and the reserve is checked as they come.
    std::optional<Refusal> on_body_bytes(std::string_view data) override
    {
        body_bytes_ += data.size();
        if (limits_.max_photo_bytes > 0 && body_bytes_ > limits_.max_photo_bytes)
            return Refusal::photo_too_large;
        if (limits_.min_free_bytes > 0 && body_bytes_ >= next_space_check_) {
            next_space_check_ = body_bytes_ + SPACE_CHECK_STEP;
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
    std::uint64_t body_bytes_ = 0;
};

}  // namespace

std::optional<HeadRefusal> check_upload_limits(const UploadLimits& limits, const RequestHead& head, RequestScope& scope)
{
    if (!head.upload)
        return std::nullopt;
    std::optional<std::string_view> length_header = head.header("Content-Length");
    std::uint64_t length = length_header ? header_number(*length_header).value_or(0) : 0;
    // A resumable upload's creation tells the whole photo's length; its
    // bytes come now or later, the photo limit and the reserve count them
    // all. (A malformed one is the protocol's to refuse.)
    if (std::optional<std::uint64_t> photo = header_number(head.header("Upload-Length").value_or(""))) {
        if (limits.max_photo_bytes > 0 && *photo > limits.max_photo_bytes)
            return HeadRefusal{Refusal::photo_too_large};
        length = std::max(length, *photo);
    } else if (limits.max_photo_bytes > 0 && length > limits.max_photo_bytes + FORM_ALLOWANCE) {
        return HeadRefusal{Refusal::photo_too_large};
    }
    if (limits.min_free_bytes > 0) {
        StoreSpace space = store_space(limits.upload_root);
        if (space.known && space.free_bytes < limits.min_free_bytes + length)
            return HeadRefusal{Refusal::no_space};
    }
    scope.observers.push_back(std::make_unique<LimitWatch>(limits));
    return std::nullopt;
}
