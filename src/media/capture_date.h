// The day a photo was taken, for "folder_date": "capture": from its EXIF
// (JPEG, HEIC), QuickTime creation date or mp4 creation time, or the form's
// captured_at; dates that cannot be right are passed over.
#pragma once

#include "bmff_walk.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

enum class DateSource { exif, quicktime, mp4, form, none };

// "exif", "quicktime", "mp4", "form", "none".
const char* source_name(DateSource source);

struct CaptureDate {
    std::string day;  // YYYY-MM-DD; empty with DateSource::none
    DateSource source = DateSource::none;
};

struct CaptureInput {
    std::string_view head;       // the file's first bytes, as kept while it streamed
    const ReadAt* read = nullptr;  // the whole staged file, for ISO base media boxes
    std::uint64_t size = 0;
    std::string_view captured_at;  // the form field, maybe empty
    double arrival = 0;            // seconds since the epoch
};

// The first plausible date of: EXIF DateTimeOriginal, the QuickTime creation
// date, the mp4 creation time (in the local time zone), captured_at.
// Plausible: from 1990-01-01 to a day after arrival. Never throws.
CaptureDate capture_date(const CaptureInput& input);

// The date of an RFC 3339 time ("2026-11-02T18:30:00+01:00") as written;
// nullopt unless the date is a calendar date and the time a time of day
// (see clock_time: a leap second 60 counts, hour 24 does not).
std::optional<std::string> rfc3339_date(std::string_view text);

// The date of a time as a QuickTime creation date writes it, in ISO 8601
// with any zone or none ("2026-11-02T23:30:00-0800"), or a bare date; the
// same checks of date and time.
std::optional<std::string> written_date(std::string_view text);
