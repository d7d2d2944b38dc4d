#include "jpeg_exif.h"

#include <libexif/exif-data.h>

#include <cstring>

namespace {

constexpr std::size_t MAX_EXIF_BYTES = 64 * 1024;  // an APP1 segment is at most 64 KiB
constexpr int MAX_SEGMENTS = 64;

unsigned byte_at(std::string_view s, std::size_t i)
{
    return static_cast<unsigned char>(s[i]);
}

}  // namespace

std::optional<std::string_view> jpeg_exif_block(std::string_view head)
{
    if (head.size() < 4 || byte_at(head, 0) != 0xFF || byte_at(head, 1) != 0xD8)
        return std::nullopt;
    std::size_t at = 2;
    for (int segments = 0; segments < MAX_SEGMENTS && at + 4 <= head.size(); ++segments) {
        if (byte_at(head, at) != 0xFF)
            return std::nullopt;  // not a marker: the walk lost its way
        unsigned marker = byte_at(head, at + 1);
        if (marker == 0xFF) {  // fill byte before a marker
            ++at;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA)  // end of image, start of scan: no metadata follows
            return std::nullopt;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // markers without a length
            at += 2;
            continue;
        }
        std::size_t length = byte_at(head, at + 2) * 256u + byte_at(head, at + 3);
        if (length < 2 || at + 2 + length > head.size())
            return std::nullopt;  // lies, or runs past what is kept
        std::string_view payload = head.substr(at + 4, length - 2);
        if (marker == 0xE1 && payload.size() > 6 && payload.substr(0, 6) == std::string_view("Exif\0\0", 6))
            return payload;
        at += 2 + length;
    }
    return std::nullopt;
}

std::optional<std::string> calendar_date(std::string_view text, char separator)
{
    if (text.size() < 10 || text[4] != separator || text[7] != separator)
        return std::nullopt;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
    int month = (text[5] - '0') * 10 + (text[6] - '0');
    int day = (text[8] - '0') * 10 + (text[9] - '0');
    if (month < 1 || month > 12 || day < 1 || day > 31)
        return std::nullopt;
    std::string out(text.substr(0, 10));
    out[4] = out[7] = '-';
    return out;
}

std::optional<std::string> exif_date_original(std::string_view exif)
{
    if (exif.size() < 14 || exif.size() > MAX_EXIF_BYTES + 6)
        return std::nullopt;
    ExifData* data = exif_data_new_from_data(reinterpret_cast<const unsigned char*>(exif.data()),
                                             static_cast<unsigned int>(exif.size()));
    if (!data)
        return std::nullopt;
    std::optional<std::string> date;
    ExifEntry* entry = exif_content_get_entry(data->ifd[EXIF_IFD_EXIF], EXIF_TAG_DATE_TIME_ORIGINAL);
    if (entry && entry->format == EXIF_FORMAT_ASCII && entry->data && entry->size >= 10)
        date = calendar_date(std::string_view(reinterpret_cast<const char*>(entry->data), entry->size), ':');
    exif_data_unref(data);
    return date;
}
