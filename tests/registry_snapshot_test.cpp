// The registry snapshot: pieces of text that add up to a full serialisation.
#include "registry_snapshot.h"

#include <gtest/gtest.h>

#include <random>

namespace {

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
        snapshot.apply(change);
        ASSERT_EQ(snapshot.text(), registry_text(snapshot.entries())) << i;
    }
    EXPECT_EQ(snapshot.entries(), normalised(snapshot.entries()));  // ids stay unique and trimmed
}

TEST(RegistrySnapshot, ChangesAsTheFileWouldTakeThem)
{
    RegistrySnapshot snapshot;
    snapshot.assign({{"a1", "Ana", "Cam 7"}});
    snapshot.apply({"a1", "", ""});         // empty values keep the stored ones
    snapshot.apply({" a1 ", " Bo ", ""});   // an id as the save would write it
    snapshot.apply({"  ", "x", "y"});       // a blank id is never written
    snapshot.apply({"c3", "", " L "});
    EXPECT_EQ(snapshot.entries(), (std::vector<DeviceEntry>{{"a1", "Bo", "Cam 7"}, {"c3", "", "L"}}));
}

}  // namespace
