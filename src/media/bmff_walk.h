// ISO base media files (MP4, MOV, HEIC): a bounded walk of the box headers
// that finds where the file says it was made, reading only small metadata
// boxes and never the media data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Reads `size` bytes at `offset` into `out`; false when they cannot all be
// read.
using ReadAt = std::function<bool(std::uint64_t offset, std::size_t size, std::string& out)>;

// Whether a file's first bytes look like an ISO base media file.
bool looks_like_bmff(std::string_view head);

struct BmffDates {
    std::optional<std::string> exif;          // HEIC/HEIF: the Exif item, "Exif\0\0" then the TIFF data
    std::optional<std::string> quicktime;     // com.apple.quicktime.creationdate, as written
    std::optional<std::uint64_t> mvhd_since_1904;  // mvhd creation time (UTC seconds since 1904), when set
};

// What one walk may read in all: calls of `read`, and bytes. A real file
// needs a few dozen reads and well under a MiB (4,096 boxes, each header
// read at most twice, stay under the count); a file built to cost more
// (say, meta boxes each naming an Exif item of 16,000 one-byte pieces) is
// hostile, and gives no date at all once the budget is spent.
inline constexpr std::size_t BMFF_MAX_READS = 16384;
inline constexpr std::uint64_t BMFF_MAX_READ_BYTES = 16 * 1024 * 1024;

// Limits: at most 8 levels and 4,096 boxes walked; metadata boxes read only
// up to 64 KiB, the Exif item up to 256 KiB; BMFF_MAX_READS and
// BMFF_MAX_READ_BYTES in all. A box whose size lies ends the walk of its
// level; what was found before it stays (unless the budget runs out).
BmffDates bmff_dates(const ReadAt& read, std::uint64_t file_size);
