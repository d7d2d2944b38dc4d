// Names and places of stored photos.
#include "photo_naming.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

TEST(Naming, ExtensionOfClientFileName)
{
    const std::pair<const char*, const char*> cases[] = {
        {"IMG_42.JPG", ".JPG"},
        {"scan", ".jpg"},
        {".jpg", ".jpg"},  // a leading dot only: no extension, so the default
        {"archive.tar.gz", ".gz"},
        {"C:\\Users\\ana\\pic.png", ".png"},
        {"/sdcard/DCIM/pic.heic", ".heic"},
        {"shot.", "."},
        {"..", ".jpg"},
        {"...png", ".jpg"},
        {"a..b", ".b"},
        {"..a.b", ".b"},
        {"dir.d/scan", ".jpg"},   // a dot in a folder name does not count
        {"dir.d\\scan", ".jpg"},
        {"pic.PnG", ".PnG"},
        {"", ".jpg"},
        {"folder/", ".jpg"},
    };
    for (const auto& [name, ext] : cases)
        EXPECT_EQ(extension_of(name), ext) << name;
}

TEST(Naming, DayFolderAndPhotoName)
{
    EXPECT_EQ(date_user_folder("2026-12-15", "Cam 7"), "2026-12-15_Cam 7");
    EXPECT_EQ(photo_name(1797363464482, ".JPG"), "photo_1797363464482.JPG");
    std::string today = local_date();
    ASSERT_EQ(today.size(), 10u);
    EXPECT_EQ(today[4], '-');
    EXPECT_EQ(today[7], '-');
}

struct TargetCase {
    std::string project;
    std::string day_folder;
    const char* folder;  // nullptr: refused
};

TEST(Naming, TargetFolderStaysInsideTheRoot)
{
    const std::string long_name(256, 'x');
    const TargetCase cases[] = {
        {"Bridge 12", "2026-12-15_Cam 7", "/up/Bridge 12/2026-12-15_Cam 7"},
        {"Bridge 12/North", "2026-12-15_a1", "/up/Bridge 12/North/2026-12-15_a1"},
        {"Bridge 12/", "2026-12-15_a1", "/up/Bridge 12/2026-12-15_a1"},
        {"a//b/./c", "d", "/up/a/b/c/d"},
        {"a/../b", "d", "/up/b/d"},
        {".", "2026-12-15_a1", "/up/2026-12-15_a1"},
        {"C:\\x", "d", "/up/C:\\x/d"},             // a backslash is an ordinary character here
        {"p", "2026-12-15_../../q", "/up/p/q"},     // a label may nest, but not climb out
        {"p", "2026-12-15_" + std::string(255 - 11, 'y'), "x"},  // exactly 255 bytes is fine
        {"..", "d", nullptr},
        {"../up", "d", nullptr},
        {"a/../..", "d", nullptr},
        {"/etc", "d", nullptr},
        {"p", "2026-12-15_/../../..", nullptr},
        {".", "2026-12-15_/..", nullptr},           // the root itself is not a day folder
        {"0.6.", "/x.", nullptr},                   // (found by fuzzing) an absolute day folder
        {std::string("p\0q", 3), "d", nullptr},
        {"p", std::string("d\0", 2), nullptr},
        {"p\xFF", "d", nullptr},
        {long_name, "d", nullptr},
        {"p", "2026-12-15_" + std::string(255 - 10, 'y'), nullptr},
        // A label that climbs into another project, or onto its own
        // project's folder, would file the photo outside its project.
        {"Beta", "2026-12-15_x/../../Alpha", nullptr},
        {"Beta", "2026-12-15_x/../../Alpha/2026-12-15_Cam", nullptr},
        {"a/b", "2026-12-15_x/../../c", nullptr},
        {"p", "2026-12-15_x/..", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.project + " | " + c.day_folder);
        Target t = target_folder("/up", c.project, c.day_folder);
        if (!c.folder) {
            EXPECT_TRUE(t.refusal.has_value()) << t.folder;
        } else if (std::string(c.folder) != "x") {
            EXPECT_FALSE(t.refusal.has_value()) << refusal_message(*t.refusal);
            EXPECT_EQ(t.folder, c.folder);
        } else {
            EXPECT_FALSE(t.refusal.has_value()) << refusal_message(*t.refusal);
        }
    }
    // A relative root stays relative; the answer shows the path as built.
    EXPECT_EQ(target_folder("uploads", "P", "d").folder, "uploads/P/d");
    EXPECT_EQ(target_folder("/srv/up/", "P", "d").folder, "/srv/up/P/d");
}

}  // namespace
