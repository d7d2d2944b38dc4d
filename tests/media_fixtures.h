// Small media files built byte by byte for the capture-date tests: TIFF/EXIF
// blocks, JPEGs around them, and ISO base media boxes (MP4, MOV, HEIC).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

namespace media {

inline std::string le16(unsigned v) { return {char(v & 0xFF), char(v >> 8 & 0xFF)}; }
inline std::string le32(std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
inline std::string be16(unsigned v) { return {char(v >> 8 & 0xFF), char(v & 0xFF)}; }
inline std::string be32(std::uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }

// A little-endian TIFF block with IFD0 pointing to an Exif IFD that holds
// DateTimeOriginal ("2026:11:02 18:30:00") and, if given, OffsetTimeOriginal.
// `exif_ifd_at` other than 0 points the Exif IFD elsewhere (a loop, say).
inline std::string exif_tiff(const std::string& when, const std::string& offset = "", std::uint32_t exif_ifd_at = 0)
{
    std::string date = when + std::string(1, '\0');  // 20 bytes with its NUL
    std::string zone = offset.empty() ? "" : offset + std::string(1, '\0');
    const std::uint32_t ifd0 = 8, exif_ifd = ifd0 + 2 + 12 + 4;
    const unsigned entries = zone.empty() ? 1 : 2;
    const std::uint32_t values = exif_ifd + 2 + 12 * entries + 4;
    std::string t = "II*" + std::string(1, '\0') + le32(ifd0);
    t += le16(1) + le16(0x8769) + le16(4) + le32(1) + le32(exif_ifd_at ? exif_ifd_at : exif_ifd) + le32(0);
    t += le16(entries) + le16(0x9003) + le16(2) + le32(static_cast<std::uint32_t>(date.size())) + le32(values);
    if (!zone.empty())
        t += le16(0x9011) + le16(2) + le32(static_cast<std::uint32_t>(zone.size())) +
             le32(values + static_cast<std::uint32_t>(date.size()));
    t += le32(0) + date + zone;
    return t;
}

inline std::string exif_block(const std::string& tiff) { return std::string("Exif\0\0", 6) + tiff; }

inline std::string jpeg_segment(unsigned marker, const std::string& payload)
{
    return std::string{char(0xFF), char(marker)} + be16(static_cast<unsigned>(payload.size() + 2)) + payload;
}

// SOI, `before` (other segments), APP1 with the Exif block unless empty,
// a quantisation table, the scan and EOI.
inline std::string jpeg(const std::string& exif, const std::string& before = "")
{
    std::string j = {char(0xFF), char(0xD8)};
    j += before;
    if (!exif.empty())
        j += jpeg_segment(0xE1, exif);
    j += jpeg_segment(0xDB, std::string(65, '\x01'));
    j += std::string{char(0xFF), char(0xDA)} + be16(8) + std::string(6, '\0') + std::string(3000, '\x55');
    return j + std::string{char(0xFF), char(0xD9)};
}

inline std::string box(const std::string& type, const std::string& payload)
{
    return be32(static_cast<std::uint32_t>(payload.size() + 8)) + type + payload;
}
inline std::string full_box(const std::string& type, unsigned version, const std::string& payload)
{
    return box(type, std::string{char(version), 0, 0, 0} + payload);
}

// mvhd (version 0) with a creation time in seconds since 1904.
inline std::string mvhd(std::uint32_t created_since_1904)
{
    return full_box("mvhd", 0, be32(created_since_1904) + be32(created_since_1904) + be32(600) + be32(600) +
                                   std::string(80, '\0'));
}

inline std::string ftyp(const std::string& brand) { return box("ftyp", brand + be32(0) + brand); }

// A QuickTime meta box naming com.apple.quicktime.creationdate.
inline std::string quicktime_meta(const std::string& creation)
{
    std::string key = "com.apple.quicktime.creationdate";
    std::string keys = full_box("keys", 0, be32(1) + be32(static_cast<std::uint32_t>(key.size() + 8)) + "mdta" + key);
    std::string item = box(std::string("\0\0\0\x01", 4), box("data", be32(1) + be32(0) + creation));
    return box("meta", full_box("hdlr", 0, be32(0) + "mdta" + std::string(12, '\0') + std::string(1, '\0')) + keys +
                           box("ilst", item));
}

// A HEIC: ftyp, a meta box naming `tiles` image items and then the Exif
// item (as a camera's grid of tiles does), their bytes in mdat.
inline std::string heic(const std::string& tiff, unsigned tiles = 0)
{
    const std::string tile(2000, '\x42');
    std::string item = be32(6) + exif_block(tiff);  // the offset of the TIFF header past "Exif\0\0"
    auto build = [&](std::uint32_t data_at) {
        std::string infes, extents;
        std::uint32_t at = data_at;
        for (unsigned id = 1; id <= tiles + 1; ++id) {
            bool exif = id == tiles + 1;
            infes += full_box("infe", 2, be16(id) + be16(0) + (exif ? "Exif" : "hvc1") + std::string(1, '\0'));
            std::uint32_t length = static_cast<std::uint32_t>(exif ? item.size() : tile.size());
            extents += be16(id) + be16(0) + be16(1) + be32(at) + be32(length);
            at += length;
        }
        std::string iinf = full_box("iinf", 0, be16(tiles + 1) + infes);
        std::string iloc = full_box("iloc", 0, std::string{char(0x44), 0} + be16(tiles + 1) + extents);
        std::string hdlr = full_box("hdlr", 0, be32(0) + "pict" + std::string(12, '\0') + std::string(1, '\0'));
        return ftyp("heic") + full_box("meta", 0, hdlr + iinf + iloc);
    };
    std::string head = build(0);
    std::string data;
    for (unsigned i = 0; i < tiles; ++i)
        data += tile;
    return build(static_cast<std::uint32_t>(head.size() + 8)) + box("mdat", data + item);
}

// A meta box naming an Exif item of `extents` one-byte pieces, each read
// from file offset `base`. With a byte there that makes the item's TIFF
// offset point past its end, the item gives nothing and the walk goes on to
// the next such box; 16,379 pieces fill the 64 KiB a metadata box may have.
inline std::string exif_in_pieces_meta(std::uint32_t base, unsigned extents)
{
    std::string infe = full_box("infe", 2, be16(1) + be16(0) + "Exif" + std::string(1, '\0'));
    std::string iinf = full_box("iinf", 0, be16(1) + infe);
    std::string pieces;
    for (unsigned i = 0; i < extents; ++i)
        pieces += be32(1);  // no offset (offset size 0), a length of 1
    // offset size 0, length size 4, base offset size 4
    std::string iloc = full_box("iloc", 0, std::string{char(0x04), char(0x40)} + be16(1) + be16(1) + be16(0) + be32(base) +
                                               be16(extents) + pieces);
    std::string hdlr = full_box("hdlr", 0, be32(0) + "pict" + std::string(12, '\0') + std::string(1, '\0'));
    return full_box("meta", 0, hdlr + iinf + iloc);
}

// A meta box whose iinf (naming an Exif item) and iloc (locating none) are
// each about 64 KiB: every such box costs the walk 128 KiB of reads.
inline std::string bulky_meta()
{
    std::string infe = full_box("infe", 2, be16(1) + be16(0) + "Exif" + std::string(1, '\0'));
    std::string iinf = full_box("iinf", 0, be16(1) + infe + box("free", std::string(65000, '\0')));
    std::string iloc = full_box("iloc", 0, std::string{char(0x44), 0} + be16(1) + be16(2) + be16(0) + be16(0) +
                                               std::string(65000, '\0'));
    std::string hdlr = full_box("hdlr", 0, be32(0) + "pict" + std::string(12, '\0') + std::string(1, '\0'));
    return full_box("meta", 0, hdlr + iinf + iloc);
}

// A large file read lazily: `head`, then `unit` `count` times.
struct RepeatedFile {
    std::string head, unit;
    std::uint64_t count = 0;

    std::uint64_t size() const { return head.size() + unit.size() * count; }
    bool read(std::uint64_t offset, std::size_t n, std::string& out) const
    {
        if (offset > size() || n > size() - offset)
            return false;
        out.clear();
        while (n > 0) {
            std::size_t take = 0;
            if (offset < head.size()) {
                take = std::min<std::uint64_t>(n, head.size() - offset);
                out.append(head, offset, take);
            } else {
                std::size_t in_unit = (offset - head.size()) % unit.size();
                take = std::min(n, unit.size() - in_unit);
                out.append(unit, in_unit, take);
            }
            offset += take;
            n -= take;
        }
        return true;
    }
};

}  // namespace media
