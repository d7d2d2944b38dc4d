// EXIF in JPEG files: the Exif block found by a bounded walk of the JPEG's
// first segments, and its DateTimeOriginal read with libexif.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// How much of a JPEG's start is kept and walked for its Exif block.
inline constexpr std::size_t JPEG_HEAD_BYTES = 256 * 1024;

// The APP1 Exif block ("Exif\0\0" and the TIFF data) among the segments of
// `head`, the first bytes of a JPEG; nullopt when `head` is no JPEG or holds
// none before the image data, or a segment's length lies.
std::optional<std::string_view> jpeg_exif_block(std::string_view head);

// DateTimeOriginal of an Exif block ("Exif\0\0" then the TIFF data) as
// "YYYY-MM-DD", the date as the camera wrote it; nullopt when there is none,
// it is no calendar date, or its time ("YYYY:MM:DD HH:MM:SS") is no time of
// day. A time left blank (spaces, as EXIF writes an unknown one) or absent
// leaves the date standing.
std::optional<std::string> exif_date_original(std::string_view exif);

// "YYYY-MM-DD" when `text` begins with a calendar date written
// YYYY<sep>MM<sep>DD: a month from 01 to 12 and a day that month has
// (February 29 only in a Gregorian leap year: 2024 and 2000, not 2023 or
// 1900).
std::optional<std::string> calendar_date(std::string_view text, char separator);

// Whether `text` is exactly a time of day "HH:MM:SS": hours 00 to 23,
// minutes 00 to 59, seconds 00 to 60. A second 60 is a leap second, which
// UTC inserts and RFC 3339 allows; it is accepted at any minute, since
// where it falls in local time depends on the zone. 24:00:00 is not.
bool clock_time(std::string_view text);
