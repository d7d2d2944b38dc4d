/*
 * Tests the steps from an export request to its archive by calling them directly, with no service
 * running. Query arguments become an ExportQuery or a refusal, and a Range header becomes a
 * ByteRange against a known size. The listing test then builds a small photo tree and follows it
 * through the order the code needs: list_export finds the photos, prepare_facts works out their
 * checksums, and ExportArchive lays out the entries from a listing whose facts are complete. Facts
 * outlive a listing, so a later one finds them again unless the file has changed.
 */
#include "export_route.h"
#include "export_snapshot.h"
#include "posix_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace fs = std::filesystem;

namespace {

// Creates the missing folders and replaces a file that is already there. The unnamed stream closes
// before the function returns, so the bytes can be read at once.
void write(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

TEST(ExportQuery, WhatCanBeAskedFor)
{
    // from and to are the bounds expected after parsing, where an empty string leaves that side
    // open. They are not compared when ok is false.
    struct Case {
        std::map<std::string, std::string> args;
        bool ok;
        std::string from, to;
    };
    // A single date fills both bounds, so one day is a range from that day to itself. It cannot be
    // combined with from or to. Days must exist in the calendar: 29 February passes for 2024, a
    // leap year, and fails for 2026.
    const std::vector<Case> cases = {
        {{{"project", "Bridge 12"}}, true, "", ""},
        {{{"project", "Bridge 12"}, {"date", "2026-12-17"}}, true, "2026-12-17", "2026-12-17"},
        {{{"project", "Bridge 12"}, {"from", "2026-12-01"}, {"to", "2026-12-17"}}, true, "2026-12-01", "2026-12-17"},
        {{{"project", "Bridge 12"}, {"from", "2026-12-01"}}, true, "2026-12-01", ""},
        {{{"project", "Bridge 12"}, {"to", "2026-12-01"}}, true, "", "2026-12-01"},
        {{{"project", "Bridge 12"}, {"date", "2024-02-29"}}, true, "2024-02-29", "2024-02-29"},
        {{{"project", "Bridge 12"}, {"date", "2026-02-29"}}, false, "", ""},
        {{{"project", "Bridge 12"}, {"date", "2026-13-01"}}, false, "", ""},
        {{{"project", "Bridge 12"}, {"date", "2026-1-01"}}, false, "", ""},
        {{{"project", "Bridge 12"}, {"date", "2026-12-17"}, {"to", "2026-12-18"}}, false, "", ""},
        {{{"project", "Bridge 12"}, {"from", "2026-12-18"}, {"to", "2026-12-17"}}, false, "", ""},
        {{{"project", ""}}, false, "", ""},
        {{}, false, "", ""},
        {{{"project", "a\nb"}}, false, "", ""},
    };
    for (const Case& c : cases) {
        ExportQuery q;
        // Tells an absent argument, nullopt, from one that is present but empty. The table has
        // both for project, and both are refused.
        auto arg = [&c](std::string_view name) -> std::optional<std::string> {
            auto it = c.args.find(std::string(name));
            if (it == c.args.end())
                return std::nullopt;
            return it->second;
        };
        std::optional<Refusal> refused = read_export_query(arg, q);
        EXPECT_EQ(!refused, c.ok) << testing::PrintToString(c.args);
        if (c.ok) {
            EXPECT_EQ(q.from, c.from);
            EXPECT_EQ(q.to, c.to);
        }
    }
}

TEST(ExportRange, OneRangeOrTheWholeArchive)
{
    struct Case {
        const char* header;
        ByteRange::Kind kind;
        std::uint64_t first, last;
    };
    // The archive is taken as 1000 bytes long, so offsets run from 0 to 999 and last is inclusive.
    // "bytes=990-5000" is cut to end at 999; "bytes=-100" means the final hundred and starts at
    // 1000 - 100 = 900. "bytes=1000-" is well formed but starts past the end, hence unsatisfiable,
    // whereas malformed or reversed ranges give none.
    const std::vector<Case> cases = {
        {"bytes=0-99", ByteRange::one, 0, 99},
        {"bytes=600-", ByteRange::one, 600, 999},
        {"bytes=990-5000", ByteRange::one, 990, 999},
        {"bytes=-100", ByteRange::one, 900, 999},
        {"bytes=-5000", ByteRange::one, 0, 999},
        {" bytes=5-5 ", ByteRange::one, 5, 5},
        {"bytes=1000-", ByteRange::unsatisfiable, 0, 0},
        {"bytes=-0", ByteRange::unsatisfiable, 0, 0},
        {"bytes=5-4", ByteRange::none, 0, 0},
        {"bytes=0-1,5-6", ByteRange::none, 0, 0},  // several: the whole archive
        {"items=0-1", ByteRange::none, 0, 0},
        {"bytes=a-b", ByteRange::none, 0, 0},
        {"bytes=-", ByteRange::none, 0, 0},
        {"bytes=99999999999999999999-", ByteRange::none, 0, 0},
    };
    for (const Case& c : cases) {
        ByteRange r = parse_byte_range(c.header, 1000);
        EXPECT_EQ(r.kind, c.kind) << c.header;
        // first and last are compared only for a single range; the zeros in the other rows are
        // fillers.
        if (c.kind == ByteRange::one) {
            EXPECT_EQ(r.first, c.first) << c.header;
            EXPECT_EQ(r.last, c.last) << c.header;
        }
    }
}

TEST(ExportName, ClearNamesAndTheirUtf8Form)
{
    // The fields are project, from, to and device. Equal bounds appear in the name once, as a
    // single day.
    ExportQuery day{"Bridge 12", "2026-12-17", "2026-12-17", ""};
    EXPECT_EQ(export_file_name(day, "Bridge 12"), "Bridge 12_2026-12-17.zip");
    // An open end is written as "end", the device's name follows the dates, and the slash in the
    // project becomes an underscore so that the name has no folder part.
    ExportQuery days{"x", "2026-12-01", "", "Cam 7"};
    EXPECT_EQ(export_file_name(days, "Bridge 12/North"), "Bridge 12_North_2026-12-01_end_Cam 7.zip");
    // The plain form replaces what is not safe there: the two UTF-8 bytes of "ë" become one
    // underscore, and each quote becomes one too. The second form keeps the true name,
    // percent-encoded byte by byte.
    EXPECT_EQ(content_disposition("Zoë \"1\".zip"),
              "attachment; filename=\"Zo_ _1_.zip\"; filename*=UTF-8''Zo%C3%AB%20%221%22.zip");
}

// The listing takes published photos only, and the facts kept for a photo
// count only while it is the same file.
TEST(ExportListing, PublishedPhotosOnlyAndFactsOfTheSameFile)
{
    // The process id separates parallel runs, and removing the folder first clears what an aborted
    // run with the same id may have left.
    fs::path root = fs::path(testing::TempDir()) / ("export_listing_" + std::to_string(::getpid()));
    fs::remove_all(root);
    write(root / "P" / "2026-12-15_Cam 7" / "photo_1797363464482.JPG", "abc");
    write(root / "P" / "2026-12-15_Cam 7" / "photo_1797363464483.jpg", "de");
    write(root / "P" / "2026-12-15_Cam 7" / "sub" / "photo_1797363464484.jpg", "label with a slash");
    // This and the next two files fail on their names: an unfinished upload, a photo with no time,
    // and one with no extension.
    write(root / "P" / "2026-12-15_Cam 7" / ".photo-intake-x.part", "half");
    write(root / "P" / "2026-12-15_Cam 7" / "photo_.jpg", "no time");
    write(root / "P" / "2026-12-15_Cam 7" / "photo_123", "no extension");
    write(root / "P" / "2026-12-16_Cam 8" / "photo_1797450000000.jpg", "f");
    write(root / "P" / "not-a-day" / "photo_1797450000001.jpg", "g");
    write(root / "P" / "2026-12-15_Cam 9" / "photo_1.jpg", "h");
    // A link whose name looks like a day folder. If it were followed, the photo of Cam 8 would be
    // listed twice.
    fs::create_symlink(root / "P" / "2026-12-16_Cam 8", root / "P" / "2026-12-17_link");

    RegistryIndex registry;
    // position gives each id's index in by_id, so the two must be filled in the same order.
    registry.by_id = {{"a1", "Ana", "Cam 7"}, {"b2", "Bo", "Cam 8"}};
    registry.position = {{"a1", 0}, {"b2", 1}};

    ExportListing all = list_export(root, {"P", "", "", ""}, &registry);
    ASSERT_FALSE(all.refusal);
    std::vector<std::string> names;
    for (const ExportPhoto& p : all.photos)
        names.push_back(p.relative.string());
    // The order is part of the check: photos come sorted by path, and the file in "sub" stays with
    // its day folder.
    EXPECT_EQ(names, (std::vector<std::string>{"P/2026-12-15_Cam 7/photo_1797363464482.JPG",
                                               "P/2026-12-15_Cam 7/photo_1797363464483.jpg",
                                               "P/2026-12-15_Cam 7/sub/photo_1797363464484.jpg",
                                               "P/2026-12-15_Cam 9/photo_1.jpg",
                                               "P/2026-12-16_Cam 8/photo_1797450000000.jpg"}));
    // A photo holds only the index of its folder; the device and user are kept once per folder.
    EXPECT_EQ(all.folders[all.photos[0].folder].device_id, "a1");
    EXPECT_EQ(all.folders[all.photos[0].folder].username, "Ana");
    EXPECT_EQ(all.folders[all.photos[3].folder].device_id, "");  // no device goes by "Cam 9"

    EXPECT_EQ(list_export(root, {"P", "2026-12-16", "2026-12-16", ""}, &registry).photos.size(), 1u);
    // Three, because the photo under "Cam 7/sub" counts as a1's along with the two directly in its
    // folder.
    EXPECT_EQ(list_export(root, {"P", "", "", "a1"}, &registry).photos.size(), 3u);
    // The last argument caps the number of photos. Five match, which is over 4, so the listing is
    // refused, not shortened.
    EXPECT_EQ(list_export(root, {"P", "", "", ""}, &registry, 4).refusal, Refusal::export_too_large);
    EXPECT_EQ(list_export(root, {"P", "2026-12-20", "", ""}, &registry).refusal, Refusal::export_empty);
    EXPECT_EQ(list_export(root, {"../P", "", "", ""}, &registry).refusal, Refusal::outside_root);

    // Facts worked out once, kept, and worked out again after an edit.
    EXPECT_FALSE(all.photos[0].facts);
    // Fills the facts into this same listing, within the deadline given. The lines below read
    // them, so the test stops here unless the result is 0.
    ASSERT_EQ(prepare_facts(root, all, std::chrono::steady_clock::now() + std::chrono::seconds(10)), 0u);
    EXPECT_EQ(all.photos[0].facts->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(all.photos[0].facts->crc32, 0x352441C2u);
    // A new listing has the facts without a call to prepare_facts, which shows that they are kept
    // outside the first listing.
    ExportListing again = list_export(root, {"P", "", "", ""}, &registry);
    ASSERT_TRUE(again.photos[0].facts);
    EXPECT_EQ(*again.photos[0].facts, *all.photos[0].facts);
    // "abd" is as long as "abc", so size alone cannot reveal the edit. Only this photo loses its
    // facts; its neighbour keeps them.
    write(root / "P" / "2026-12-15_Cam 7" / "photo_1797363464482.JPG", "abd");  // same size
    ExportListing edited = list_export(root, {"P", "", "", ""}, &registry);
    EXPECT_FALSE(edited.photos[0].facts);
    EXPECT_TRUE(edited.photos[1].facts);

    // The archive: the manifest first, read from any offset alike.
    ASSERT_EQ(prepare_facts(root, edited, std::chrono::steady_clock::now() + std::chrono::seconds(10)), 0u);
    ExportArchive archive(edited, 0);
    // Five photos and the manifest.
    EXPECT_EQ(archive.layout().entries().size(), 6u);
    EXPECT_EQ(archive.layout().entries()[0].name, "P/manifest.csv");
    // Asking for 1 MiB, more than there is, returns just the bytes that exist.
    std::string manifest = archive.manifest_bytes(0, 1 << 20);
    EXPECT_EQ(manifest.size(), archive.manifest_size());
    // The last offset leaves a single byte, so a request for 17 returns one, just as substr does.
    for (std::uint64_t at : {std::uint64_t(1), std::uint64_t(90), std::uint64_t(200), archive.manifest_size() - 1})
        EXPECT_EQ(archive.manifest_bytes(at, 17), manifest.substr(static_cast<std::size_t>(at), 17));
    EXPECT_NE(manifest.find("P/2026-12-15_Cam 7/photo_1797363464482.JPG,3,"), std::string::npos);
    EXPECT_NE(manifest.find(",a1,Cam 7,Ana\r\n"), std::string::npos);
    // The ETag follows from the listing: a second archive built from the same one must carry the
    // same tag, or a download could not be resumed.
    EXPECT_EQ(ExportArchive(edited, 0).etag(), archive.etag());
    fs::remove_all(root);
}
