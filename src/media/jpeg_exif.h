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
// "YYYY-MM-DD", the date as the camera wrote it; nullopt when there is none
// or it is no calendar date.
std::optional<std::string> exif_date_original(std::string_view exif);

// "YYYY-MM-DD" when `text` begins with a calendar date written
// YYYY<sep>MM<sep>DD.
std::optional<std::string> calendar_date(std::string_view text, char separator);
