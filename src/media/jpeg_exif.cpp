/*
 * Finds the Exif block in the kept start of a JPEG and turns its DateTimeOriginal into a
 * YYYY-MM-DD day. jpeg_exif_block walks the segments and returns a view into the caller's buffer,
 * which exif_date_original hands to libexif; the text found there goes through exif_date,
 * calendar_date and clock_time. Each step answers nullopt or false on input it can't accept, so a
 * bad file yields no date.
 */
#include "jpeg_exif.h"

#include <libexif/exif-data.h>

#include <cstring>

namespace {

constexpr std::size_t MAX_EXIF_BYTES = 64 * 1024;  // an APP1 segment is at most 64 KiB
constexpr int MAX_SEGMENTS = 64;

// The cast matters where char is signed: there a 0xFF byte would turn negative and then into a
// huge unsigned value, and no marker would match.
unsigned byte_at(std::string_view s, std::size_t i)
{
    return static_cast<unsigned char>(s[i]);
}

// The value of a run of decimal digits (at most 4), or nullopt.
std::optional<int> number(std::string_view digits)
{
    // Four digits keep the value at 9999 or less, so the int below can't overflow. Signs and
    // spaces are rejected as well.
    if (digits.empty() || digits.size() > 4)
        return std::nullopt;
    int value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// `month` must already be 1 to 12, since it indexes the table; calendar_date checks it first.
int days_in_month(int year, int month)
{
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return month == 2 && leap ? 29 : days[month - 1];
}

// EXIF's "YYYY:MM:DD HH:MM:SS": the date, when the time after it is one,
// is left blank, or is not written at all.
std::optional<std::string> exif_date(std::string_view text)
{
    text = text.substr(0, text.find('\0'));
    std::optional<std::string> date = calendar_date(text, ':');
    if (!date || text.size() == 10)
        return date;
    // "2026:11:02 18:30:00" leaves " 18:30:00", nine characters with the leading space. A blank
    // time may keep its colons, so "  :  :  " also passes.
    std::string_view time = text.substr(10);
    if (time.size() != 9 || time[0] != ' ')
        return std::nullopt;
    time.remove_prefix(1);
    if (clock_time(time) || time.find_first_not_of(" :") == std::string_view::npos)
        return date;
    return std::nullopt;
}

}  // namespace

std::optional<std::string_view> jpeg_exif_block(std::string_view head)
{
    if (head.size() < 4 || byte_at(head, 0) != 0xFF || byte_at(head, 1) != 0xD8)
        return std::nullopt;
    std::size_t at = 2;
    // Four bytes must remain, two of marker and two of length. Fill bytes and markers without a
    // length use up turns of the loop too.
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
        // The length is big-endian and counts its own two bytes but not the marker. Bytes 00 10
        // give 16: a payload of 14 bytes at `at` + 4, and the next marker 18 bytes on.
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
    std::optional<int> year = number(text.substr(0, 4)), month = number(text.substr(5, 2)),
                       day = number(text.substr(8, 2));
    // The order of the tests matters: the values are read only once all three are present, and
    // days_in_month only after the month is in range.
    if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month))
        return std::nullopt;
    std::string out(text.substr(0, 10));
    out[4] = out[7] = '-';
    return out;
}

bool clock_time(std::string_view text)
{
    if (text.size() != 8 || text[2] != ':' || text[5] != ':')
        return false;
    std::optional<int> hour = number(text.substr(0, 2)), minute = number(text.substr(3, 2)),
                       second = number(text.substr(6, 2));
    return hour && minute && second && *hour <= 23 && *minute <= 59 && *second <= 60;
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
        date = exif_date(std::string_view(reinterpret_cast<const char*>(entry->data), entry->size));
    // The entry belongs to `data`, so the date is copied into its own string before this releases
    // both.
    exif_data_unref(data);
    return date;
}
