// GET /export.zip: a ZIP of a project's photos (a day, a range of days, one
// device), from a snapshot taken as the request begins, streamed in
// constant memory with its exact length up front, resumable with Range and
// If-Range; at most `export_max_concurrent` at once. The facts every
// archive needs of a photo (CRC-32, SHA-256) are worked out in the
// background as photos are stored, and for older photos by the first export
// that needs them.
#pragma once

#include "export_snapshot.h"
#include "pipeline.h"
#include "routes.h"
#include "status_page.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

inline constexpr const char* EXPORT_PATH = "/export.zip";
// How long the first export of photos without facts works them out before
// it answers 503 (what it worked out is kept: the next try goes on).
inline constexpr std::chrono::seconds EXPORT_PREPARE_TIME{20};
// Photos stored and waiting for their facts to be worked out; beyond this
// the first export that needs them works them out.
inline constexpr std::size_t EXPORT_FACTS_QUEUE = 10000;

// A Range header against an archive of `size` bytes: none (or one to
// ignore: malformed, several ranges), one range, or one past the end.
struct ByteRange {
    enum Kind { none, one, unsatisfiable } kind = none;
    std::uint64_t first = 0, last = 0;  // inclusive, for `one`
};
ByteRange parse_byte_range(std::string_view header, std::uint64_t size);

struct ExportSettings {
    std::filesystem::path upload_root;
    unsigned max_concurrent = 2;
    std::function<std::shared_ptr<const RegistryIndex>()> registry;  // the registry as last saved, may give null
};

class Exports {
public:
    explicit Exports(ExportSettings settings);
    ~Exports();
    Exports(const Exports&) = delete;
    Exports& operator=(const Exports&) = delete;

    // GET /export.zip, for operators.
    Route route();
    // For the export route: keeps its query and Range, If-Range headers.
    std::optional<HeadRefusal> check_head(const RequestHead& head, RequestScope& scope);
    // A photo just stored (`saved_as`, below the upload root as the answer
    // names it): its facts are worked out in the background.
    void photo_stored(const std::filesystem::path& saved_as);
    // Waits until the background has worked out what it was given (tests).
    void settle();

    Answer answer(const Request& request);

private:
    void work(std::stop_token stop);

    ExportSettings settings_;
    std::shared_ptr<std::atomic<unsigned>> running_ = std::make_shared<std::atomic<unsigned>>(0);
    std::mutex mutex_;
    std::condition_variable_any wake_, idle_;
    std::deque<std::filesystem::path> queue_;
    bool busy_ = false;
    std::jthread worker_;
};
