/*
 * Checks the byte layout of ZIP archives that are produced piece by piece from entries whose sizes
 * and checksums are known beforehand. Contents made in memory become entries, a layout is built
 * from those, and a walk over its pieces joins headers from the layout with file data from the
 * contents. The resulting bytes are compared across starting offsets and handed to whichever
 * outside ZIP readers are installed. Entries and contents must stay in the same order, since a
 * data piece refers to its content by index.
 */
#include "zip_layout.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <sstream>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct Content {
    std::string name;
    std::string bytes;
};

std::vector<ZipEntry> entries_of(const std::vector<Content>& contents)
{
    std::vector<ZipEntry> entries;
    for (const Content& c : contents) {
        // The two zeros are the DOS time and date, filled in just below through references.
        ZipEntry e{c.name, c.bytes.size(),
                   static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(c.bytes.data()), c.bytes.size())),
                   0, 0};
        dos_time_of(1797363464.0, e.dos_time, e.dos_date);
        entries.push_back(e);
    }
    return entries;
}

// The archive's bytes from `from` to its end, made piece by piece as a
// sender starting there would.
std::string bytes_from(const ZipLayout& layout, const std::vector<Content>& contents, std::uint64_t from = 0)
{
    std::string out;
    // The position jumps to the end of each piece, so a start at 40 in a piece covering 30 to 130
    // takes 90 bytes and goes on at 130.
    for (std::uint64_t at = from; at < layout.size();) {
        ZipPiece p = layout.piece_at(at);
        // The subtraction is unsigned, so a piece starting after the position wraps to a huge
        // number and fails too. An empty piece also fails, which means data of empty entries must
        // be skipped.
        EXPECT_LT(at - p.offset, p.length);
        std::string piece = p.kind == ZipPiece::data ? contents[p.entry].bytes : layout.piece_bytes(p);
        EXPECT_EQ(piece.size(), p.length);
        // Only the first piece can be entered midway; later ones are taken from their start.
        out += piece.substr(static_cast<std::size_t>(at - p.offset));
        at = p.offset + p.length;
    }
    return out;
}

std::string run(const std::string& command)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return "popen failed";
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    // This is the raw wait status, so on Linux an exit code of 1 shows as 256. Adding it to the
    // output makes a failed tool break the caller's comparison.
    int status = ::pclose(pipe);
    if (status != 0)
        out += "\nexit status " + std::to_string(status);
    return out;
}

bool have(const char* tool)
{
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// The sizes and the two flag lists run in parallel, one element per entry. The limits hold the
// size and offset limit first, then the entry count limit.
struct LayoutCase {
    const char* what;
    ZipLimits limits;
    std::vector<std::size_t> sizes;
    std::vector<bool> zip64_sizes, zip64_central;
    bool zip64_end;
};

}  // namespace

// Where the ZIP64 fields must appear, with limits lowered so that small
// entries reach them; every archive must read back whole in Python's
// zipfile, unzip and bsdtar, and be the same bytes from any offset.
TEST(ZipLayout, Zip64WhereverASizeAnOffsetOrTheCountNeedsIt)
{
    // Reaching a limit is enough: size 100 at limit 100 needs ZIP64, as do 3 entries at limit 3.
    // Each local header here takes 30 + 49 name bytes, so in the offsets case the entries start at
    // 0, 129, 358 and 447, and only the last two pass 200.
    const std::vector<LayoutCase> cases = {
        {"nothing large", {}, {10, 0, 300}, {false, false, false}, {false, false, false}, false},
        {"a size at the limit", {100, 0xFFFF}, {100}, {true}, {true}, true},
        {"a size just under the limit", {100, 0xFFFF}, {99}, {false}, {false}, true},  // the directory starts past 100
        {"offsets past the limit", {200, 0xFFFF}, {50, 150, 10, 0}, {false, false, false, false},
         {false, false, true, true}, true},
        {"a large entry first", {1000, 0xFFFF}, {1500, 5}, {true, false}, {true, true}, true},
        {"the count at its limit", {0xFFFFFFFFu, 3}, {1, 2, 3}, {false, false, false}, {false, false, false}, true},
        {"the count under its limit", {0xFFFFFFFFu, 3}, {1, 2}, {false, false}, {false, false}, false},
        {"no entries", {}, {}, {}, {}, false},
    };
    // The process id keeps runs at the same time out of each other's files.
    const std::string dir = ::testing::TempDir() + "/zip_layout_" + std::to_string(::getpid());
    fs::create_directories(dir);
    // A fixed seed gives the same contents on every run.
    std::mt19937 random(7);
    int n = 0;
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Content> contents;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            std::string bytes(c.sizes[i], '\0');
            for (char& b : bytes)
                b = static_cast<char>(random());
            // The ë takes two bytes in UTF-8, so name lengths must be counted in bytes, and the
            // added index keeps names distinct.
            contents.push_back({"Bridge 12/2026-12-15_Zoë/photo_" + std::to_string(1797363464482 + i) + ".JPG",
                                std::move(bytes)});
        }
        ZipLayout layout(entries_of(contents), c.limits);
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            EXPECT_EQ(layout.zip64_sizes(i), c.zip64_sizes[i]) << i;
            EXPECT_EQ(layout.zip64_central(i), c.zip64_central[i]) << i;
        }
        EXPECT_EQ(layout.zip64_end(), c.zip64_end);

        std::string whole = bytes_from(layout, contents);
        // Stops here on a mismatch, because the offsets below come from the layout's size and
        // substr throws when one lies past the end.
        ASSERT_EQ(whole.size(), layout.size());
        // Offset 1 falls inside the first header and the last one leaves a single byte.
        for (std::uint64_t from : {std::uint64_t(1), layout.size() / 3, layout.size() / 2, layout.size() - 1})
            EXPECT_EQ(bytes_from(layout, contents, from), whole.substr(static_cast<std::size_t>(from))) << from;
        if (contents.empty())
            continue;  // readers differ on an archive without entries

        std::string path = dir + "/case" + std::to_string(n++) + ".zip";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // a tool opens it.
        std::ofstream(path, std::ios::binary) << whole;
        // One line per entry in the form the Python script prints: name, size, CRC.
        std::ostringstream expected;
        for (const Content& content : contents)
            expected << content.name << " " << content.bytes.size() << " "
                     << crc32_z(0, reinterpret_cast<const Bytef*>(content.bytes.data()), content.bytes.size()) << "\n";
        if (have("python3")) {
            EXPECT_EQ(run("python3 -c 'import sys, zipfile, zlib\n"
                          "z = zipfile.ZipFile(sys.argv[1])\n"
                          "assert z.testzip() is None\n"
                          "for i in z.infolist(): d = z.read(i); print(i.filename, len(d), zlib.crc32(d))' " + path),
                      expected.str());
        }
        if (have("unzip")) {
            EXPECT_NE(run("unzip -tq " + path + " 2>&1").find("No errors detected"), std::string::npos);
        }
        if (have("bsdtar")) {
            // Error text is merged into the counted stream, so a complaint from bsdtar changes the
            // total.
            EXPECT_EQ(run("bsdtar -xOf " + path + " 2>&1 | wc -c"),
                      std::to_string(std::accumulate(c.sizes.begin(), c.sizes.end(), std::size_t(0))) + "\n");
        }
    }
    fs::remove_all(dir);
}

TEST(ZipLayout, HeadersSayUtf8NamesStoredEntriesAndTheirCrc)
{
    std::vector<Content> contents = {{"Zoë/photo_1.jpg", "abc"}};
    ZipLayout layout(entries_of(contents));
    std::string local = layout.piece_bytes(layout.piece_at(0));
    // The fixed 30 bytes plus the name leave no room for an extra field; the reads below rely on
    // this length.
    ASSERT_EQ(local.size(), 30 + contents[0].name.size());
    // ZIP numbers are little-endian, low byte first.
    auto u16 = [&](std::size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(local[at])) |
                                            static_cast<unsigned>(static_cast<unsigned char>(local[at + 1])) << 8; };
    EXPECT_EQ(local.substr(0, 4), std::string("PK\3\4"));
    EXPECT_EQ(u16(6), 0x0800u);  // language encoding: UTF-8 names
    EXPECT_EQ(u16(8), 0u);       // stored
    EXPECT_EQ(u16(26), contents[0].name.size());
    EXPECT_EQ(layout.data_offset(0), local.size());
    // With a 16-byte name this is 46 + 3 + 62 + 22 = 133: local header, data, central entry and
    // end record.
    EXPECT_EQ(layout.size(), local.size() + 3 + 46 + contents[0].name.size() + 22);
}

TEST(ZipLayout, DosTimesBeforeNineteenEightyAreItsFirstDay)
{
    // Both start at 1, which neither expected result equals, so a value left unwritten would show.
    std::uint16_t time = 1, date = 1;
    dos_time_of(0, time, date);
    EXPECT_EQ(time, 0);
    // DOS years count from 1980, so the year bits are zero and month 1, day 1 give 33.
    EXPECT_EQ(date, (1 << 5) | 1);
}
