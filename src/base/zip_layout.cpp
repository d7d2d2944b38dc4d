/*
 * Works out where every byte of an uncompressed ZIP archive lies from the entries' names and sizes
 * alone, so that any part of it can be produced without building the whole. The constructor fixes
 * all offsets and the total size; piece_at then maps an offset to a header, an entry's data or the
 * end records, and piece_bytes writes any piece except data. The length methods and piece_bytes
 * describe the same bytes twice, so a field changed in one must be changed in the other, or every
 * later offset is wrong.
 */
#include "zip_layout.h"

#include <algorithm>
#include <ctime>
#include <stdexcept>

namespace {

constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;
constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr std::uint32_t ZIP64_END_SIGNATURE = 0x06064b50;
constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr std::uint32_t END_SIGNATURE = 0x06054b50;
constexpr std::uint16_t ZIP64_EXTRA_ID = 0x0001;
constexpr std::uint16_t UTF8_NAMES = 0x0800;  // general purpose bit 11
constexpr std::uint16_t STORED = 0;
constexpr std::uint16_t NEEDS_STORED = 10;  // version 1.0: stored entries
constexpr std::uint16_t NEEDS_ZIP64 = 45;   // version 4.5: ZIP64
constexpr std::uint16_t MADE_BY_UNIX = (3 << 8) | NEEDS_ZIP64;
// The high 16 bits of the external attributes carry the Unix mode, here a regular file with
// permissions 0644.
constexpr std::uint32_t REGULAR_FILE_0644 = 0100644u << 16;  // external attributes, Unix mode

constexpr std::uint64_t LOCAL_FIXED = 30, CENTRAL_FIXED = 46, END_FIXED = 22;
constexpr std::uint64_t ZIP64_END_LENGTH = 56, ZIP64_LOCATOR_LENGTH = 20;
// Tag and length (4 bytes), then the two 8-byte sizes: 20 bytes.
constexpr std::uint64_t ZIP64_LOCAL_EXTRA = 4 + 8 + 8;

// ZIP numbers are little-endian: through put32, 0x04034b50 goes out as 50 4B 03 04. Higher bits
// are dropped silently, so callers must first replace a value that does not fit.
void put16(std::string& out, std::uint64_t v)
{
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint64_t v)
{
    put16(out, v & 0xFFFF);
    put16(out, (v >> 16) & 0xFFFF);
}
void put64(std::string& out, std::uint64_t v)
{
    put32(out, v & 0xFFFFFFFFu);
    put32(out, v >> 32);
}

}  // namespace

// The order of steps matters: central header lengths depend on the local offsets, and the length
// of the end records depends on zip64_end_. The limits must not exceed what the 32-bit and 16-bit
// fields hold, or piece_bytes would cut values off; lower limits bring in ZIP64 earlier.
ZipLayout::ZipLayout(std::vector<ZipEntry> entries, ZipLimits limits) : entries_(std::move(entries)), limits_(limits)
{
    // The name's length is written to a 16-bit field, so a longer name could not be described.
    for (const ZipEntry& e : entries_)
        if (e.name.empty() || e.name.size() > 0xFFFF - 64)
            throw std::invalid_argument("ZIP entry name empty or too long");
    local_offsets_.reserve(entries_.size());
    central_offsets_.reserve(entries_.size());
    std::uint64_t at = 0;
    // Two entries with 5-byte names and sizes 100 and 50, below the limits, start at 0 and 135 (30
    // + 5 + 100); the directory then starts at 220 (135 + 35 + 50).
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        local_offsets_.push_back(at);
        at += local_length(i) + entries_[i].size;
    }
    directory_offset_ = at;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        central_offsets_.push_back(at);
        at += central_length(i);
    }
    directory_size_ = at - directory_offset_;
    // Any one of the three reaching its limit brings in the ZIP64 end records, even if the other
    // two would fit.
    zip64_end_ = entries_.size() >= limits_.count || directory_size_ >= limits_.field ||
                 directory_offset_ >= limits_.field;
    size_ = at + end_length();
}

std::uint64_t ZipLayout::data_offset(std::size_t entry) const
{
    return local_offsets_[entry] + local_length(entry);
}

// Reaching the limit is enough, because the field's highest value, all ones, is the marker for
// "see the ZIP64 field".
bool ZipLayout::zip64_sizes(std::size_t entry) const
{
    return entries_[entry].size >= limits_.field;
}

// A small entry that lies far into the archive needs ZIP64 in its central header only, as a local
// header does not hold its own offset.
bool ZipLayout::zip64_central(std::size_t entry) const
{
    return zip64_sizes(entry) || local_offsets_[entry] >= limits_.field;
}

std::uint64_t ZipLayout::local_length(std::size_t entry) const
{
    return LOCAL_FIXED + entries_[entry].name.size() + (zip64_sizes(entry) ? ZIP64_LOCAL_EXTRA : 0);
}

std::uint64_t ZipLayout::central_length(std::size_t entry) const
{
    // The ZIP64 extra field holds only the values that did not fit, in the
    // order: original size, compressed size, local header offset.
    std::uint64_t fields = (zip64_sizes(entry) ? 2 : 0) + (local_offsets_[entry] >= limits_.field ? 1 : 0);
    // A far offset alone adds 4 + 8 = 12 bytes; large sizes and a far offset together add 4 + 24 =
    // 28.
    return CENTRAL_FIXED + entries_[entry].name.size() + (fields ? 4 + 8 * fields : 0);
}

std::uint64_t ZipLayout::end_length() const
{
    return (zip64_end_ ? ZIP64_END_LENGTH + ZIP64_LOCATOR_LENGTH : 0) + END_FIXED;
}

// Returns the whole piece holding the offset, with its start and length, so a caller wanting bytes
// from the middle must skip the difference itself.
ZipPiece ZipLayout::piece_at(std::uint64_t offset) const
{
    if (offset >= size_)
        throw std::out_of_range("offset past the end of the archive");
    if (offset < directory_offset_) {
        // Finds the last entry starting at or before the offset. The first starts at 0, so the
        // subtraction cannot go below zero. With starts 0 and 135, offset 140 gives entry 1, whose
        // header covers 135 to 169.
        auto after = std::upper_bound(local_offsets_.begin(), local_offsets_.end(), offset);
        auto i = static_cast<std::size_t>(after - local_offsets_.begin()) - 1;
        std::uint64_t data = data_offset(i);
        if (offset < data)
            return {ZipPiece::local_header, i, local_offsets_[i], data - local_offsets_[i]};
        // An empty entry never gets here: its data would start where the next piece does, and that
        // piece is found instead.
        return {ZipPiece::data, i, data, entries_[i].size};
    }
    std::uint64_t end = directory_offset_ + directory_size_;
    if (offset < end) {
        auto after = std::upper_bound(central_offsets_.begin(), central_offsets_.end(), offset);
        auto i = static_cast<std::size_t>(after - central_offsets_.begin()) - 1;
        return {ZipPiece::central_header, i, central_offsets_[i], central_length(i)};
    }
    // The ZIP64 records, if present, and the plain end record form one piece. With no entries,
    // offset 0 already falls here.
    return {ZipPiece::end, 0, end, size_ - end};
}

std::string ZipLayout::piece_bytes(const ZipPiece& piece) const
{
    std::string out;
    const std::uint64_t ones32 = 0xFFFFFFFFu;
    if (piece.kind == ZipPiece::local_header) {
        const ZipEntry& e = entries_[piece.entry];
        bool big = zip64_sizes(piece.entry);
        put32(out, LOCAL_SIGNATURE);
        put16(out, big ? NEEDS_ZIP64 : NEEDS_STORED);
        put16(out, UTF8_NAMES);
        put16(out, STORED);
        put16(out, e.dos_time);
        put16(out, e.dos_date);
        put32(out, e.crc32);
        // Stored data has the same compressed and uncompressed size, so one value serves both
        // fields.
        put32(out, big ? ones32 : e.size);  // compressed
        put32(out, big ? ones32 : e.size);  // uncompressed
        put16(out, e.name.size());
        put16(out, big ? ZIP64_LOCAL_EXTRA : 0);
        out += e.name;
        if (big) {
            // A local header's ZIP64 field must carry both sizes, 16 bytes in all.
            put16(out, ZIP64_EXTRA_ID);
            put16(out, 16);
            put64(out, e.size);  // uncompressed
            put64(out, e.size);  // compressed
        }
    } else if (piece.kind == ZipPiece::central_header) {
        const ZipEntry& e = entries_[piece.entry];
        bool big = zip64_sizes(piece.entry);
        bool far = local_offsets_[piece.entry] >= limits_.field;
        // Must match the count in central_length, which has already fixed this header's length.
        std::uint64_t fields = (big ? 2 : 0) + (far ? 1 : 0);
        put32(out, CENTRAL_SIGNATURE);
        put16(out, MADE_BY_UNIX);
        put16(out, fields ? NEEDS_ZIP64 : NEEDS_STORED);
        put16(out, UTF8_NAMES);
        put16(out, STORED);
        put16(out, e.dos_time);
        put16(out, e.dos_date);
        put32(out, e.crc32);
        put32(out, big ? ones32 : e.size);
        put32(out, big ? ones32 : e.size);
        put16(out, e.name.size());
        put16(out, fields ? 4 + 8 * fields : 0);
        put16(out, 0);  // comment
        put16(out, 0);  // disk number start
        put16(out, 0);  // internal attributes
        put32(out, REGULAR_FILE_0644);
        put32(out, far ? ones32 : local_offsets_[piece.entry]);
        out += e.name;
        if (fields) {
            put16(out, ZIP64_EXTRA_ID);
            put16(out, 8 * fields);
            // The sizes go before the offset: readers tell the values apart only by their order
            // and by which fields above hold all ones.
            if (big) {
                put64(out, e.size);
                put64(out, e.size);
            }
            if (far)
                put64(out, local_offsets_[piece.entry]);
        }
    } else if (piece.kind == ZipPiece::end) {
        std::uint64_t count = entries_.size();
        if (zip64_end_) {
            std::uint64_t record = directory_offset_ + directory_size_;
            put32(out, ZIP64_END_SIGNATURE);
            // The signature (4) and this field (8) are not counted, which leaves 44.
            put64(out, ZIP64_END_LENGTH - 12);  // the record's size after this field
            put16(out, MADE_BY_UNIX);
            put16(out, NEEDS_ZIP64);
            put32(out, 0);  // this disk
            put32(out, 0);  // the disk the directory starts on
            put64(out, count);
            put64(out, count);
            put64(out, directory_size_);
            put64(out, directory_offset_);
            put32(out, ZIP64_LOCATOR_SIGNATURE);
            put32(out, 0);  // the disk of the ZIP64 end record
            // The locator points at the ZIP64 end record, which starts right after the directory.
            put64(out, record);
            put32(out, 1);  // disks in all
        }
        const std::uint64_t ones16 = 0xFFFF;
        put32(out, END_SIGNATURE);
        put16(out, 0);
        put16(out, 0);
        // Each field is replaced only when its own value reaches the limit; the others keep their
        // real values even beside ZIP64 records.
        put16(out, count >= limits_.count ? ones16 : count);
        put16(out, count >= limits_.count ? ones16 : count);
        put32(out, directory_size_ >= limits_.field ? ones32 : directory_size_);
        put32(out, directory_offset_ >= limits_.field ? ones32 : directory_offset_);
        put16(out, 0);  // comment
    } else {
        // The layout knows only sizes, so the caller must supply an entry's content itself.
        throw std::logic_error("an entry's data is not made by the layout");
    }
    return out;
}

// Converts to local time in the packed DOS form, which has no time zone; fractions of a second are
// dropped.
void dos_time_of(double seconds, std::uint16_t& time, std::uint16_t& date)
{
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    ::localtime_r(&t, &local);
    // tm_year counts from 1900 and DOS years from 1980, so an earlier date would give a negative
    // year.
    if (local.tm_year < 80) {
        time = 0;
        date = (1 << 5) | 1;  // 1980-01-01
        return;
    }
    // The year has 7 bits, so 2107 is the last one; later years would spill out of the field.
    // Month, day and time are kept.
    if (local.tm_year > 80 + 127)
        local.tm_year = 80 + 127;
    // Seconds are halved to fit 5 bits, so odd ones round down. 2024-05-17 13:45:30 gives time
    // 0x6DAF (13, 45, 15) and date 0x58B1 (44, 5, 17).
    time = static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
    date = static_cast<std::uint16_t>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
}
