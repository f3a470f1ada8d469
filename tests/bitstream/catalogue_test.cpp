// The catalogue: families with their timing, parts with their uncompressed
// sizes, lookups by name and by size, and the manual's table of families
// (docs/manual/fpgas-and-files.md).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bitstream.h"
#include "fixtures.h"

namespace qv::bitstream::test {
namespace {

using Names = std::vector<std::string>;

// Works on its own copy, so the caller's string stays as it was. Each char goes through unsigned
// char first because std::toupper is undefined for negative values other than EOF.
std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// ---- Lookups by name -------------------------------------------------------

struct NamedSize {
    const char* name;
    // 0 marks a name that the catalogue must not find.
    std::uint64_t bytes;
};

class PartByName : public ::testing::TestWithParam<NamedSize> {};

// Both lookups must agree: an unknown name gives 0 from PartBytes and null from FindPart, a known
// one gives its size and a part. The names are compared in upper case because a case such as
// "ep4ce22" is spelled differently from the catalogue's own entry.
TEST_P(PartByName, HasItsUncompressedSize) {
    EXPECT_EQ(PartBytes(GetParam().name), GetParam().bytes);
    const Part* part = FindPart(GetParam().name);
    EXPECT_EQ(part != nullptr, GetParam().bytes != 0);
    if (part) {
        EXPECT_EQ(Upper(part->name), Upper(GetParam().name));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Catalogue, PartByName,
    ::testing::Values(
        // The sizes Quorvane has always used.
        NamedSize{"EP4CE6", 368011}, NamedSize{"EP4CE10", 368011}, NamedSize{"EP4CE15", 510856},
        NamedSize{"EP4CE22", 718569}, NamedSize{"EP4CE30", 1191788}, NamedSize{"EP4CE40", 1191788},
        NamedSize{"EP4CE55", 1861195}, NamedSize{"EP4CE75", 2495719},
        NamedSize{"EP4CE115", 3571462},
        // One of every other family.
        NamedSize{"EP3C16", 510856}, NamedSize{"10CL010", 368011}, NamedSize{"EP4CGX150", 4928127},
        NamedSize{"EP3CLS70", 3345845}, NamedSize{"EP2C35", 883905}, NamedSize{"5CEA7", 7020944},
        NamedSize{"Arria V GT D7", 23239476}, NamedSize{"Arria V GZ E3", 17199860},
        NamedSize{"Arria 10 SX 480", 23713772}, NamedSize{"Cyclone 10 GX 150", 11466204},
        // One name, two sizes: the F484 package has its own.
        NamedSize{"EP4CGX30", 950005}, NamedSize{"EP4CGX30 F484", 2751361},
        // Any letter case.
        NamedSize{"ep4ce22", 718569}, NamedSize{"Ep4Ce115", 3571462}, NamedSize{"10cl016", 510856},
        NamedSize{"ARRIA 10 gx 1150", 43911564}, NamedSize{"ep4cgx30 f484", 2751361},
        NamedSize{"5cea2", 2632660},
        // Names the catalogue does not have, prefixes and extensions included.
        NamedSize{"", 0}, NamedSize{"EP4CE", 0}, NamedSize{"EP4CE1", 0}, NamedSize{"EP4CE6X", 0},
        NamedSize{"EP4CE115 ", 0}, NamedSize{"EP4CE7", 0}, NamedSize{"Arria 10 GX160", 0},
        NamedSize{"Arria 10", 0}, NamedSize{"10CL025", 0}, NamedSize{"EP4CGX30F484", 0}),
    [](const ::testing::TestParamInfo<NamedSize>& info) {
        // The index keeps the test names unique, which gtest requires. Alnum drops spaces, so
        // "EP4CE115" and "EP4CE115 " would otherwise both become EP4CE115, and the empty name
        // would leave nothing at all.
        return std::to_string(info.index) + "_" + Alnum(info.param.name);
    });

// Every name finds its own part, and no two parts share a name in any
// letter case.
TEST(Catalogue, EveryNameIsItsPartsAlone) {
    std::set<std::string> seen;
    // The loop takes references because the checks below compare addresses: FindPart has to return
    // this very element of kParts, and a copy would have another address.
    for (const Part& part : kParts) {
        EXPECT_EQ(FindPart(part.name), &part) << part.name;
        EXPECT_EQ(FindPart(Upper(part.name)), &part) << part.name;
        // insert reports false in .second when the upper-case name is already in the set, so two
        // names that differ only in letter case count as a duplicate.
        EXPECT_TRUE(seen.insert(Upper(part.name)).second) << part.name << " is named twice";
    }
    EXPECT_EQ(PartNames().size(), kParts.size());
    EXPECT_EQ(PartNames().front(), "EP4CE6");
}

// ---- Rows: the parts of one die ----------------------------------------------

TEST(Catalogue, ADieWithSeveralNamesInSeveralFamilies) {
    const Die& die = DieOf(*FindPart("EP4CE10"));
    // Compares addresses, not contents: both names must lead to the same row of the table, even
    // when one is typed in lower case.
    EXPECT_EQ(&die, &DieOf(*FindPart("ep4ce6")));
    EXPECT_EQ(NamesOf(die), (Names{"EP4CE6", "EP4CE10"}));
    EXPECT_STREQ(FamilyOf(die).family, "Cyclone IV E");
    // The bit count and the byte count describe the same file: 2,944,088 / 8 = 368,011.
    EXPECT_EQ(die.bits, 2944088u);
    EXPECT_EQ(die.bytes, 368011u);
    EXPECT_EQ(die.source, SizeSource::Secondary);

    // Its twins in two more families, one row each, in catalogue order.
    const std::vector<const Die*> dies = DiesOfSize(368011);
    // An assertion that stops the test, since the lines below index dies[0] to dies[2].
    ASSERT_EQ(dies.size(), 3u);
    EXPECT_EQ(dies[0], &die);
    EXPECT_STREQ(FamilyOf(*dies[1]).family, "Cyclone III");
    EXPECT_STREQ(FamilyOf(*dies[2]).family, "Cyclone 10 LP");
    // The part names come out row by row, in the same order as the dies above.
    EXPECT_EQ(PartsOfSize(368011),
              (Names{"EP4CE6", "EP4CE10", "EP3C5", "EP3C10", "10CL006", "10CL010"}));
    EXPECT_EQ(NameParts(dies),
              "EP4CE6, EP4CE10 (Cyclone IV E), EP3C5, EP3C10 (Cyclone III), "
              "10CL006, 10CL010 (Cyclone 10 LP)");

    // The size must match exactly. One byte more than 368,011 already finds nothing, and 0 belongs
    // to no part.
    EXPECT_TRUE(PartsOfSize(368012).empty());
    EXPECT_TRUE(PartsOfSize(0).empty());
    EXPECT_TRUE(DiesOfSize(0).empty());
}

TEST(Catalogue, SizesFromTheMakerAndFromElsewhere) {
    EXPECT_EQ(DieOf(*FindPart("5CEA5")).source, SizeSource::Maker);
    EXPECT_EQ(DieOf(*FindPart("Arria 10 GX 900")).source, SizeSource::Maker);
    EXPECT_EQ(DieOf(*FindPart("EP2C8")).source, SizeSource::Secondary);
    EXPECT_EQ(DieOf(*FindPart("EP4CGX110")).source, SizeSource::Secondary);
}

TEST(Catalogue, SmallestAndLargest) {
    EXPECT_EQ(SmallestPartBytes(), 247942u);   // EP2C8
    EXPECT_EQ(LargestPartBytes(), 43911564u);  // Arria 10 GX 900 to GT 1150
    // The two figures above pin the ends of the range. The loop then holds every row against them,
    // so a new die outside the range fails here wherever it stands in the table.
    for (const Die& d : kDies) {
        EXPECT_GE(d.bytes, SmallestPartBytes());
        EXPECT_LE(d.bytes, LargestPartBytes());
    }
}

struct NamingCase {
    std::uint64_t bytes;
    const char* names;
};

class Naming : public ::testing::TestWithParam<NamingCase> {};

// The family follows its names unless they already carry it.
TEST_P(Naming, SaysTheFamilyOnce) {
    // Goes from a size to its dies and from the dies to one text, so it covers the order of the
    // rows as well as the place of the family name.
    EXPECT_EQ(NameParts(DiesOfSize(GetParam().bytes)), GetParam().names);
}

// The first case has part names without their family, so each group is followed by it in brackets.
// The Arria and Cyclone 10 GX names already begin with their family and get no brackets, even
// where one size spans two families.
INSTANTIATE_TEST_SUITE_P(
    Catalogue, Naming,
    ::testing::Values(
        NamingCase{510856, "EP4CE15 (Cyclone IV E), EP3C16 (Cyclone III), 10CL016 (Cyclone 10 LP)"},
        NamingCase{8876964, "Arria V GX A1, Arria V GX A3, Arria V GT C3"},
        NamingCase{11466204,
                   "Arria 10 GX 160, Arria 10 GX 220, Arria 10 SX 160, Arria 10 SX 220, "
                   "Cyclone 10 GX 085, Cyclone 10 GX 105, Cyclone 10 GX 150, Cyclone 10 GX 220"},
        NamingCase{0, ""}));

TEST(Catalogue, RowsOfOneFamilyWithinASpanShareTheFamily) {
    // 1,191,788 to 2,495,719 bytes: three Cyclone IV E rows, three Cyclone III.
    EXPECT_EQ(NameParts(DiesWithin(1191788, 2495719)),
              "EP4CE30, EP4CE40, EP4CE55, EP4CE75 (Cyclone IV E), EP3C40, EP3C55, EP3C80 "
              "(Cyclone III)");
    // These bounds sit one byte inside two neighbouring sizes, 1,191,788 and 1,861,195, so nothing
    // lies between them. The span above starts and ends exactly on a part's size and includes
    // both, which shows that the ends count.
    EXPECT_TRUE(DiesWithin(1191789, 1861194).empty());
}

// A compressed file is typically 30 to 55% smaller than its uncompressed
// size: 45 to 70% of it, both ends included.
TEST(Catalogue, WhatACompressedFileCouldBeFor) {
    const std::uint64_t ep2c35 = 883905;
    // Tells whether the EP2C35 row is among the candidates for a file of this many bytes. It looks
    // for the row's address, so other dies in the result do not matter.
    auto forEp2c35 = [&](std::uint64_t bytes) {
        const auto dies = DiesCompressedTo(bytes);
        return std::find(dies.begin(), dies.end(), &DieOf(*FindPart("EP2C35"))) != dies.end();
    };
    // Integer division rounds down, hence the + 1 at this end only. 45% of 883,905 is 397,757.25,
    // so 397,757 is just too small and 397,758 is the first size that fits. 70% is 618,733.5, so
    // the rounded 618,733 still fits and 618,734 does not.
    EXPECT_TRUE(forEp2c35(ep2c35 * 45 / 100 + 1));
    EXPECT_FALSE(forEp2c35(ep2c35 * 45 / 100 - 1));
    EXPECT_TRUE(forEp2c35(ep2c35 * 70 / 100));
    EXPECT_FALSE(forEp2c35(ep2c35 * 70 / 100 + 1));
    // A file of the full size is not a compressed file for the same part.
    EXPECT_FALSE(forEp2c35(ep2c35));

    // 40% smaller than an EP4CE6 file.
    EXPECT_EQ(NameParts(DiesCompressedTo(368011 * 6 / 10)),
              "EP4CE6, EP4CE10 (Cyclone IV E), EP3C5, EP3C10 (Cyclone III), 10CL006, 10CL010 "
              "(Cyclone 10 LP), EP4CGX15 (Cyclone IV GX)");
    // The smallest part has 247,942 bytes, and 45% of that is about 111,574, so 1,000 bytes is too
    // little for any part.
    EXPECT_TRUE(DiesCompressedTo(1000).empty());
    EXPECT_TRUE(DiesCompressedTo(0).empty());
}

// ---- Families and their timing -----------------------------------------------

TEST(Families, LookedUpInAnyLetterCase) {
    const FamilyTiming* lp = FindFamily("cyclone 10 lp");
    // Stops the test on null, since every check below reads through the pointer.
    ASSERT_NE(lp, nullptr);
    EXPECT_STREQ(lp->family, "Cyclone 10 LP");
    EXPECT_EQ(lp->tCFG_ns, 500u);
    EXPECT_EQ(lp->tCF2ST1_us, 230u);
    EXPECT_EQ(lp->tST2CK_us, 2u);
    EXPECT_EQ(lp->fmax_hz, 66000000u);  // 133 MHz only for some 1.2 V parts
    EXPECT_EQ(lp->init_cycles, 3192u);
    // Compares the whole field, so fMAX must be the only value of this family marked as a bound.
    // The braces turn the enumerator into an unsigned for the comparison.
    EXPECT_EQ(lp->bounds, unsigned{kBoundFmax});

    const FamilyTiming* a10 = FindFamily("ARRIA 10");
    ASSERT_NE(a10, nullptr);
    EXPECT_EQ(a10->fmax_hz, 125000000u);
    EXPECT_EQ(a10->init_cycles, 600u);
    EXPECT_EQ(a10->bounds, 0u);

    // Only a full family name matches: not its first word, not an empty name and not the name of a
    // part.
    EXPECT_EQ(FindFamily("Cyclone"), nullptr);
    EXPECT_EQ(FindFamily(""), nullptr);
    EXPECT_EQ(FindFamily("EP4CE6"), nullptr);
}

// A value that is a safe bound asks at least as much of the host as every
// published value of its kind: the longest waits, the slowest clock, the
// most clocks after CONF_DONE.
TEST(Families, BoundsAreTheSafeEndOfThePublishedValues) {
    struct Kind {
        TimingBound bound;
        // A pointer to a member lets one loop read any of the five timing fields.
        std::uint32_t FamilyTiming::*value;
        // Gives the direction of the comparison: a wait or a clock count must be at least the
        // published one, a clock rate at most.
        bool higherIsSafer;
    };
    const Kind kinds[] = {
        {kBoundTcfg, &FamilyTiming::tCFG_ns, true},
        {kBoundTcf2st1, &FamilyTiming::tCF2ST1_us, true},
        {kBoundTst2ck, &FamilyTiming::tST2CK_us, true},
        {kBoundFmax, &FamilyTiming::fmax_hz, false},
        {kBoundInitCycles, &FamilyTiming::init_cycles, true},
    };
    for (const Kind& k : kinds) {
        bool published = false;
        // Pairs every family that publishes the value (g) with every family that only has a bound
        // for it (f).
        for (const FamilyTiming& g : kFamilies) {
            if (g.IsBound(k.bound))
                continue;
            published = true;
            for (const FamilyTiming& f : kFamilies) {
                if (!f.IsBound(k.bound))
                    continue;
                SCOPED_TRACE(std::string(f.family) + " against " + g.family);
                if (k.higherIsSafer) {
                    EXPECT_GE(f.*k.value, g.*k.value);
                } else {
                    EXPECT_LE(f.*k.value, g.*k.value);
                }
            }
        }
        // Without a published value the inner loop never runs and the test would pass without
        // comparing anything.
        EXPECT_TRUE(published) << "value " << k.bound << " is published for no family";
    }
}

TEST(Families, EveryFamilyHasParts) {
    std::set<std::size_t> withParts;
    // A die refers to its family by index into kFamilies. The set keeps each index once, so its
    // size equals the number of families only if none is left without a die.
    for (const Die& d : kDies) withParts.insert(d.family);
    EXPECT_EQ(withParts.size(), kFamilies.size());
    EXPECT_STREQ(kFamilies.front().family, "Cyclone IV E");
}

// ---- The manual's table ------------------------------------------------------

std::string Thousands(std::uint64_t n) {
    return GroupThousands(n);
}

// Whole microseconds are written as such and the rest stays in nanoseconds: 230,000 gives "230
// µs", 500 gives "500 ns".
std::string Time(std::uint32_t ns) {
    if (ns % 1000 == 0)
        return Thousands(ns / 1000) + " µs";
    return Thousands(ns) + " ns";
}

std::string Mark(const FamilyTiming& f, TimingBound value) {
    return f.IsBound(value) ? "*" : "";
}

// The table of families as docs/manual/fpgas-and-files.md shows it, from the
// catalogue's data.
std::string FamilyTable() {
    std::ostringstream out;
    out << "| Family | Parts | Uncompressed bytes | Sizes from | tCFG | tCF2ST1 | tST2CK "
           "| DCLK fMAX | Clocks after CONF_DONE |\n"
           "|---|---|---|---|---|---|---|---|---|\n";
    // Counts by index because that is how a die names its family.
    for (std::size_t i = 0; i < kFamilies.size(); ++i) {
        const FamilyTiming& f = kFamilies[i];
        // The trailing space goes away with the family, so "Arria V GX A1" becomes "GX A1" in the
        // Arria V row. Names such as EP4CE6 do not start with their family and stay whole.
        const std::string prefix = std::string(f.family) + " ";
        Names names;
        std::uint64_t smallest = 0;
        std::uint64_t largest = 0;
        std::set<SizeSource> sources;
        for (const Die& d : kDies) {
            if (d.family != i)
                continue;
            // Takes a copy of each name, since the prefix may be cut off it.
            for (std::string name : NamesOf(d)) {
                if (name.rfind(prefix, 0) == 0)
                    name.erase(0, prefix.size());
                names.push_back(name);
            }
            // The first die gives the smallest size and the last one the largest, so the range is
            // right only while kDies lists a family's rows from small to large. 0 means no die has
            // been seen yet.
            if (smallest == 0)
                smallest = d.bytes;
            largest = d.bytes;
            sources.insert(d.source);
        }
        auto join = [](const Names& list) {
            std::string out;
            for (const auto& n : list) out += (out.empty() ? "" : ", ") + n;
            return out;
        };
        Names source;
        // Asking for each source in turn fixes the order as maker, then secondary, whichever the
        // rows come in.
        if (sources.count(SizeSource::Maker))
            source.push_back("maker");
        if (sources.count(SizeSource::Secondary))
            source.push_back("secondary");
        // A family with a single size shows one number instead of a range. The microsecond fields
        // are multiplied by 1,000 because Time expects nanoseconds.
        out << "| " << f.family << " | " << join(names) << " | " << Thousands(smallest)
            << (largest != smallest ? " to " + Thousands(largest) : "") << " | " << join(source)
            << " | " << Time(f.tCFG_ns) << Mark(f, kBoundTcfg) << " | " << Time(f.tCF2ST1_us * 1000)
            << Mark(f, kBoundTcf2st1) << " | " << Time(f.tST2CK_us * 1000) << Mark(f, kBoundTst2ck)
            << " | " << Thousands(f.fmax_hz / 1000000) << " MHz" << Mark(f, kBoundFmax) << " | "
            << Thousands(f.init_cycles) << Mark(f, kBoundInitCycles) << " |\n";
    }
    return out.str();
}

TEST(Manual, TableOfFamiliesMatchesTheData) {
    // The table divides fMAX down to whole MHz, so a rate with a remainder would be shown cut off.
    for (const FamilyTiming& f : kFamilies) ASSERT_EQ(f.fmax_hz % 1000000, 0u) << f.family;
    // Binary mode keeps the line ends as they are in the file. The table uses a bare \n, so a
    // manual saved with \r\n does not match.
    std::ifstream in(QV_FPGA_MANUAL, std::ios::binary);
    ASSERT_TRUE(in) << "cannot read " << QV_FPGA_MANUAL;
    std::stringstream manual;
    manual << in.rdbuf();
    const std::string table = FamilyTable();
    // Searches for the table as one unbroken block, so a changed space, a moved row or text
    // between two rows fails. The message prints the expected table in full.
    EXPECT_NE(manual.str().find(table), std::string::npos)
        << QV_FPGA_MANUAL << " does not hold the table of families as the data gives it:\n"
        << table;
}

}  // namespace
}  // namespace qv::bitstream::test
