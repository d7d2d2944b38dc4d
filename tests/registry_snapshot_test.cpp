// The registry snapshot: pieces of text that add up to a full serialisation.
#include "registry_snapshot.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

namespace {

// What write_to puts into a file.
std::string written_by(const RegistrySnapshot& snapshot)
{
    std::FILE* file = std::tmpfile();
    int err = snapshot.write_to(::fileno(file));
    std::rewind(file);
    std::string written;
    char buffer[65536];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file))
        written.append(buffer, n);
    std::fclose(file);
    return err == 0 ? written : "error " + std::to_string(err);
}

TEST(RegistrySnapshot, TextIsAlwaysTheFullSerialisation)
{
    const std::vector<std::string> values = {"", "Ana", " padded ", "Zoë Ødegård", "\xF0\x9F\x93\xB7", "say \"hi\"",
                                             "C:\\cams/7", "a\bb\fc\x01" "d\x1f" "e\x7f", "\xC2\xA0nbsp\xE3\x80\x80"};
    std::mt19937 random(7);
    auto pick = [&] { return values[random() % values.size()]; };
    RegistrySnapshot snapshot;
    EXPECT_EQ(snapshot.text(), registry_text({}));
    snapshot.assign(normalised({{"a1", "Ana", "Cam 7"}, {" b2 ", "", ""}, {"a1", "dup", ""}}));
    EXPECT_EQ(snapshot.text(), registry_text(normalised({{"a1", "Ana", "Cam 7"}, {"b2", "", ""}})));
    for (int i = 0; i < 2000; ++i) {
        DeviceEntry change{std::to_string(random() % 40) + (random() % 5 ? "" : " "), pick(), pick()};
        std::string before = snapshot.text();
        bool changed = snapshot.apply(change);
        ASSERT_EQ(snapshot.text(), registry_text(snapshot.entries())) << i;
        ASSERT_EQ(changed, snapshot.text() != before) << i;  // a save that changes nothing may skip the disk
    }
    EXPECT_EQ(snapshot.entries(), normalised(snapshot.entries()));  // ids stay unique and trimmed

    // Written out in gathered pieces, the same bytes.
    std::string written = written_by(snapshot);
    EXPECT_EQ(written, registry_text(snapshot.entries()));
}

TEST(RegistrySnapshot, ManyEntriesAreWrittenWhole)
{
    std::vector<DeviceEntry> many;
    for (int i = 0; i < 5000; ++i)  // several gathered writes
        many.push_back({"d" + std::to_string(i), "User " + std::to_string(i), ""});
    RegistrySnapshot snapshot;
    snapshot.assign(many);
    std::string written = written_by(snapshot);
    EXPECT_EQ(written, registry_text(many));
}

TEST(RegistrySnapshot, ChangesAsTheFileWouldTakeThem)
{
    RegistrySnapshot snapshot;
    snapshot.assign({{"a1", "Ana", "Cam 7"}});
    EXPECT_FALSE(snapshot.apply({"a1", "", ""}));         // empty values keep the stored ones
    EXPECT_FALSE(snapshot.apply({"a1 ", "Ana", " Cam 7"}));  // the same values, as they would be written
    EXPECT_TRUE(snapshot.apply({" a1 ", " Bo ", ""}));     // an id as the save would write it
    EXPECT_FALSE(snapshot.apply({"  ", "x", "y"}));        // a blank id is never written
    EXPECT_TRUE(snapshot.apply({"c3", "", " L "}));
    EXPECT_EQ(snapshot.entries(), (std::vector<DeviceEntry>{{"a1", "Bo", "Cam 7"}, {"c3", "", "L"}}));
}

}  // namespace
