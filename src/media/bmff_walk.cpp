/*
 * Walks the nested boxes of a media file and collects up to three dates: an Exif block, a
 * QuickTime creation date and the movie header's time. bmff_dates starts one Walk over the whole
 * file; walk descends into containers and hands mvhd and meta boxes to their own readers. children
 * lists the boxes of a range and body_of loads a small one whole. All of them go through
 * Walk::read, so one budget covers the whole file, and overrunning it discards even the dates
 * already found.
 */
#include "bmff_walk.h"

#include <vector>

namespace {

constexpr int MAX_DEPTH = 8;
constexpr int MAX_BOXES = 4096;
constexpr std::size_t MAX_META_BOX = 64 * 1024;
constexpr std::size_t MAX_EXIF_ITEM = 256 * 1024;

// Reads a big-endian number of up to 8 bytes; 00 00 01 02 gives 258. The caller must have checked
// that the bytes are there, as nothing is checked here. Zero bytes give 0, which iloc's optional
// fields rely on.
std::uint64_t be(std::string_view s, std::size_t at, std::size_t bytes)
{
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i)
        v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
}

// The body starts after the header and end is one past the last byte, so end - body is the body's
// length.
struct Box {
    std::string type;
    std::uint64_t body = 0, end = 0;  // offsets in the file
};

struct Walk {
    const ReadAt& file;
    // Counts boxes over all levels together, not per parent, so deep nesting cannot multiply the
    // work.
    int boxes = 0;
    std::size_t reads = 0;
    std::uint64_t bytes_read = 0;
    bool spent = false;  // the budget ran out: every read fails from then on
    BmffDates found;

    // Every read of the walk, within its budget.
    bool read(std::uint64_t offset, std::size_t size, std::string& out)
    {
        // bytes_read never passes the maximum, so the subtraction cannot wrap. A read the file
        // itself fails returns false without setting spent, and so does not throw away earlier
        // finds.
        if (spent || reads >= BMFF_MAX_READS || size > BMFF_MAX_READ_BYTES - bytes_read) {
            spent = true;
            return false;
        }
        ++reads;
        bytes_read += size;
        return file(offset, size, out);
    }

    // The boxes between `from` and `to`, each checked against its parent.
    std::vector<Box> children(std::uint64_t from, std::uint64_t to)
    {
        std::vector<Box> out;
        std::string head;
        for (std::uint64_t at = from; at + 8 <= to && boxes < MAX_BOXES; ++boxes) {
            if (!read(at, 8, head))
                break;
            std::uint64_t size = be(head, 0, 4), header = 8;
            std::string type = head.substr(4, 4);
            // A 32-bit size of 1 means the real size follows the type as 64 bits, which makes the
            // header 16 bytes long.
            if (size == 1) {
                if (at + 16 > to || !read(at + 8, 8, head))
                    break;
                size = be(head, 0, 8);
                header = 16;
            } else if (size == 0) {
                size = to - at;  // to the end of its parent
            }
            // Compared with the space left rather than by adding to at, since a 64-bit size could
            // wrap the sum. A size of at least the header also guarantees that the loop moves
            // forward.
            if (size < header || size > to - at)
                break;  // a size that lies
            out.push_back({type, at + header, at + size});
            at += size;
        }
        return out;
    }

    // A small box's body whole, or nothing when it is larger than `limit`.
    std::optional<std::string> body_of(const Box& box, std::size_t limit)
    {
        // Checked before reading, so a huge declared size costs neither memory nor budget.
        if (box.end - box.body > limit)
            return std::nullopt;
        std::string out;
        if (!read(box.body, static_cast<std::size_t>(box.end - box.body), out))
            return std::nullopt;
        return out;
    }

    void mvhd(const Box& box)
    {
        std::optional<std::string> b = body_of(box, 256);
        if (!b || b->size() < 12)
            return;
        unsigned version = static_cast<unsigned char>((*b)[0]);
        // The time follows 4 bytes of version and flags: 8 bytes wide in version 1, else 4. The
        // 12-byte minimum above covers both. Zero means unset, and the first time found is kept.
        std::uint64_t created = version == 1 ? (b->size() >= 12 ? be(*b, 4, 8) : 0) : be(*b, 4, 4);
        if (created > 0 && !found.mvhd_since_1904)
            found.mvhd_since_1904 = created;
    }

    // keys: the names; ilst: items by 1-based key index, each with a data box.
    void quicktime_keys(const Box& keys_box, const Box& ilst_box, int depth)
    {
        std::optional<std::string> keys = body_of(keys_box, MAX_META_BOX);
        if (!keys || keys->size() < 8)
            return;
        std::uint64_t count = be(*keys, 4, 4), wanted = 0;
        std::size_t at = 8;
        // Each entry's size includes its own 8 bytes of size and namespace, so the 32-character
        // name wanted here sits in an entry of 40. The count comes from the file, so the loop also
        // stops at the end of the box.
        for (std::uint64_t i = 1; i <= count && at + 8 <= keys->size(); ++i) {
            std::uint64_t size = be(*keys, at, 4);
            if (size < 8 || size > keys->size() - at)
                return;
            if (std::string_view(*keys).substr(at + 8, size - 8) == "com.apple.quicktime.creationdate")
                wanted = i;
            at += size;
        }
        if (wanted == 0 || depth >= MAX_DEPTH)
            return;
        for (const Box& item : children(ilst_box.body, ilst_box.end)) {
            // In ilst the four type bytes are not letters but the key's number: 00 00 00 03
            // belongs to the third key.
            if (be(item.type, 0, 4) != wanted)
                continue;
            for (const Box& data : children(item.body, item.end)) {
                std::optional<std::string> value = data.type == "data" ? body_of(data, 256) : std::nullopt;
                if (value && value->size() > 8)
                    found.quicktime = value->substr(8);  // after its type and locale
            }
        }
    }

    // HEIF: iinf names the Exif item, iloc says where its bytes are.
    void heif_exif(const Box& iinf_box, const Box& iloc_box, int depth)
    {
        std::optional<std::string> iinf = body_of(iinf_box, MAX_META_BOX);
        if (!iinf || iinf->size() < 6 || depth >= MAX_DEPTH)
            return;
        // Skips version and flags (4 bytes) and the entry count, which is 2 bytes in version 0 and
        // 4 after it. The count itself is not used; the box's end bounds the entries.
        std::uint64_t first = iinf_box.body + ((*iinf)[0] == 0 ? 6 : 8);
        std::optional<std::uint64_t> exif_id;
        for (const Box& infe : children(first, iinf_box.end)) {
            std::optional<std::string> b = infe.type == "infe" ? body_of(infe, 1024) : std::nullopt;
            if (!b || b->size() < 4)
                continue;
            unsigned version = static_cast<unsigned char>((*b)[0]);
            std::size_t id_bytes = version >= 3 ? 4 : 2;
            // Past version and flags come the item id, 2 bytes of protection index and the
            // 4-letter item type. With a 2-byte id the type is at byte 8 and the body needs 12
            // bytes; with a 4-byte id it is at 10 and needs 14.
            if (version < 2 || b->size() < 4 + id_bytes + 2 + 4)
                continue;
            if (b->substr(4 + id_bytes + 2, 4) == "Exif")
                exif_id = be(*b, 4, id_bytes);
        }
        if (!exif_id)
            return;
        std::optional<std::string> iloc = body_of(iloc_box, MAX_META_BOX);
        if (!iloc || iloc->size() < 8)
            return;
        const std::string& l = *iloc;
        unsigned version = static_cast<unsigned char>(l[0]);
        // Each half of these bytes gives a field width: 0x44 means 4-byte offsets and 4-byte
        // lengths.
        std::size_t offset_size = static_cast<unsigned char>(l[4]) >> 4, length_size = static_cast<unsigned char>(l[4]) & 15;
        std::size_t base_size = static_cast<unsigned char>(l[5]) >> 4;
        std::size_t index_size = (version == 1 || version == 2) ? (static_cast<unsigned char>(l[5]) & 15) : 0;
        // Keeps every width within the 8 bytes that be can hold.
        for (std::size_t s : {offset_size, length_size, base_size, index_size})
            if (s != 0 && s != 4 && s != 8)
                return;
        std::size_t id_bytes = version < 2 ? 2 : 4;
        std::size_t at = 6;
        // Reads the next field and moves the cursor past it, or returns false at the end of the
        // box. A width of 0 succeeds with the value 0.
        auto take = [&](std::size_t bytes, std::uint64_t& v) {
            if (at + bytes > l.size())
                return false;
            v = be(l, at, bytes);
            at += bytes;
            return true;
        };
        std::uint64_t items = 0;
        if (!take(id_bytes, items))
            return;
        for (std::uint64_t i = 0; i < items; ++i) {
            std::uint64_t id = 0, method = 0, reference = 0, base = 0, extents = 0;
            if (!take(id_bytes, id) || ((version == 1 || version == 2) && !take(2, method)) || !take(2, reference) ||
                !take(base_size, base) || !take(2, extents))
                return;
            std::string bytes;
            for (std::uint64_t e = 0; e < extents; ++e) {
                std::uint64_t index = 0, offset = 0, length = 0;
                if (!take(index_size, index) || !take(offset_size, offset) || !take(length_size, length))
                    return;
                // Other items are skipped only after their fields are taken, because the entries
                // vary in length and the cursor must land on the next one. Only data at plain file
                // offsets in this same file is followed.
                if (id != *exif_id || (method & 15) != 0 || reference != 0)
                    continue;
                std::string piece;
                // Every piece is held to the room left, so bytes never exceeds MAX_EXIF_ITEM and
                // the subtraction cannot wrap.
                if (length == 0 || length > MAX_EXIF_ITEM - bytes.size() || !read(base + offset, length, piece))
                    return;
                bytes += piece;
            }
            if (id == *exif_id && bytes.size() > 4) {
                // The item starts with the offset of the TIFF header after it.
                std::uint64_t tiff = 4 + be(bytes, 0, 4);
                // If the item starts with 00 00 00 06 and then "Exif\0\0", the TIFF data begins at
                // 4 + 6 = 10. The prefix is put back in one fixed form, with its length given
                // because it holds null bytes.
                if (tiff < bytes.size())
                    found.exif = std::string("Exif\0\0", 6) + bytes.substr(tiff);
                return;
            }
        }
    }

    // A meta box: ISO's is a full box (version and flags first), QuickTime's
    // inside moov is not; its first child tells which.
    void meta(const Box& box, int depth)
    {
        std::string probe;
        std::uint64_t first = box.body;
        if (box.end - box.body < 8 || !read(box.body, 8, probe))
            return;
        // Without version and flags, the first child's type sits at bytes 4 to 7 of the body. In a
        // full box those bytes are the child's size, so the children start 4 bytes later.
        if (probe.substr(4, 4) != "hdlr")
            first += 4;
        std::optional<Box> keys, ilst, iinf, iloc;
        for (const Box& child : children(first, box.end)) {
            if (child.type == "keys") keys = child;
            else if (child.type == "ilst") ilst = child;
            else if (child.type == "iinf") iinf = child;
            else if (child.type == "iloc") iloc = child;
        }
        // Acted on only after all children are seen, because each reader needs two boxes and they
        // may come in either order.
        if (keys && ilst)
            quicktime_keys(*keys, *ilst, depth + 1);
        if (iinf && iloc && !found.exif)
            heif_exif(*iinf, *iloc, depth + 1);
    }

    void walk(std::uint64_t from, std::uint64_t to, int depth)
    {
        // Bounds the recursion, since the nesting depth is up to the file.
        if (depth >= MAX_DEPTH)
            return;
        // Boxes of other types, such as mdat, cost only their header read: their bodies are
        // stepped over.
        for (const Box& box : children(from, to)) {
            if (box.type == "moov" || box.type == "udta")
                walk(box.body, box.end, depth + 1);
            else if (box.type == "mvhd")
                mvhd(box);
            else if (box.type == "meta")
                meta(box, depth);
        }
    }
};

}  // namespace

bool looks_like_bmff(std::string_view head)
{
    // Looks at the type of the first box only; its size is left for the walk to check.
    if (head.size() < 8)
        return false;
    std::string_view type = head.substr(4, 4);
    return type == "ftyp" || type == "moov" || type == "mdat" || type == "wide" || type == "free" || type == "skip";
}

BmffDates bmff_dates(const ReadAt& read, std::uint64_t file_size)
{
    // Positional values, so they must follow the order of Walk's fields. Walk keeps only a
    // reference to read, which has to outlive it.
    Walk w{read, 0, 0, 0, false, {}};
    w.walk(0, file_size, 0);
    if (w.spent)
        return {};
    return w.found;
}
