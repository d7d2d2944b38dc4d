// What one export of photos holds: the choice asked for (project, days,
// device), the photos published under it when the request began, what is
// known of each (size, CRC-32, SHA-256, capture date: worked out once and
// kept beside the store), and the archive they make: its ZIP layout, its
// manifest.csv, its ETag and its download name.
#pragma once

#include "photo_facts.h"
#include "posix_file.h"
#include "refusal.h"
#include "status_page.h"
#include "zip_layout.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// More photos than this in one export are refused: the snapshot is held in
// memory (some 200 bytes a photo).
inline constexpr std::size_t MAX_EXPORT_PHOTOS = 100000;

struct ExportQuery {
    std::string project;   // as asked
    std::string from, to;  // YYYY-MM-DD, both empty for every day
    std::string device;    // a device id or a folder's label; empty for every device
};

// The query read from its arguments (`arg` gives a query argument's value);
// a refusal when it cannot be used.
using QueryArgument = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<Refusal> read_export_query(const QueryArgument& arg, ExportQuery& out);

// Whether `text` is a real calendar date written YYYY-MM-DD.
bool is_calendar_date(std::string_view text);

struct ExportPhoto {
    std::filesystem::path relative;  // below the upload root; its name in the archive too
    std::uint32_t folder = 0;        // its day folder, in ExportListing::folders
    long long arrival_ms = 0;        // from its name
    FileIdentity identity;           // as listed
    std::optional<PhotoFacts> facts;
};

struct ExportFolder {
    std::string name;   // "2026-12-15_Cam 7"
    std::string label;  // "Cam 7": the device's label, or its id when it sent none
    std::string device_id, username;  // from the registry, when exactly one device goes by the label
};

struct ExportListing {
    std::string project_folder;  // below the upload root, in normal form
    std::vector<ExportFolder> folders;
    std::vector<ExportPhoto> photos;  // by day folder, then arrival
    std::optional<Refusal> refusal;   // the project leads outside the root, no photo matches, too many
};

// The published photos (photo_<ms><ext> files, nothing hidden) of the day
// folders the query chooses, with their facts where kept.
ExportListing list_export(const std::filesystem::path& upload_root, const ExportQuery& query,
                          const RegistryIndex* registry, std::size_t max_photos = MAX_EXPORT_PHOTOS);

// The memory that working out facts reads through, kept from one photo to
// the next (about 1.3 MiB).
struct FactsScratch {
    std::vector<char> block;
    std::string head;
};

// Reads the open photo once: its CRC-32, SHA-256 and capture date (from its
// EXIF, QuickTime or mp4 metadata). Throws std::system_error when it cannot
// be read whole.
PhotoFacts work_out_facts(int fd, std::uint64_t size, double arrival_seconds, FactsScratch& scratch);

// The photo's facts, kept ones when they are the file's, otherwise worked
// out and kept; none when the photo is gone. Throws on a read error.
std::optional<PhotoFacts> facts_for(const std::filesystem::path& upload_root, const std::filesystem::path& relative,
                                    FileIdentity& identity, FactsScratch& scratch);

// Works out the facts the listing lacks, in order, until `deadline`; photos
// that went in the meantime leave the listing. Returns how many still lack
// them.
std::size_t prepare_facts(const std::filesystem::path& upload_root, ExportListing& listing,
                          std::chrono::steady_clock::time_point deadline);

// The archive: <project>/manifest.csv first, then every photo as
// <project>/<day folder>/photo_<ms><ext>, stored.
class ExportArchive {
public:
    // Every photo of the listing must have its facts. The manifest's time
    // in the archive is the newest photo's arrival (`made_at`, seconds since
    // the epoch, without photos), so that the same photos make the same bytes.
    ExportArchive(ExportListing listing, double made_at, ZipLimits limits = {});

    const ZipLayout& layout() const { return layout_; }
    const std::string& etag() const { return etag_; }  // quoted, strong
    // Entry 0 is the manifest; entry i > 0 is photo i - 1.
    const ExportPhoto& photo_of_entry(std::size_t entry) const { return listing_.photos[entry - 1]; }
    // Manifest bytes from `offset` (below its size), at most `max`.
    std::string manifest_bytes(std::uint64_t offset, std::size_t max) const;
    std::uint64_t manifest_size() const { return row_offsets_.back(); }

private:
    std::string row(std::size_t index) const;  // 0: the header line, i: photo i - 1

    ExportListing listing_;
    std::vector<std::uint64_t> row_offsets_;  // rows + 1
    std::string etag_;  // made with the layout
    ZipLayout layout_;
};

// The name the download is saved as: "Bridge 12_2026-12-17.zip",
// "Bridge 12_2026-12-01_2026-12-17_Cam 7.zip"; "/" in a project becomes "_".
std::string export_file_name(const ExportQuery& query, const std::string& project_folder);
// Content-Disposition for it: an ASCII filename and the UTF-8 filename*.
std::string content_disposition(const std::string& file_name);
