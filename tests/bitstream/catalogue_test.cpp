// The catalogue: each part's uncompressed size, lookups by name and by size.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "bitstream.h"

namespace qv::bitstream::test {
namespace {

using Names = std::vector<std::string>;

struct NamedSize {
    const char* name;
    std::uint64_t bytes;
};

class PartByName : public ::testing::TestWithParam<NamedSize> {};

TEST_P(PartByName, HasItsUncompressedSize) {
    EXPECT_EQ(PartBytes(GetParam().name), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Catalogue, PartByName,
    ::testing::Values(NamedSize{"EP4CE6", 368011}, NamedSize{"EP4CE10", 368011},
                      NamedSize{"EP4CE15", 510856}, NamedSize{"EP4CE22", 718569},
                      NamedSize{"EP4CE30", 1191788}, NamedSize{"EP4CE40", 1191788},
                      NamedSize{"EP4CE55", 1861195}, NamedSize{"EP4CE75", 2495719},
                      NamedSize{"EP4CE115", 3571462},
                      // Any letter case.
                      NamedSize{"ep4ce22", 718569}, NamedSize{"Ep4Ce115", 3571462},
                      // Names the catalogue does not have, prefixes and extensions included.
                      NamedSize{"", 0}, NamedSize{"EP4CE", 0}, NamedSize{"EP4CE1", 0},
                      NamedSize{"EP4CE6X", 0}, NamedSize{"EP4CE115 ", 0},
                      NamedSize{"EP4CE7", 0}),
    [](const ::testing::TestParamInfo<NamedSize>& info) {
        std::string n = std::to_string(info.index) + "_";
        for (const char* c = info.param.name; *c; ++c)
            if (std::isalnum(static_cast<unsigned char>(*c))) n += *c;
        return n;
    });

TEST(Catalogue, NamesInOrderAndSmallestFirst) {
    EXPECT_EQ(PartNames(), (Names{"EP4CE6", "EP4CE10", "EP4CE15", "EP4CE22", "EP4CE30", "EP4CE40",
                                  "EP4CE55", "EP4CE75", "EP4CE115"}));
    EXPECT_EQ(SmallestPartBytes(), 368011u);
    EXPECT_EQ(LargestPartBytes(), 3571462u);
}

TEST(Catalogue, PartsOfASize) {
    EXPECT_EQ(PartsOfSize(368011), (Names{"EP4CE6", "EP4CE10"}));
    EXPECT_EQ(PartsOfSize(510856), (Names{"EP4CE15"}));
    EXPECT_EQ(PartsOfSize(1191788), (Names{"EP4CE30", "EP4CE40"}));
    EXPECT_EQ(PartsOfSize(3571462), (Names{"EP4CE115"}));
    EXPECT_TRUE(PartsOfSize(368012).empty());
    EXPECT_TRUE(PartsOfSize(0).empty());
}

}  // namespace
}  // namespace qv::bitstream::test
