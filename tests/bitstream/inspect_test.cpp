// Recognition from a file's first and last bytes and its size, and the texts
// for people.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "bitstream.h"
#include "fixtures.h"

namespace qv::bitstream::test {
namespace {

// ---- How the file starts -------------------------------------------------

struct StartCase {
    const char* name;
    // The bytes handed to Inspect, which may be only the beginning of a larger file.
    Bytes head;
    std::uint64_t size;  // 0: the head is the whole file
    // Counts the 0xFF bytes at the very start, up to the first other byte or the end of the file.
    std::size_t padding;
    // Set only when 0x6A comes right after at least one byte of padding. A file whose first byte
    // is 0x6A has no sync offset, as SyncWithoutPadding shows.
    std::optional<std::size_t> sync;
    // Needs a sync byte and at least 32 bytes of padding. With 31 the sync byte is still reported
    // at offset 31, but the start is not taken for raw.
    bool raw;  // starts like a raw bitstream
    bool text;
    const char* warning;  // for a file called "f.rbf"
};

// gtest finds this overload through the type's namespace and prints the case's name in a failure
// instead of the raw bytes of the struct.
void PrintTo(const StartCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr const char* kNoWarning = "";

// The parentheses choose the constructor that takes a count and a value. Braces would ask for a
// list of two elements.
Bytes Filled(std::size_t n, std::uint8_t b) {
    return Bytes(n, b);
}

// Pairs of cases differ in one thing. All 0xFF reads "every byte" when the head is the whole file,
// but "its first 4,096 bytes" when the size says there is more. An absent head means an empty file
// at size 0 and unseen bytes at size 368,011. HeadCutToFileSize has its sync byte at offset 32,
// past the 20 bytes of the file, so only padding is left. For UTF-8, \xC3 must be followed by a
// continuation byte; "(" is none, so that case is no text.
const StartCase kStarts[] = {
    {"UsualPadding", RawStart(32), 0, 32, 32, true, false, kNoWarning},
    {"LongerPadding", RawStart(40), 0, 40, 40, true, false, kNoWarning},
    {"PaddingOneShort", RawStart(31), 0, 31, 31, false, false,
     "f.rbf does not look like a raw bitstream (only 31 bytes of 0xFF padding before the sync "
     "byte 0x6A): it is sent as it is"},
    {"OneByteOfPadding", RawStart(1), 0, 1, 1, false, false,
     "f.rbf does not look like a raw bitstream (only 1 byte of 0xFF padding before the sync byte "
     "0x6A): it is sent as it is"},
    {"SyncWithoutPadding", Concat({0x6A}, RawStart(0)), 0, 0, std::nullopt, false, false,
     "f.rbf does not look like a raw bitstream (it does not start with 0xFF padding): it is sent "
     "as it is"},
    {"PaddingThenOtherByte", Concat(Filled(32, 0xFF), Filled(64, 0x00)), 0, 32, std::nullopt, false,
     false,
     "f.rbf does not look like a raw bitstream (no sync byte 0x6A after its 0xFF padding): it is "
     "sent as it is"},
    {"SyncAfterZeros", Concat(Filled(32, 0x00), RawStart(0)), 0, 0, std::nullopt, false, false,
     "f.rbf does not look like a raw bitstream (it does not start with 0xFF padding): it is sent "
     "as it is"},
    {"EveryByteFF", Filled(100, 0xFF), 0, 100, std::nullopt, false, false,
     "f.rbf does not look like a raw bitstream (every byte is 0xFF): it is sent as it is"},
    {"HeadOfLargerFileAllFF", Filled(kHeadBytes, 0xFF), 368011, kHeadBytes, std::nullopt, false,
     false,
     "f.rbf does not look like a raw bitstream (its first 4,096 bytes are all 0xFF, with no sync "
     "byte): it is sent as it is"},
    // A head longer than the file is cut to it: here to 20 bytes of padding.
    {"HeadCutToFileSize", RawStart(32), 20, 20, std::nullopt, false, false,
     "f.rbf does not look like a raw bitstream (every byte is 0xFF): it is sent as it is"},
    {"HexRecords", Text(":020000040000FA\r\n:10000000FFFFFFFF6A0000000000000000000000A5\r\n"), 0, 0,
     std::nullopt, false, true,
     "f.rbf does not look like a raw bitstream (it looks like text): it is sent as it is"},
    {"CommaSeparatedNumbers", Text("255,255,255,255,106,0,\n12,34,\n"), 0, 0, std::nullopt, false,
     true, "f.rbf does not look like a raw bitstream (it looks like text): it is sent as it is"},
    {"HexDumpWithTabs", Text("00000000\tff ff ff ff ff ff ff ff\t|........|\n"), 0, 0, std::nullopt,
     false, true,
     "f.rbf does not look like a raw bitstream (it looks like text): it is sent as it is"},
    // 'j' is 0x6A; as the first byte of text it is no sync byte.
    {"TextStartingWithJ", Text("jump 1\n"), 0, 0, std::nullopt, false, true,
     "f.rbf does not look like a raw bitstream (it looks like text): it is sent as it is"},
    {"Utf8Text", Text("Notes \xE2\x80\x94 caf\xC3\xA9\n"), 0, 0, std::nullopt, false, true,
     "f.rbf does not look like a raw bitstream (it looks like text): it is sent as it is"},
    {"BrokenUtf8IsNoText", Text("caf\xC3(\n"), 0, 0, std::nullopt, false, false,
     "f.rbf does not look like a raw bitstream (it does not start with 0xFF padding): it is sent "
     "as it is"},
    {"TextWithOneControlByte", Text("almost text\x01\n"), 0, 0, std::nullopt, false, false,
     "f.rbf does not look like a raw bitstream (it does not start with 0xFF padding): it is sent "
     "as it is"},
    {"Empty",
     {},
     0,
     0,
     std::nullopt,
     false,
     false,
     "f.rbf does not look like a raw bitstream (it is empty): it is sent as it is"},
    {"HeadNotGiven",
     {},
     368011,
     0,
     std::nullopt,
     false,
     false,
     "f.rbf does not look like a raw bitstream (its first bytes were not looked at): it is sent as "
     "it is"},
};

class FileStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(FileStart, IsRecognised) {
    const StartCase& c = GetParam();
    // 0 falls back to the length of the head. The Empty case comes out right too, since its head
    // has length 0.
    const std::uint64_t size = c.size != 0 ? c.size : c.head.size();
    const FileFacts f = Inspect(c.head.data(), c.head.size(), size);
    EXPECT_EQ(f.size, size);
    EXPECT_EQ(f.paddingBytes, c.padding);
    EXPECT_EQ(f.syncOffset, c.sync);
    EXPECT_EQ(f.startsLikeRaw, c.raw);
    EXPECT_EQ(f.looksLikeText, c.text);
    // The function must give the same answer as the field it is asked about.
    EXPECT_EQ(LooksLikeRawBitstream(f), c.raw);
    // Compares the full sentence, so any change to the wording of WarningFor has to be made in the
    // table as well.
    EXPECT_EQ(WarningFor(f, "f.rbf"), c.warning);
}

INSTANTIATE_TEST_SUITE_P(Inspect, FileStart, ::testing::ValuesIn(kStarts),
                         [](const ::testing::TestParamInfo<StartCase>& info) {
                             // gtest accepts only letters, digits and underscores here and needs
                             // each name once, so new cases must follow that.
                             return std::string(info.param.name);
                         });

// ---- The size against the catalogue --------------------------------------

struct SizeCase {
    std::uint64_t size;
    SizeFit fit;
    // In catalogue order, and empty unless the size is exactly that of a part.
    std::vector<std::string> parts;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.size << " bytes";
}

class FileSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FileSize, StandsAgainstTheCatalogue) {
    // 32 bytes of padding, the sync byte and 64 more make 97, which is also the smallest size
    // below. A size under 97 would cut the head, and one under 33 would lose the sync byte and
    // fail the last check.
    const Bytes head = RawStart(32);  // 97 bytes
    const FileFacts f = Inspect(head.data(), head.size(), GetParam().size);
    EXPECT_EQ(f.sizeFit, GetParam().fit);
    EXPECT_EQ(f.partsOfSize, GetParam().parts);
    // The size never changes whether the start looks right.
    EXPECT_TRUE(LooksLikeRawBitstream(f));
}

// Sizes one byte apart pin the borders: 247,941 is below the smallest part, 247,942 is EP2C8,
// 43,911,564 is the largest and 43,911,565 is above it. The last case needs all 64 bits: the low
// 32 bits of 5 << 32 are zero, so a size cut to 32 bits would look like an empty file.
INSTANTIATE_TEST_SUITE_P(
    Inspect, FileSize,
    ::testing::Values(
        SizeCase{97, SizeFit::BelowSmallest, {}}, SizeCase{247941, SizeFit::BelowSmallest, {}},
        SizeCase{247942, SizeFit::PartSize, {"EP2C8"}}, SizeCase{368010, SizeFit::BetweenParts, {}},
        SizeCase{368011,
                 SizeFit::PartSize,
                 {"EP4CE6", "EP4CE10", "EP3C5", "EP3C10", "10CL006", "10CL010"}},
        SizeCase{368012, SizeFit::BetweenParts, {}},
        SizeCase{475696, SizeFit::PartSize, {"EP4CGX15"}},
        SizeCase{510856, SizeFit::PartSize, {"EP4CE15", "EP3C16", "10CL016"}},
        SizeCase{718568, SizeFit::BetweenParts, {}},
        SizeCase{718569, SizeFit::PartSize, {"EP4CE22", "EP3C25"}},
        SizeCase{1191788, SizeFit::PartSize, {"EP4CE30", "EP4CE40", "EP3C40"}},
        SizeCase{3571462, SizeFit::PartSize, {"EP4CE115", "EP3C120"}},
        SizeCase{3571463, SizeFit::BetweenParts, {}},
        SizeCase{
            11466204,
            SizeFit::PartSize,
            {"Arria 10 GX 160", "Arria 10 GX 220", "Arria 10 SX 160", "Arria 10 SX 220",
             "Cyclone 10 GX 085", "Cyclone 10 GX 105", "Cyclone 10 GX 150", "Cyclone 10 GX 220"}},
        SizeCase{43911563, SizeFit::BetweenParts, {}},
        SizeCase{43911564,
                 SizeFit::PartSize,
                 {"Arria 10 GX 900", "Arria 10 GX 1150", "Arria 10 GT 900", "Arria 10 GT 1150"}},
        SizeCase{43911565, SizeFit::AboveLargest, {}},
        SizeCase{std::uint64_t{5} << 32, SizeFit::AboveLargest, {}}));

// A plain test beside the parameterized ones. Those run under the suite name Inspect/FileSize, so
// the two do not clash.
TEST(FileSize, EmptyFile) {
    // A null head is allowed with length 0. An empty file has its own SizeFit and does not count
    // as below the smallest part.
    const FileFacts f = Inspect(nullptr, 0, 0);
    EXPECT_EQ(f.sizeFit, SizeFit::Empty);
    EXPECT_FALSE(f.startsLikeRaw);
    EXPECT_FALSE(f.looksLikeText);
    EXPECT_FALSE(f.possiblyCompressed);
}

// ---- Compressed? ------------------------------------------------------------

// A file that starts like a raw bitstream but has no part's size may be a
// compressed bitstream (compression typically saves 30 to 55%); one that
// does not start so, or has a part's size or more, is not taken for one.
struct CompressedCase {
    const char* name;
    Bytes head;
    std::uint64_t size;
    // Depends on the start and the size alone; it can be true while no part fits.
    bool compressed;
    // Names of all the parts on the matching dies, in catalogue order.
    std::vector<std::string> from;  // parts it could be for
};

void PrintTo(const CompressedCase& c, std::ostream* os) {
    *os << c.name;
}

// A part is listed when the size is 45 to 70% of its own. 718,569 * 6 / 10 gives 431,141, which
// fits EP2C35 (397,758 to 618,733). 150,000 fits EP2C8 (about 111,574 to 173,559) but is less than
// 45% of the next size, 368,011. 97 bytes fits nothing, yet the file still starts like a raw one
// and counts as possibly compressed. The last two cases have a size that would fit, but not the
// start.
const CompressedCase kCompressed[] = {
    // 40% smaller than the uncompressed size of an EP4CE22.
    {"FortyPercentSmaller",
     RawStart(32),
     718569 * 6 / 10,
     true,
     {"EP4CE22", "EP3C25", "EP4CGX22", "EP4CGX30", "EP2C35"}},
    {"BetweenTwoSizes", RawStart(32), 2600000, true, {"EP4CGX110", "EP4CGX150", "5CEA5"}},
    {"SmallerThanEveryPart", RawStart(32), 150000, true, {"EP2C8"}},
    {"TooSmallForAnyPart", RawStart(40), 97, true, {}},
    {"PartSize", RawStart(32), 718569, false, {}},
    {"LargerThanEveryPart", RawStart(32), 50000000, false, {}},
    {"ShortPadding", RawStart(31), 200000, false, {}},
    {"Text", Text("255,255,106\n"), 200000, false, {}},
};

class Compressed : public ::testing::TestWithParam<CompressedCase> {};

TEST_P(Compressed, OnlyARawStartWithoutAPartSize) {
    const CompressedCase& c = GetParam();
    const FileFacts f = Inspect(c.head.data(), c.head.size(), c.size);
    EXPECT_EQ(f.possiblyCompressed, c.compressed);
    std::vector<std::string> from;
    // compressedFrom holds dies, and a die can have several names, so the names are laid out in
    // one list to compare with the case.
    for (const Die* d : f.compressedFrom)
        for (const auto& name : NamesOf(*d)) from.push_back(name);
    EXPECT_EQ(from, c.from);
    // Never a warning: it is described, not taken for a broken file.
    if (c.compressed) {
        // Checked only for compressed cases, because others, such as ShortPadding with its 31
        // bytes, do get a warning.
        EXPECT_EQ(WarningFor(f, "f.rbf"), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Inspect, Compressed, ::testing::ValuesIn(kCompressed),
                         [](const ::testing::TestParamInfo<CompressedCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- Describe ------------------------------------------------------------

struct DescribeCase {
    const char* name;
    Bytes head;
    std::uint64_t size;  // 0: the head is the whole file
    // The whole text, with \n between its lines and none after the last.
    const char* text;
};

void PrintTo(const DescribeCase& c, std::ostream* os) {
    *os << c.name;
}

// A macro and not a constant, because the compiler joins only neighbouring string literals. It
// brings its own line end, so the next literal starts a new line.
#define QV_RAW_32 \
    "starts like a raw bitstream: 32 bytes of 0xFF padding, sync byte 0x6A at offset 32\n"
// Has no line end: either the text stops here, or a literal goes on with ", so it could be one
// for".
#define QV_COMPRESSED \
    "possibly a compressed bitstream: compression typically makes a file 30 to 55% smaller"

// OneByteMoreThanAPart shows both kinds of size line. 368,012 lies between the sizes 368,011 and
// 475,696, whose parts are joined by slashes. As a compressed size it is about 63% of EP2C20's
// 586,562 and about 51% of EP4CE22's 718,569, so both are offered. EP2C35 is not, as it starts at
// 397,758. A file larger than every part, or one without a raw start, gets no line about
// compression.
const DescribeCase kDescriptions[] = {
    {"SmallestCycloneIVParts", RawStart(32), 368011,
     "size: 368,011 bytes\n" QV_RAW_32
     "uncompressed size of: EP4CE6, EP4CE10 (Cyclone IV E), EP3C5, EP3C10 (Cyclone III), "
     "10CL006, 10CL010 (Cyclone 10 LP)"},
    {"OnePart", RawStart(32), 883905,
     "size: 883,905 bytes\n" QV_RAW_32 "uncompressed size of: EP2C35 (Cyclone II)"},
    {"OneByteMoreThanAPart", RawStart(40), 368012,
     "size: 368,012 bytes\n"
     "starts like a raw bitstream: 40 bytes of 0xFF padding, sync byte 0x6A at offset 40\n"
     "uncompressed size of no part: it lies between "
     "EP4CE6/EP4CE10/EP3C5/EP3C10/10CL006/10CL010 (368,011 bytes) and EP4CGX15 (475,696 "
     "bytes)\n" QV_COMPRESSED
     ", so it could be one for EP4CE22 (Cyclone IV E), EP3C25 (Cyclone III), "
     "EP2C20 (Cyclone II)"},
    {"BetweenArriaSizes", RawStart(32), 20000000,
     "size: 20,000,000 bytes\n" QV_RAW_32 "uncompressed size of no part: it lies between "
     "Arria V GX B1/Arria V GX B3/Arria V GT D3 (17,223,136 bytes) and "
     "Arria V SX B3/Arria V SX B5/Arria V ST D3/Arria V ST D5 (23,237,960 bytes)\n" QV_COMPRESSED
     ", so it could be one for Arria 10 GX 570, Arria 10 GX 660, Arria 10 SX 570, "
     "Arria 10 SX 660, Arria 10 GX 900, Arria 10 GX 1150, Arria 10 GT 900, Arria 10 GT 1150"},
    {"LargerThanEveryPart", RawStart(32), 50000000,
     "size: 50,000,000 bytes\n" QV_RAW_32
     "larger than every part's uncompressed size (Arria 10 GX 900/Arria 10 GX 1150/"
     "Arria 10 GT 900/Arria 10 GT 1150, 43,911,564 bytes)"},
    {"SmallerThanEveryPart", RawStart(32), 200000,
     "size: 200,000 bytes\n" QV_RAW_32
     "smaller than every part's uncompressed size (EP2C8, 247,942 bytes)\n" QV_COMPRESSED
     ", so it could be one for EP4CE6, EP4CE10 (Cyclone IV E), EP3C5, EP3C10 (Cyclone III), "
     "10CL006, 10CL010 (Cyclone 10 LP)"},
    {"TooSmallForAnyPart", RawStart(32), 0,
     "size: 97 bytes\n" QV_RAW_32
     "smaller than every part's uncompressed size (EP2C8, 247,942 bytes)\n" QV_COMPRESSED},
    {"ShortPadding", RawStart(8), 718569,
     "size: 718,569 bytes\n"
     "does not start like a raw bitstream: sync byte 0x6A at offset 8 after only 8 bytes of 0xFF "
     "padding (at least 32 come first)\n"
     "uncompressed size of: EP4CE22 (Cyclone IV E), EP3C25 (Cyclone III)"},
    {"PaddingThenOtherByte", Concat(Filled(32, 0xFF), Filled(8, 0x00)), 510856,
     "size: 510,856 bytes\n"
     "does not start like a raw bitstream: 32 bytes of 0xFF padding, then 0x00 where the sync "
     "byte 0x6A belongs\n"
     "uncompressed size of: EP4CE15 (Cyclone IV E), EP3C16 (Cyclone III), 10CL016 (Cyclone 10 "
     "LP)"},
    {"HeadAllPadding", Filled(kHeadBytes, 0xFF), 1861195,
     "size: 1,861,195 bytes\n"
     "does not start like a raw bitstream: its first 4,096 bytes are all 0xFF, with no sync byte\n"
     "uncompressed size of: EP4CE55 (Cyclone IV E), EP3C55 (Cyclone III)"},
    // Not compressed either: without a raw start, a small file is only small.
    {"EveryByteFF", Filled(64, 0xFF), 0,
     "size: 64 bytes\n"
     "does not start like a raw bitstream: every byte is 0xFF, there is no sync byte\n"
     "smaller than every part's uncompressed size (EP2C8, 247,942 bytes)"},
    {"OneByte", Filled(1, 0x00), 0,
     "size: 1 byte\n"
     "does not start like a raw bitstream: no 0xFF padding, it starts with 0x00\n"
     "smaller than every part's uncompressed size (EP2C8, 247,942 bytes)"},
    {"HexRecords", Text(":020000040000FA\r\n:00000001FF\r\n"), 0,
     "size: 30 bytes\n"
     "looks like text, not like a raw bitstream\n"
     "smaller than every part's uncompressed size (EP2C8, 247,942 bytes)"},
    {"Empty", {}, 0, "size: 0 bytes\nthe file is empty"},
};

#undef QV_RAW_32
#undef QV_COMPRESSED

class Description : public ::testing::TestWithParam<DescribeCase> {};

TEST_P(Description, ReadsAsExpected) {
    const DescribeCase& c = GetParam();
    // The same rule as for StartCase: 0 takes the length of the head.
    const std::uint64_t size = c.size != 0 ? c.size : c.head.size();
    // Runs both steps, Inspect and then Describe, and compares the complete text.
    EXPECT_EQ(Describe(Inspect(c.head.data(), c.head.size(), size)), c.text);
}

INSTANTIATE_TEST_SUITE_P(Describe, Description, ::testing::ValuesIn(kDescriptions),
                         [](const ::testing::TestParamInfo<DescribeCase>& info) {
                             return std::string(info.param.name);
                         });

// A file of a size of each family is named with that family's parts (and
// those of other families on the same die).
struct FamilyCase {
    const char* family;
    // Must be the exact uncompressed size of one of the family's parts, since the test expects
    // SizeFit::PartSize.
    std::uint64_t size;
    // Everything the last line says after its label, including parts of other families with the
    // same size.
    const char* parts;
};

void PrintTo(const FamilyCase& c, std::ostream* os) {
    *os << c.family;
}

// A size may be shared: 368,011 stands for Cyclone 10 LP but also names Cyclone IV E and Cyclone
// III parts. A family added to the catalogue needs an entry here, or EveryFamilyIsCovered fails.
const FamilyCase kFamilySizes[] = {
    {"Cyclone IV E", 2495719, "EP4CE75 (Cyclone IV E), EP3C80 (Cyclone III)"},
    {"Cyclone III", 3571462, "EP4CE115 (Cyclone IV E), EP3C120 (Cyclone III)"},
    {"Cyclone 10 LP", 368011,
     "EP4CE6, EP4CE10 (Cyclone IV E), EP3C5, EP3C10 (Cyclone III), 10CL006, 10CL010 (Cyclone 10 "
     "LP)"},
    {"Cyclone IV GX", 2751361, "EP4CGX30 F484, EP4CGX50, EP4CGX75 (Cyclone IV GX)"},
    {"Cyclone III LS", 6326341, "EP3CLS150, EP3CLS200 (Cyclone III LS)"},
    {"Cyclone II", 586562, "EP2C20 (Cyclone II)"},
    {"Cyclone V", 2632660, "5CEA2, 5CEA4 (Cyclone V)"},
    {"Arria V", 23237960, "Arria V SX B3, Arria V SX B5, Arria V ST D3, Arria V ST D5"},
    {"Arria V GZ", 26724860, "Arria V GZ E5, Arria V GZ E7"},
    {"Arria 10", 16329804, "Arria 10 GX 270, Arria 10 GX 320, Arria 10 SX 270, Arria 10 SX 320"},
    {"Cyclone 10 GX", 11466204,
     "Arria 10 GX 160, Arria 10 GX 220, Arria 10 SX 160, Arria 10 SX 220, Cyclone 10 GX 085, "
     "Cyclone 10 GX 105, Cyclone 10 GX 150, Cyclone 10 GX 220"},
};

class FamilySize : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(FamilySize, NamesTheFamilysParts) {
    const FamilyCase& c = GetParam();
    const Bytes head = RawStart(32);
    const FileFacts f = Inspect(head.data(), head.size(), c.size);
    EXPECT_EQ(f.sizeFit, SizeFit::PartSize);
    EXPECT_FALSE(f.possiblyCompressed);
    // The leading \n makes the match cover the whole last line and not just the end of a longer
    // one.
    const std::string line = std::string("\nuncompressed size of: ") + c.parts;
    const std::string text = Describe(f);
    // Compares the tail of the text: with 100 characters and a line of 40 it takes the last 40.
    // std::min covers a text shorter than the line, where the plain subtraction would wrap around
    // and substr would throw.
    EXPECT_EQ(text.substr(text.size() - std::min(text.size(), line.size())), line) << text;
    ASSERT_FALSE(f.diesOfSize.empty());
    bool family = false;
    // One die of the family is enough, as the size may belong to several. The std::string makes
    // this a comparison of characters; two const char* would be compared by address.
    for (const Die* d : f.diesOfSize)
        family = family || FamilyOf(*d).family == std::string(c.family);
    EXPECT_TRUE(family);
}

INSTANTIATE_TEST_SUITE_P(Describe, FamilySize, ::testing::ValuesIn(kFamilySizes),
                         [](const ::testing::TestParamInfo<FamilyCase>& info) {
                             // Family names contain spaces, which gtest does not take in a test
                             // name: "Cyclone IV E" becomes CycloneIVE.
                             return Alnum(info.param.family);
                         });

// Every family of the catalogue has its case above.
TEST(FamilySize, EveryFamilyIsCovered) {
    // Walks the catalogue and not the cases, so a family without a case is noticed and named in
    // the failure.
    for (const FamilyTiming& f : kFamilies) {
        const bool covered =
            std::any_of(std::begin(kFamilySizes), std::end(kFamilySizes),
                        [&](const FamilyCase& c) { return f.family == std::string(c.family); });
        EXPECT_TRUE(covered) << f.family;
    }
}

// ---- Thousands separators ------------------------------------------------

struct GroupCase {
    std::uint64_t n;
    const char* text;
};

class Thousands : public ::testing::TestWithParam<GroupCase> {};

TEST_P(Thousands, GroupsOfThree) {
    EXPECT_EQ(GroupThousands(GetParam().n), GetParam().text);
}

// 999 and 1,000 stand on either side of the first comma, and 1,000,000 needs its zeros kept in
// each group. The largest 64-bit value has 20 digits, so it starts with a group of two and takes
// six commas; its group 073 must keep the leading zero.
INSTANTIATE_TEST_SUITE_P(GroupThousands, Thousands,
                         ::testing::Values(GroupCase{0, "0"}, GroupCase{7, "7"},
                                           GroupCase{999, "999"}, GroupCase{1000, "1,000"},
                                           GroupCase{10000, "10,000"}, GroupCase{368011, "368,011"},
                                           GroupCase{1000000, "1,000,000"},
                                           GroupCase{3571462, "3,571,462"},
                                           GroupCase{std::numeric_limits<std::uint64_t>::max(),
                                                     "18,446,744,073,709,551,615"}));

}  // namespace
}  // namespace qv::bitstream::test
