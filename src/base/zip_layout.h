// The layout of a ZIP archive of stored (uncompressed) entries whose sizes
// and CRC-32s are known before the first byte: every header, the central
// directory and the end records, at offsets fixed up front, so that any
// range of the archive can be made without making what comes before it.
// UTF-8 names (the language-encoding flag), ZIP64 fields wherever a size,
// an offset or the entry count needs them, no data descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ZipEntry {
    std::string name;  // UTF-8, "/" between folders
    std::uint64_t size = 0;
    std::uint32_t crc32 = 0;
    std::uint16_t dos_time = 0, dos_date = 0;  // MS-DOS local time and date
};

// Where the 32-bit fields and the 16-bit entry count end: a value at or
// above these is written as all ones with its ZIP64 form. Real archives use
// the defaults; tests lower them to reach every ZIP64 case with small sizes.
struct ZipLimits {
    std::uint64_t field = 0xFFFFFFFFu;
    std::uint64_t count = 0xFFFFu;
};

// One stretch of the archive: bytes the layout makes (a local header, a
// central directory record, the end records), or an entry's own data.
struct ZipPiece {
    enum Kind { local_header, data, central_header, end } kind = end;
    std::size_t entry = 0;  // for all but `end`
    std::uint64_t offset = 0, length = 0;
};

class ZipLayout {
public:
    explicit ZipLayout(std::vector<ZipEntry> entries, ZipLimits limits = {});

    std::uint64_t size() const { return size_; }
    const std::vector<ZipEntry>& entries() const { return entries_; }
    std::uint64_t local_offset(std::size_t entry) const { return local_offsets_[entry]; }
    std::uint64_t data_offset(std::size_t entry) const;
    std::uint64_t directory_offset() const { return directory_offset_; }
    std::uint64_t directory_size() const { return directory_size_; }
    // Whether the entry's local header carries ZIP64 sizes; whether its
    // central record carries a ZIP64 extra field; whether the end has the
    // ZIP64 end record and locator.
    bool zip64_sizes(std::size_t entry) const;
    bool zip64_central(std::size_t entry) const;
    bool zip64_end() const { return zip64_end_; }

    // The piece that holds byte `offset` (below size()); an empty entry's
    // data is never one.
    ZipPiece piece_at(std::uint64_t offset) const;
    // The bytes of a piece that is not an entry's data.
    std::string piece_bytes(const ZipPiece& piece) const;

private:
    std::uint64_t local_length(std::size_t entry) const;
    std::uint64_t central_length(std::size_t entry) const;
    std::uint64_t end_length() const;

    std::vector<ZipEntry> entries_;
    ZipLimits limits_;
    std::vector<std::uint64_t> local_offsets_, central_offsets_;
    std::uint64_t directory_offset_ = 0, directory_size_ = 0, size_ = 0;
    bool zip64_end_ = false;
};

// The MS-DOS time and date of a moment (seconds since the epoch) in the
// local time zone; before 1980 is 1980-01-01 00:00.
void dos_time_of(double seconds, std::uint16_t& time, std::uint16_t& date);
