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

// Handed to capture_date as the present, which is what lets a date in 2099 be told from a
// plausible one.
double now()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Seconds since 1904 of a UTC time.
std::uint32_t since_1904(int year, int month, int day, int hour)
{
    std::tm t{};
    // tm counts years from 1900 and months from 0. timegm reads the fields as UTC, so the result
    // does not depend on the machine's time zone.
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    // 2082844800 seconds lie between the start of 1904 and the start of 1970: 66 years with 17
    // leap days are 24107 days of 86400 seconds. The sum fits 32 unsigned bits until 2040.
    return static_cast<std::uint32_t>(::timegm(&t) + 2082844800LL);
}

// Runs capture_date on a file held in a string: the first JPEG_HEAD_BYTES are passed directly, and
// anything further has to be fetched through read. Both borrow from file, so file has to outlive
// the call.
CaptureDate date_of(const std::string& file, const std::string& captured_at = "")
{
    ReadAt read = [&file](std::uint64_t offset, std::size_t size, std::string& out) {
        // The offset is tested first so that file.size() - offset cannot wrap, and the sum offset
        // + size, which could overflow on a hostile size, is never formed. A range that runs past
        // the end gives false, not a shorter piece.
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

// Fixes the order of the sources: EXIF before captured_at, and a QuickTime date before the mvhd
// time of the same moov. A date with a zone keeps the day as written: 2026-11-02T23:30:00-0800 is
// already November 3 in UTC, yet the day stays November 2.
TEST(CaptureDate, WhereEachKindOfFileSaysItWasTaken)
{
    const std::string taken = "2026:11:02 18:30:00";
    // Three of these put 180000 bytes in front of the EXIF block; a segment's length is 16 bits
    // wide, so a single one could not hold that much.
    const std::string big_app = jpeg_segment(0xE2, std::string(60000, 'a'));
    const std::string mdat = box("mdat", std::string(20000, '\x7f'));
    std::uint32_t noon = since_1904(2026, 10, 5, 12);
    // An mvhd time is UTC and is turned into a day of the local zone, so the expected day is
    // computed on the machine instead of written down.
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
    // A valid time lies at the bottom of the 200 boxes, so finding it is as acceptable as giving
    // up on the way.
    std::string deep = mvhd(since_1904(2026, 1, 1, 12));
    for (int i = 0; i < 200; ++i)
        deep = box("moov", deep);
    std::string many;
    for (int i = 0; i < 10000; ++i)
        many += box("free", "");
    // A size field of 1 announces a 64-bit size after the type. This one is 0xFFFFFFFFFFFFFFF0, so
    // adding it to an offset of 16 or more wraps around to a small number, and a bounds check on
    // that sum would pass.
    std::string lying_large = ftyp("isom") + be32(1) + "moov" + be32(0xFFFFFFFF) + be32(0xFFFFFFF0) + mvhd(5);
    // A little-endian TIFF whose first IFD, at offset 8, claims 0xFFFF entries with 100 bytes
    // behind the count, room for 8 entries of 12 bytes. The zero byte is added separately because
    // a plain literal would end at it.
    std::string huge_count_tiff = "II*" + std::string(1, '\0') + le32(8) + le16(0xFFFF) + std::string(100, '\0');
    std::string loop_tiff = exif_tiff("2026:11:02 18:30:00", "", 8);  // the Exif IFD is IFD0 again
    std::string bad_iloc = heic(exif_tiff("2026:11:02 18:30:00"));
    bad_iloc.replace(bad_iloc.find("iloc") + 14, 4, be32(0x7FFFFFF0));  // the extent points far past the end
    // The literals written as raw bytes carry explicit lengths, 10 and 15, and are split before
    // Exif and ftyp: E and f are hex digits and would be read as part of the escape before them.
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
        // The time limit catches endless loops and walks that grow with a claimed size instead of
        // the real one.
        auto t0 = std::chrono::steady_clock::now();
        CaptureDate d = date_of(file, fallback);
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.5);
        // EXIF and mp4 are allowed because some of these files, such as the IFD loop and the
        // nested moov boxes, still hold a true date that may be reached. Giving no date at all is
        // a failure, since captured_at is valid.
        EXPECT_TRUE(d.source == DateSource::form || d.source == DateSource::exif || d.source == DateSource::mp4)
            << source_name(d.source);
        if (d.source == DateSource::form) {
            EXPECT_EQ(d.day, "2026-10-01");
        }
    }
}

// Hostile files that cost a read per byte, or megabytes of metadata, per
// box: the walk stops at its budget and gives no date, not even the mp4
// time it found first; real HEICs, with many items, stay far below it.
TEST(CaptureDate, WalkOfBoxesHasABudgetOfReadsAndBytes)
{
    std::uint32_t noon = since_1904(2026, 10, 5, 12);
    const std::string head = ftyp("heic") + box("moov", mvhd(noon));
    const std::string pieces = exif_in_pieces_meta(4, 16379);  // each piece the 'f' of ftyp
    const std::string bulky = bulky_meta();
    struct Hostile {
        const char* what;
        RepeatedFile file;
    };
    const Hostile files[] = {
        {"48 MiB of meta boxes, each an Exif item of 16,379 one-byte pieces",
         {head, pieces, (48u << 20) / pieces.size()}},
        {"700 meta boxes of 128 KiB of metadata each", {head, bulky, 700}},
    };
    for (const auto& [what, file] : files) {
        SCOPED_TRACE(what);
        ASSERT_LE(head.size() + pieces.size(), JPEG_HEAD_BYTES);
        std::size_t reads = 0;
        std::uint64_t bytes = 0;
        ReadAt read = [&](std::uint64_t offset, std::size_t size, std::string& out) {
            ++reads;
            bytes += size;
            return file.read(offset, size, out);
        };
        BmffDates dates = bmff_dates(read, file.size());
        EXPECT_LE(reads, BMFF_MAX_READS);
        EXPECT_LE(bytes, BMFF_MAX_READ_BYTES);
        EXPECT_FALSE(dates.exif || dates.quicktime || dates.mvhd_since_1904) << "a date from a walk over budget";

        std::string start;
        file.read(0, JPEG_HEAD_BYTES, start);
        // The lambda counts into reads by reference, so the count has to start again from 0 for
        // the second walk, made through capture_date. There the exhausted budget costs only the
        // file's own date: captured_at is still used.
        reads = 0;
        CaptureDate d = capture_date({start, &read, file.size(), "2026-10-01T10:00:00Z", now()});
        EXPECT_EQ(d.source, DateSource::form);
        EXPECT_EQ(d.day, "2026-10-01");
        EXPECT_LE(reads, BMFF_MAX_READS);
    }
    // The same start without the hostile boxes gives its date.
    EXPECT_EQ(date_of(head + box("mdat", "x")).source, DateSource::mp4);

    const std::string real = heic(exif_tiff("2026:11:02 18:30:00"), 60);
    std::size_t reads = 0;
    ReadAt read = [&](std::uint64_t offset, std::size_t size, std::string& out) {
        ++reads;
        if (offset > real.size() || size > real.size() - offset)
            return false;
        out = real.substr(offset, size);
        return true;
    };
    BmffDates dates = bmff_dates(read, real.size());
    ASSERT_TRUE(dates.exif);
    EXPECT_EQ(exif_date_original(*dates.exif), "2026-11-02");
    EXPECT_LT(reads, 200u);  // two per item, and a few more
    EXPECT_EQ(date_of(real).day, "2026-11-02");
}

// The day is returned as written, with no shift to UTC. A lower-case t, a space in place of the T
// and fractions of a second are accepted; missing seconds and an offset without its colon are not.
// Calendar dates need two digits for month and day.
TEST(CaptureDate, Rfc3339AndCalendarDates)
{
    EXPECT_EQ(rfc3339_date("2026-11-02T18:30:00+01:00"), "2026-11-02");
    EXPECT_EQ(rfc3339_date("2026-11-02t18:30:00.123Z"), "2026-11-02");
    EXPECT_EQ(rfc3339_date("2026-11-02 18:30:00-05:30"), "2026-11-02");
    EXPECT_EQ(rfc3339_date("2026-13-02T18:30:00Z"), std::nullopt);
    EXPECT_EQ(rfc3339_date("2026-11-02T18:30Z"), std::nullopt);
    EXPECT_EQ(rfc3339_date("2026-11-02T18:30:00+0100"), std::nullopt);
    EXPECT_EQ(calendar_date("2026:02:31 00:00:00", ':'), std::nullopt);
    EXPECT_EQ(calendar_date("2026:2:3", ':'), std::nullopt);
}

// A date that is no calendar date, or a time that is no time of day, is no
// date: the next source is used. Leap seconds (second 60) are accepted at
// any minute; hour 24 and minute 60 are not.
TEST(CaptureDate, ImpossibleDatesAndTimesAreNoDate)
{
    // Covers the century rule: 2000 is divisible by 400 and has a February 29, while 1900 and 2100
    // are divisible by 100 but not by 400 and have none.
    const std::pair<const char*, bool> dates[] = {
        {"2024-02-29", true},  {"2023-02-29", false}, {"2000-02-29", true},  {"1900-02-29", false},
        {"2100-02-29", false}, {"2024-02-30", false}, {"2024-04-31", false}, {"2024-04-30", true},
        {"2024-12-31", true},  {"2024-13-01", false}, {"2024-00-10", false}, {"2024-01-00", false},
        {"2024-01-32", false}, {"2024-06-31", false}, {"2024-1a-01", false},
    };
    for (const auto& [text, valid] : dates)
        EXPECT_EQ(calendar_date(text, '-').has_value(), valid) << text;

    // The text has to be exactly HH:MM:SS: a single digit for the hour, another separator or a
    // trailing space makes it no time.
    const std::pair<const char*, bool> times[] = {
        {"00:00:00", true},  {"23:59:59", true},  {"24:00:00", false}, {"12:60:00", false},
        {"23:59:60", true},  {"12:30:60", true},  {"12:30:61", false}, {"99:61:61", false},
        {"1:02:03", false},  {"12:3a:00", false}, {"12:30:00 ", false}, {"12-30-00", false},
    };
    for (const auto& [text, valid] : times)
        EXPECT_EQ(clock_time(text), valid) << text;

    // The zone offset is checked like a time of day: 24 hours or 60 minutes in it spoil the whole
    // value.
    const std::pair<const char*, bool> rfc3339[] = {
        {"2024-02-29T10:00:00Z", true},       {"2023-02-29T10:00:00Z", false},
        {"2025-02-30T10:00:00Z", false},      {"2024-02-31T99:61:61Z", false},
        {"2024-02-10T24:00:00Z", false},      {"2024-02-10T10:60:00Z", false},
        {"2016-12-31T23:59:60Z", true},       {"2024-02-10T10:00:00+24:00", false},
        {"2024-02-10T10:00:00-05:60", false}, {"2024-02-10T10:00:00.5+14:00", true},
    };
    for (const auto& [text, valid] : rfc3339)
        EXPECT_EQ(rfc3339_date(text).has_value(), valid) << text;

    // Each source in a file, its impossible date passed over for the next.
    const std::string fallback = "2024-03-01T10:00:00Z";
    const std::string mdat = box("mdat", std::string(2000, '\x7f'));
    std::uint32_t noon = since_1904(2024, 5, 6, 12);
    // The mp4 day, around May 6, differs from the other days in the table, so a row that expects
    // it cannot pass by taking the captured_at or the QuickTime date.
    std::string noon_day = local_day(static_cast<double>(noon) - 2082844800.0);
    // Blank and wrong are kept apart: an EXIF time of spaces leaves the date usable, text such as
    // noon does not. QuickTime dates are read more loosely than rfc3339_date reads its text, as
    // 2024-02-10T10:00 counts without seconds or zone.
    const Case cases[] = {
        {"EXIF on February 30", jpeg(exif_block(exif_tiff("2024:02:30 10:00:00"))), fallback, "2024-03-01", DateSource::form},
        {"EXIF on February 30, 2019", jpeg(exif_block(exif_tiff("2019:02:30 10:00:00"))), "", "", DateSource::none},
        {"EXIF on February 29 of a leap year", jpeg(exif_block(exif_tiff("2024:02:29 10:00:00"))), fallback, "2024-02-29",
         DateSource::exif},
        {"EXIF on February 29 of a common year", jpeg(exif_block(exif_tiff("2023:02:29 10:00:00"))), fallback,
         "2024-03-01", DateSource::form},
        {"EXIF on April 31", jpeg(exif_block(exif_tiff("2024:04:31 10:00:00"))), fallback, "2024-03-01", DateSource::form},
        {"EXIF at hour 24", jpeg(exif_block(exif_tiff("2024:02:10 24:00:00"))), fallback, "2024-03-01", DateSource::form},
        {"EXIF at minute 60", jpeg(exif_block(exif_tiff("2024:02:10 10:60:00"))), fallback, "2024-03-01", DateSource::form},
        {"EXIF at a time of 99:61:61", jpeg(exif_block(exif_tiff("2024:02:10 99:61:61"))), fallback, "2024-03-01",
         DateSource::form},
        {"EXIF at a leap second", jpeg(exif_block(exif_tiff("2016:12:31 23:59:60"))), fallback, "2016-12-31",
         DateSource::exif},
        {"EXIF with its time left blank", jpeg(exif_block(exif_tiff("2024:02:10   :  :  "))), fallback, "2024-02-10",
         DateSource::exif},
        {"EXIF left blank", jpeg(exif_block(exif_tiff("    :  :     :  :  "))), fallback, "2024-03-01", DateSource::form},
        {"EXIF with text for its time", jpeg(exif_block(exif_tiff("2024:02:10 noon"))), fallback, "2024-03-01",
         DateSource::form},
        {"QuickTime on February 30, mp4 time next",
         ftyp("qt  ") + box("moov", mvhd(noon) + quicktime_meta("2024-02-30T10:00:00-0800")) + mdat, "", noon_day,
         DateSource::mp4},
        {"QuickTime at hour 25, mp4 time next",
         ftyp("qt  ") + box("moov", mvhd(noon) + quicktime_meta("2024-02-10T25:00:00-0800")) + mdat, "", noon_day,
         DateSource::mp4},
        {"QuickTime without seconds", ftyp("qt  ") + box("moov", mvhd(noon) + quicktime_meta("2024-02-10T10:00")) + mdat,
         "", "2024-02-10", DateSource::quicktime},
        {"captured_at on February 30", jpeg(""), "2025-02-30T10:00:00Z", "", DateSource::none},
        {"captured_at on February 31 at 99:61:61", jpeg(""), "2024-02-31T99:61:61Z", "", DateSource::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CaptureDate d = date_of(c.file, c.captured_at);
        EXPECT_EQ(d.day, c.day);
        EXPECT_EQ(d.source, c.source);
    }
}

}  // namespace
