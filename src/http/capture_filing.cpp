/*
 * Keeps the first bytes of an uploaded file as they arrive, for working out its capture date
 * afterwards. keep_capture_head puts the observer into the request's scope, and capture_date_of
 * looks it up there.
 */
#include "capture_filing.h"

#include "jpeg_exif.h"
#include "posix_file.h"
#include "text.h"

namespace {

class CaptureHead : public BodyObserver {
public:
    std::optional<Refusal> on_file_bytes(std::uint64_t, std::string_view data, bool staged) override
    {
        // With 10 bytes of room left, a 4096-byte piece adds 10 and later pieces add nothing.
        if (staged && head_.size() < JPEG_HEAD_BYTES)
            head_.append(data.substr(0, JPEG_HEAD_BYTES - head_.size()));
        return std::nullopt;
    }
    const std::string& head() const { return head_; }

private:
    std::string head_;
};

}  // namespace

std::optional<HeadRefusal> keep_capture_head(const RequestHead& head, RequestScope& scope)
{
    if (head.upload)
        scope.observers.push_back(std::make_unique<CaptureHead>());
    return std::nullopt;
}

CaptureDate capture_date_of(const Request& request, const FilePart& file)
{
    // Without a scope or observer the head is passed as empty, and the read callback still gives
    // access to the content.
    const CaptureHead* kept = request.scope ? find_observer<CaptureHead>(*request.scope) : nullptr;
    ReadAt read = [&file](std::uint64_t offset, std::size_t size, std::string& out) {
        return file.content.read_at(offset, size, out);
    };
    std::string captured_at = trimmed(request.field("captured_at"));
    try {
        return capture_date({kept ? std::string_view(kept->head()) : std::string_view(), &read, file.content.size(),
                             captured_at, wall_seconds()});
    } catch (...) {
        return {};  // metadata never fails an upload
    }
}
