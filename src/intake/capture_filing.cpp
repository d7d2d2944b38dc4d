/*
 * Gathers the opening bytes of a staged upload as it streams, then works out from them the day it
 * was taken. keep_capture_head has to run before the body arrives, because it adds the observer
 * that capture_date_of later looks up in the same scope. With no scope, no observer or nothing
 * gathered, the opening bytes are read back from the staged file instead.
 */
#include "capture_filing.h"

#include "jpeg_exif.h"
#include "posix_file.h"
#include "text.h"

namespace {

constexpr std::size_t OTHER_HEAD_BYTES = 64;

class CaptureHead : public BodyObserver {
public:
    // A JPEG's first 256 KiB; of anything else only enough to tell what it
    // is (its boxes are read from the staged file).
    std::optional<Refusal> on_file_bytes(std::uint64_t, std::string_view data, bool staged) override
    {
        if (!staged)
            return std::nullopt;
        std::size_t room = limit() > head_.size() ? limit() - head_.size() : 0;
        head_.append(data.substr(0, room));
        // A 16 KiB first chunk not starting FF D8 is appended whole under the large limit; limit()
        // then drops to 64 and the excess is cut, leaving later chunks no room.
        if (head_.size() > limit())  // the first bytes say it is no JPEG
            head_.resize(limit());
        return std::nullopt;
    }
    const std::string& head() const { return head_; }

private:
    std::size_t limit() const
    {
        // Below two bytes the type is still undecided, so the larger limit applies.
        bool jpeg = head_.size() < 2 || (static_cast<unsigned char>(head_[0]) == 0xFF &&
                                         static_cast<unsigned char>(head_[1]) == 0xD8);
        return jpeg ? JPEG_HEAD_BYTES : OTHER_HEAD_BYTES;
    }

    std::string head_;
};

}  // namespace

std::optional<HeadRefusal> keep_capture_head(const RequestHead& head, RequestScope& scope)
{
    if (head.upload)
        scope.observers.push_back(std::make_unique<CaptureHead>());
    return std::nullopt;
}

CaptureDate capture_date_of(const StagedFile& content, const RequestScope* scope, const std::string& captured_at)
{
    const CaptureHead* kept = scope ? find_observer<CaptureHead>(*scope) : nullptr;
    std::string head;
    if (kept && !kept->head().empty())
        head = kept->head();
    else
        content.read_at(0, static_cast<std::size_t>(std::min<std::uint64_t>(content.size(), JPEG_HEAD_BYTES)), head);
    // Captures content by reference, so it must not outlive this call.
    ReadAt read = [&content](std::uint64_t offset, std::size_t size, std::string& out) {
        return content.read_at(offset, size, out);
    };
    try {
        return capture_date({head, &read, content.size(), captured_at, wall_seconds()});
    } catch (...) {
        return {};  // metadata never fails an upload
    }
}

CaptureDate capture_date_of(const Request& request, const FilePart& file)
{
    return capture_date_of(file.content, request.scope, trimmed(request.field("captured_at")));
}
