/*
 * Picks the day a photo or video was taken from the dates its file and its form offer.
 * capture_date gathers candidates from a JPEG's Exif block or, failing that, from a walk of the
 * media boxes, and adds the form's date. It then takes the first plausible one in a fixed order of
 * preference. The text parsers return nothing for input they do not accept, which simply leaves
 * that source out.
 */
#include "capture_date.h"

#include "posix_file.h"
#include "jpeg_exif.h"

#include <ctime>

namespace {

// Seconds from 1904-01-01 (QuickTime's epoch) to 1970-01-01.
constexpr std::uint64_t SECONDS_1904_TO_1970 = 2082844800;

// Compares dates as text, which works only while both sides are zero-padded YYYY-MM-DD. The extra
// 24 hours admit a day that has already begun in a zone ahead of this host's.
bool plausible(const std::string& day, double arrival)
{
    std::string latest = local_day(arrival + 24 * 3600);
    return !day.empty() && !latest.empty() && day >= "1990-01-01" && day <= latest;
}

bool digits(std::string_view s)
{
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return !s.empty();
}

}  // namespace

const char* source_name(DateSource source)
{
    switch (source) {
    case DateSource::exif: return "exif";
    case DateSource::quicktime: return "quicktime";
    case DateSource::mp4: return "mp4";
    case DateSource::form: return "form";
    case DateSource::none: break;
    }
    return "none";
}

std::optional<std::string> rfc3339_date(std::string_view t)
{
    // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
    if (t.size() < 20 || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !clock_time(t.substr(11, 8)))
        return std::nullopt;
    std::string_view rest = t.substr(19);
    if (!rest.empty() && rest[0] == '.') {
        std::size_t n = 1;
        while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9')
            ++n;
        // A point needs at least one digit after it: ".5Z" passes, ".Z" does not.
        if (n == 1)
            return std::nullopt;
        rest.remove_prefix(n);
    }
    // Two-digit texts compare like numbers, so "23" passes and "24" fails. The offset is checked
    // but not used here to shift the day.
    bool zone = rest == "Z" || rest == "z" ||
                (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && digits(rest.substr(1, 2)) && rest[3] == ':' &&
                 digits(rest.substr(4, 2)) && rest.substr(1, 2) <= "23" && rest.substr(4, 2) <= "59");
    if (!zone)
        return std::nullopt;
    return calendar_date(t, '-');
}

std::optional<std::string> written_date(std::string_view t)
{
    std::optional<std::string> date = calendar_date(t, '-');
    if (!date || t.size() == 10)
        return date;
    if (t.size() < 16 || (t[10] != 'T' && t[10] != 't' && t[10] != ' '))
        return std::nullopt;
    // HH:MM:SS, or HH:MM alone
    bool seconds = t.size() >= 19 && t[16] == ':';
    // A time without seconds gets ":00" so that clock_time sees a full one. Text after the time is
    // not examined, which is how "2024-05-01T10:20:30+0900", refused above for its missing colon,
    // still gives a date.
    std::string time(t.substr(11, seconds ? 8 : 5));
    if (!clock_time(seconds ? time : time + ":00"))
        return std::nullopt;
    return date;
}

CaptureDate capture_date(const CaptureInput& in)
{
    std::optional<std::string> exif, quicktime, mp4;
    if (std::optional<std::string_view> block = jpeg_exif_block(in.head)) {
        exif = exif_date_original(*block);
    } else if (in.read && looks_like_bmff(in.head)) {
        BmffDates dates = bmff_dates(*in.read, in.size);
        if (dates.exif)
            exif = exif_date_original(*dates.exif);
        // An empty string marks a date that was present but not RFC 3339, which sends it to the
        // looser parser below.
        if (dates.quicktime)
            quicktime = rfc3339_date(*dates.quicktime).value_or("");
        if (dates.quicktime && quicktime->empty())
            quicktime = written_date(*dates.quicktime);  // a zone RFC 3339 does not know: the date still counts
        // The lower bound keeps the unsigned subtraction from wrapping; the upper one, 2^36
        // seconds or about 2,177 years past 1970, keeps absurd values away from local_day.
        if (dates.mvhd_since_1904 && *dates.mvhd_since_1904 > SECONDS_1904_TO_1970 &&
            *dates.mvhd_since_1904 < SECONDS_1904_TO_1970 + (1ull << 36))
            mp4 = local_day(static_cast<double>(*dates.mvhd_since_1904 - SECONDS_1904_TO_1970));
    }
    std::optional<std::string> form = in.captured_at.empty() ? std::nullopt : rfc3339_date(in.captured_at);
    // The array's order is the order of preference. An implausible date does not end the search:
    // an Exif day of 1980-01-01 gives way to the next source.
    const std::pair<const std::optional<std::string>*, DateSource> sources[] = {
        {&exif, DateSource::exif}, {&quicktime, DateSource::quicktime}, {&mp4, DateSource::mp4}, {&form, DateSource::form}};
    for (const auto& [date, source] : sources)
        if (*date && !(*date)->empty() && plausible(**date, in.arrival))
            return {**date, source};
    return {};
}
