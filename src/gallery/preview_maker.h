// The gallery's thumbnails and previews: made by the sandboxed helper
// (photo-intake-thumb), one process per photo, from a bounded queue run by a
// few worker threads; kept below the upload root in a hidden folder named by
// the photo's identity (size and SHA-256), so that every instance on the
// store shares them. A photo the helper cannot make (it crashed, ran out of
// time, or refused the file) gets a negative entry there and the placeholder.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The hidden folder of the cache, directly below the upload root.
inline constexpr const char* PREVIEWS_FOLDER = ".photo-intake-previews";

enum class PreviewKind { thumb, preview };

// What one run of the helper came to (the label of
// photo_intake_previews_total): made; refused (not an image it decodes, too
// many pixels); failed (the decode failed); crashed (killed by a signal:
// a limit, the seccomp filter); timeout (killed by the service); busy (the
// queue was full: nothing cached, asked again later).
enum class PreviewResult { made, refused, failed, crashed, timeout, busy };
const char* preview_result_label(PreviewResult result);

struct PreviewSettings {
    std::filesystem::path helper;       // the photo-intake-thumb executable
    std::filesystem::path upload_root;
    unsigned workers = 1;               // helpers at a time
    long long memory_mb = 1024;         // the helper's address-space limit
    long long seconds = 20;             // its CPU limit, and the wall-clock one
    long long max_pixels = 120'000'000; // declared size above which it refuses
    std::size_t queue_limit = 256;      // photos waiting at most; more: busy
};

// One run of the helper on an open photo: what came of it and the two JPEGs
// (empty unless made), and the helper's peak resident size.
struct HelperRun {
    PreviewResult result = PreviewResult::failed;
    std::string thumb, preview;
    std::string reason;  // the helper's last line on standard error, bounded
    long peak_rss_kb = 0;
    int pid = 0;
};
HelperRun run_helper(const PreviewSettings& settings, int photo_fd);

// The identity of a photo as the cache names it: "<size>-<sha256 hex>".
// Throws std::system_error when the file cannot be read.
std::string photo_identity(int photo_fd);

class PreviewMaker {
public:
    explicit PreviewMaker(PreviewSettings settings);
    ~PreviewMaker();
    PreviewMaker(const PreviewMaker&) = delete;
    PreviewMaker& operator=(const PreviewMaker&) = delete;

    // The JPEG of that kind for the photo at `photo` (a path already checked
    // to lie in the store), from the cache or made now, waiting for the
    // queue at most `wait`; none: the placeholder is shown instead.
    std::optional<std::string> jpeg(const std::filesystem::path& photo, PreviewKind kind,
                                    std::chrono::milliseconds wait);

    // Queues the photo to be made in the background, when there is room.
    void make_soon(const std::filesystem::path& photo);

    const PreviewSettings& settings() const { return settings_; }

private:
    struct Job {
        std::string identity;
        std::filesystem::path photo;
        bool done = false;
    };
    std::filesystem::path entry(const std::string& identity, const char* suffix) const;
    std::optional<std::string> cached(const std::string& identity, PreviewKind kind, bool& negative) const;
    std::shared_ptr<Job> enqueue(const std::string& identity, const std::filesystem::path& photo);
    void work();
    void make(const Job& queued);
    std::string identity_of(const std::filesystem::path& photo);

    const PreviewSettings settings_;
    std::mutex mutex_;
    std::condition_variable wake_, finished_;
    std::deque<std::shared_ptr<Job>> queue_;
    std::map<std::string, std::shared_ptr<Job>> pending_;  // queued or running, by identity
    bool stopping_ = false;
    std::vector<std::thread> workers_;
    // Digests already taken, by file (device, inode, size, change time).
    std::map<std::string, std::string> identities_;
};

// The JPEG shown where no thumbnail can be made: a small grey square.
const std::string& placeholder_jpeg();
