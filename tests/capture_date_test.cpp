// Capture dates from hand-built files: EXIF in JPEG and HEIC, QuickTime
// creation dates, mp4 creation times, captured_at; implausible dates passed
// over; broken and hostile containers falling back, never failing.
#include "posix_file.h"
#include "capture_date.h"
#include "jpeg_exif.h"
#include "media_fixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

using namespace media;

namespace {

double now()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Seconds since 1904 of a UTC time.
std::uint32_t since_1904(int year, int month, int day, int hour)
{
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    return static_cast<std::uint32_t>(::timegm(&t) + 2082844800LL);
}

CaptureDate date_of(const std::string& file, const std::string& captured_at = "")
{
    ReadAt read = [&file](std::uint64_t offset, std::size_t size, std::string& out) {
        if (offset > file.size() || size > file.size() - offset)
            return false;
        out = file.substr(offset, size);
        return true;
    };
    return capture_date({std::string_view(file).substr(0, JPEG_HEAD_BYTES), &read, file.size(), captured_at, now()});
}

struct Case {
    const char* what;
    std::string file;
    std::string captured_at;
    std::string day;  // "": none
    DateSource source;
};

TEST(CaptureDate, WhereEachKindOfFileSaysItWasTaken)
{
    const std::string taken = "2026:11:02 18:30:00";
    const std::string big_app = jpeg_segment(0xE2, std::string(60000, 'a'));
    const std::string mdat = box("mdat", std::string(20000, '\x7f'));
    std::uint32_t noon = since_1904(2026, 10, 5, 12);
    std::string noon_day = local_day(static_cast<double>(noon) - 2082844800.0);
    const Case cases[] = {
        {"JPEG with EXIF", jpeg(exif_block(exif_tiff(taken))), "", "2026-11-02", DateSource::exif},
        {"EXIF after large APP segments", jpeg(exif_block(exif_tiff(taken)), big_app + big_app + big_app), "", "2026-11-02",
         DateSource::exif},
        {"an offset that crosses midnight does not move the date",
         jpeg(exif_block(exif_tiff("2026:11:02 23:30:00", "-08:00"))), "", "2026-11-02", DateSource::exif},
        {"EXIF wins over captured_at", jpeg(exif_block(exif_tiff(taken))), "2026-10-01T10:00:00+02:00", "2026-11-02",
         DateSource::exif},
        {"JPEG without EXIF, captured_at", jpeg(""), "2026-10-01T23:59:59-07:00", "2026-10-01", DateSource::form},
        {"JPEG without EXIF or field", jpeg(""), "", "", DateSource::none},
        {"EXIF before 1990 is passed over", jpeg(exif_block(exif_tiff("1985:01:01 00:00:00"))), "2026-10-01T10:00:00Z",
         "2026-10-01", DateSource::form},
        {"EXIF far in the future is passed over", jpeg(exif_block(exif_tiff("2099:01:01 00:00:00"))), "", "", DateSource::none},
        {"EXIF not a date", jpeg(exif_block(exif_tiff("0000:00:00 00:00:00"))), "", "", DateSource::none},
        {"MP4, moov first", ftyp("isom") + box("moov", mvhd(noon)) + mdat, "", noon_day, DateSource::mp4},
        {"MP4, moov last", ftyp("isom") + mdat + box("moov", mvhd(noon)), "", noon_day, DateSource::mp4},
        {"MP4 with an unset time", ftyp("isom") + box("moov", mvhd(0)) + mdat, "", "", DateSource::none},
        {"MOV with a QuickTime date, as written",
         ftyp("qt  ") + box("moov", mvhd(noon) + quicktime_meta("2026-11-02T23:30:00-0800")) + mdat, "", "2026-11-02",
         DateSource::quicktime},
        {"HEIC with an Exif item", heic(exif_tiff(taken)), "", "2026-11-02", DateSource::exif},
        {"a bad captured_at", jpeg(""), "yesterday", "", DateSource::none},
        {"captured_at without a zone", jpeg(""), "2026-10-01T10:00:00", "", DateSource::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CaptureDate d = date_of(c.file, c.captured_at);
        EXPECT_EQ(d.day, c.day);
        EXPECT_EQ(d.source, c.source);
    }
}

// Broken and hostile files: any of these may only fall back to the next
// source (here captured_at), quickly.
TEST(CaptureDate, BrokenAndHostileFilesFallBack)
{
    const std::string fallback = "2026-10-01T10:00:00Z";
    std::string exif = exif_block(exif_tiff("2026:11:02 18:30:00"));
    std::string deep = mvhd(since_1904(2026, 1, 1, 12));
    for (int i = 0; i < 200; ++i)
        deep = box("moov", deep);
    std::string many;
    for (int i = 0; i < 10000; ++i)
        many += box("free", "");
    std::string lying_large = ftyp("isom") + be32(1) + "moov" + be32(0xFFFFFFFF) + be32(0xFFFFFFF0) + mvhd(5);
    std::string huge_count_tiff = "II*" + std::string(1, '\0') + le32(8) + le16(0xFFFF) + std::string(100, '\0');
    std::string loop_tiff = exif_tiff("2026:11:02 18:30:00", "", 8);  // the Exif IFD is IFD0 again
    std::string bad_iloc = heic(exif_tiff("2026:11:02 18:30:00"));
    bad_iloc.replace(bad_iloc.find("iloc") + 14, 4, be32(0x7FFFFFF0));  // the extent points far past the end
    const std::pair<const char*, std::string> files[] = {
        {"EXIF cut short", jpeg(exif.substr(0, 30))},
        {"a segment length past the end", std::string("\xFF\xD8\xFF\xE1\xFF\xFF" "Exif", 10)},
        {"an IFD loop", jpeg(exif_block(loop_tiff))},
        {"an IFD claiming 65,535 entries", jpeg(exif_block(huge_count_tiff))},
        {"a box larger than its parent", ftyp("isom") + be32(1000000) + "moov" + mvhd(5)},
        {"a 64-bit size that lies", lying_large},
        {"a box size below its header", ftyp("isom") + be32(4) + "moov"},
        {"200 nested moov boxes", ftyp("isom") + deep},
        {"10,000 empty boxes", ftyp("isom") + many},
        {"an Exif item past the end", bad_iloc},
        {"random bytes", std::string("\x00\x00\x00\x18" "ftypmp42\x01\x02\x03", 15) + std::string(500, '\xEE')},
    };
    for (const auto& [what, file] : files) {
        SCOPED_TRACE(what);
        auto t0 = std::chrono::steady_clock::now();
        CaptureDate d = date_of(file, fallback);
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.5);
        EXPECT_TRUE(d.source == DateSource::form || d.source == DateSource::exif || d.source == DateSource::mp4)
            << source_name(d.source);
        if (d.source == DateSource::form) {
            EXPECT_EQ(d.day, "2026-10-01");
        }
    }
}

TEST(CaptureDate, Rfc3339AndCalendarDates)
{
    EXPECT_EQ(rfc3339_date("2026-11-02T18:30:00+01:00"), "2026-11-02");
    EXPECT_EQ(rfc3339_date("2026-11-02t18:30:00.123Z"), "2026-11-02");
    EXPECT_EQ(rfc3339_date("2026-11-02 18:30:00-05:30"), "2026-11-02");
    EXPECT_EQ(rfc3339_date("2026-13-02T18:30:00Z"), std::nullopt);
    EXPECT_EQ(rfc3339_date("2026-11-02T18:30Z"), std::nullopt);
    EXPECT_EQ(rfc3339_date("2026-11-02T18:30:00+0100"), std::nullopt);
    EXPECT_EQ(calendar_date("2026:02:31 00:00:00", ':'), "2026-02-31");  // plausible enough for a folder
    EXPECT_EQ(calendar_date("2026:2:3", ':'), std::nullopt);
}

}  // namespace
