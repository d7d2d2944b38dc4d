/*
 * Writes one line to standard error for an outcome refused over size or space. Other outcomes
 * return before the limiter is asked, so they use none of its allowance. The limiter's state is
 * shared by all callers under one mutex, and the line, with its look at the store, is built only
 * once a slot is granted.
 */
#include "refusal_log.h"

#include "file_store.h"
#include "request.h"
#include "text.h"

#include <chrono>
#include <cstdio>
#include <mutex>

namespace {

constexpr int LINES_PER_WINDOW = 10;
constexpr auto WINDOW = std::chrono::seconds(10);

// Whether a line may be written now; how many were held back before it.
bool may_write(std::uint64_t& held_back)
{
    static std::mutex mutex;
    static auto window_start = std::chrono::steady_clock::now();
    static int written = 0;
    static std::uint64_t suppressed = 0;
    std::lock_guard lock(mutex);
    auto now = std::chrono::steady_clock::now();
    // A window opens with the first call after the old one ran out, not on a fixed beat.
    if (now - window_start >= WINDOW) {
        window_start = now;
        written = 0;
    }
    if (written >= LINES_PER_WINDOW) {
        ++suppressed;
        return false;
    }
    ++written;
    // Handed over once, then counted afresh: 35 refusals in one window give 10 lines, and the next
    // window's first line reports 25.
    held_back = suppressed;
    suppressed = 0;
    return true;
}

}  // namespace

void log_size_refusal(const Outcome& o, const std::string& upload_root, std::uint64_t max_photo_bytes,
                      std::uint64_t min_free_bytes)
{
    if (!o.answer || !o.answer->refusal)
        return;
    Refusal refusal = *o.answer->refusal;
    if (refusal != Refusal::photo_too_large && refusal != Refusal::no_space && refusal != Refusal::body_too_large)
        return;
    std::uint64_t held_back = 0;
    if (!may_write(held_back))
        return;
    std::string line = "photo-intake: " + std::to_string(o.answer->status) + " " + std::string(o.head.method) +
                       " " + escaped(o.head.path) + ": " + refusal_text(refusal);
    if (std::optional<std::string_view> length = o.head.header("Content-Length"))
        line += "; Content-Length " + escaped(*length);
    if (std::optional<std::string_view> length = o.head.header("Upload-Length"))
        line += "; Upload-Length " + escaped(*length);
    if (refusal == Refusal::photo_too_large)
        line += "; max_photo_bytes " + std::to_string(max_photo_bytes);
    if (refusal == Refusal::no_space) {
        // Measured now, after the refusal, so the figure may differ from the one that caused it.
        StoreSpace space = store_space(upload_root);
        line += "; " + (space.known ? std::to_string(space.free_bytes) : std::string("unknown")) +
                " bytes free, min_free_bytes " + std::to_string(min_free_bytes);
    }
    if (held_back > 0)
        line += " (" + std::to_string(held_back) + " such lines held back before this one)";
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}
