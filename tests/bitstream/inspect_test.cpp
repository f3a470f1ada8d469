// Recognition from a file's first and last bytes and its size, and the texts
// for people.
#include <gtest/gtest.h>

#include <cstdint>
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
    Bytes head;
    std::uint64_t size;  // 0: the head is the whole file
    std::size_t padding;
    std::optional<std::size_t> sync;
    bool raw;      // starts like a raw bitstream
    bool text;
    const char* warning;  // for a file called "f.rbf"
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* kNoWarning = "";

Bytes Filled(std::size_t n, std::uint8_t b) { return Bytes(n, b); }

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
    {"PaddingThenOtherByte", Concat(Filled(32, 0xFF), Filled(64, 0x00)), 0, 32, std::nullopt,
     false, false,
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
    {"HexDumpWithTabs", Text("00000000\tff ff ff ff ff ff ff ff\t|........|\n"), 0, 0,
     std::nullopt, false, true,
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
    {"Empty", {}, 0, 0, std::nullopt, false, false,
     "f.rbf does not look like a raw bitstream (it is empty): it is sent as it is"},
    {"HeadNotGiven", {}, 368011, 0, std::nullopt, false, false,
     "f.rbf does not look like a raw bitstream (its first bytes were not looked at): it is sent as "
     "it is"},
};

class FileStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(FileStart, IsRecognised) {
    const StartCase& c = GetParam();
    const std::uint64_t size = c.size != 0 ? c.size : c.head.size();
    const FileFacts f = Inspect(c.head.data(), c.head.size(), size);
    EXPECT_EQ(f.size, size);
    EXPECT_EQ(f.paddingBytes, c.padding);
    EXPECT_EQ(f.syncOffset, c.sync);
    EXPECT_EQ(f.startsLikeRaw, c.raw);
    EXPECT_EQ(f.looksLikeText, c.text);
    EXPECT_EQ(LooksLikeRawBitstream(f), c.raw);
    EXPECT_EQ(WarningFor(f, "f.rbf"), c.warning);
}

INSTANTIATE_TEST_SUITE_P(Inspect, FileStart, ::testing::ValuesIn(kStarts),
                         [](const ::testing::TestParamInfo<StartCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- The size against the catalogue --------------------------------------

struct SizeCase {
    std::uint64_t size;
    SizeFit fit;
    std::vector<std::string> parts;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.size << " bytes"; }

class FileSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FileSize, StandsAgainstTheCatalogue) {
    const Bytes head = RawStart(32);  // 97 bytes
    const FileFacts f = Inspect(head.data(), head.size(), GetParam().size);
    EXPECT_EQ(f.sizeFit, GetParam().fit);
    EXPECT_EQ(f.partsOfSize, GetParam().parts);
    // The size never changes whether the start looks right.
    EXPECT_TRUE(LooksLikeRawBitstream(f));
}

INSTANTIATE_TEST_SUITE_P(
    Inspect, FileSize,
    ::testing::Values(
        SizeCase{97, SizeFit::BelowSmallest, {}},
        SizeCase{368010, SizeFit::BelowSmallest, {}},
        SizeCase{368011, SizeFit::PartSize, {"EP4CE6", "EP4CE10"}},
        SizeCase{368012, SizeFit::BetweenParts, {}},
        SizeCase{510856, SizeFit::PartSize, {"EP4CE15"}},
        SizeCase{718568, SizeFit::BetweenParts, {}},
        SizeCase{718569, SizeFit::PartSize, {"EP4CE22"}},
        SizeCase{1191788, SizeFit::PartSize, {"EP4CE30", "EP4CE40"}},
        SizeCase{1861195, SizeFit::PartSize, {"EP4CE55"}},
        SizeCase{2495719, SizeFit::PartSize, {"EP4CE75"}},
        SizeCase{3571461, SizeFit::BetweenParts, {}},
        SizeCase{3571462, SizeFit::PartSize, {"EP4CE115"}},
        SizeCase{3571463, SizeFit::AboveLargest, {}},
        SizeCase{std::uint64_t{5} << 32, SizeFit::AboveLargest, {}}));

TEST(FileSize, EmptyFile) {
    const FileFacts f = Inspect(nullptr, 0, 0);
    EXPECT_EQ(f.sizeFit, SizeFit::Empty);
    EXPECT_FALSE(f.startsLikeRaw);
    EXPECT_FALSE(f.looksLikeText);
    EXPECT_FALSE(f.likelyCompressed);
}

// ---- Smaller than every part: compressed? --------------------------------

struct TailCase {
    const char* name;
    Bytes head;
    std::uint64_t size;
    std::optional<Bytes> tail;  // none: the tail was not looked at
    std::size_t tailPadding;
    bool compressed;
};

void PrintTo(const TailCase& c, std::ostream* os) { *os << c.name; }

// `n` bytes of body ending in `padding` bytes of 0xFF.
Bytes Tail(std::size_t n, std::size_t padding) {
    Bytes t(n - padding, 0x5C);
    t.insert(t.end(), padding, 0xFF);
    return t;
}

const TailCase kTails[] = {
    {"TailNotLookedAt", RawStart(32), 200000, std::nullopt, 0, true},
    {"EndsInPadding", RawStart(32), 200000, Tail(kTailBytes, 16), 16, true},
    {"TailAllPadding", RawStart(32), 200000, Tail(kTailBytes, kTailBytes), kTailBytes, true},
    {"PaddingOneShort", RawStart(32), 200000, Tail(kTailBytes, 15), 15, false},
    {"EndsInData", RawStart(32), 200000, Tail(kTailBytes, 0), 0, false},
    {"NoRawStart", Text("255,255,106\n"), 200000, Tail(kTailBytes, 64), 64, false},
    {"PartSize", RawStart(32), 368011, Tail(kTailBytes, 64), 64, false},
    {"BetweenParts", RawStart(32), 400000, Tail(kTailBytes, 64), 64, false},
    // A tail longer than the file is cut to the file's last bytes.
    {"TailCutToFileSize", Filled(20, 0xFF), 20, Filled(40, 0xFF), 20, false},
};

class SmallFile : public ::testing::TestWithParam<TailCase> {};

TEST_P(SmallFile, IsLikelyCompressedWhenItEndsInPadding) {
    const TailCase& c = GetParam();
    const FileFacts f = c.tail ? Inspect(c.head.data(), c.head.size(), c.size, c.tail->data(),
                                         c.tail->size())
                               : Inspect(c.head.data(), c.head.size(), c.size);
    EXPECT_EQ(f.tailSeen, c.tail.has_value());
    EXPECT_EQ(f.tailPaddingBytes, c.tailPadding);
    EXPECT_EQ(f.likelyCompressed, c.compressed);
}

INSTANTIATE_TEST_SUITE_P(Inspect, SmallFile, ::testing::ValuesIn(kTails),
                         [](const ::testing::TestParamInfo<TailCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- Describe ------------------------------------------------------------

struct DescribeCase {
    const char* name;
    Bytes head;
    std::uint64_t size;  // 0: the head is the whole file
    Bytes tail;          // empty: not looked at
    const char* text;
};

void PrintTo(const DescribeCase& c, std::ostream* os) { *os << c.name; }

const DescribeCase kDescriptions[] = {
    {"SmallestParts", RawStart(32), 368011, {},
     "size: 368,011 bytes\n"
     "starts like a raw bitstream: 32 bytes of 0xFF padding, sync byte 0x6A at offset 32\n"
     "uncompressed size of: EP4CE6, EP4CE10"},
    {"OnePart", RawStart(32), 3571462, {},
     "size: 3,571,462 bytes\n"
     "starts like a raw bitstream: 32 bytes of 0xFF padding, sync byte 0x6A at offset 32\n"
     "uncompressed size of: EP4CE115"},
    {"OneByteMoreThanAPart", RawStart(40), 368012, {},
     "size: 368,012 bytes\n"
     "starts like a raw bitstream: 40 bytes of 0xFF padding, sync byte 0x6A at offset 40\n"
     "uncompressed size of no part: it lies between EP4CE6/EP4CE10 (368,011 bytes) and EP4CE15 "
     "(510,856 bytes)"},
    {"LargerThanEveryPart", RawStart(32), 4000000, {},
     "size: 4,000,000 bytes\n"
     "starts like a raw bitstream: 32 bytes of 0xFF padding, sync byte 0x6A at offset 32\n"
     "larger than every part's uncompressed size (EP4CE115, 3,571,462 bytes)"},
    {"Compressed", RawStart(32), 200000, Tail(kTailBytes, 32),
     "size: 200,000 bytes\n"
     "starts like a raw bitstream: 32 bytes of 0xFF padding, sync byte 0x6A at offset 32\n"
     "smaller than every part's uncompressed size (EP4CE6/EP4CE10, 368,011 bytes): likely a "
     "compressed bitstream"},
    {"SmallWithoutEndPadding", RawStart(32), 200000, Tail(kTailBytes, 0),
     "size: 200,000 bytes\n"
     "starts like a raw bitstream: 32 bytes of 0xFF padding, sync byte 0x6A at offset 32\n"
     "smaller than every part's uncompressed size (EP4CE6/EP4CE10, 368,011 bytes), but it does "
     "not end in 0xFF padding as a compressed bitstream does"},
    {"ShortPadding", RawStart(8), 718569, {},
     "size: 718,569 bytes\n"
     "does not start like a raw bitstream: sync byte 0x6A at offset 8 after only 8 bytes of 0xFF "
     "padding (at least 32 come first)\n"
     "uncompressed size of: EP4CE22"},
    {"PaddingThenOtherByte", Concat(Filled(32, 0xFF), Filled(8, 0x00)), 510856, {},
     "size: 510,856 bytes\n"
     "does not start like a raw bitstream: 32 bytes of 0xFF padding, then 0x00 where the sync "
     "byte 0x6A belongs\n"
     "uncompressed size of: EP4CE15"},
    {"HeadAllPadding", Filled(kHeadBytes, 0xFF), 1861195, {},
     "size: 1,861,195 bytes\n"
     "does not start like a raw bitstream: its first 4,096 bytes are all 0xFF, with no sync byte\n"
     "uncompressed size of: EP4CE55"},
    {"EveryByteFF", Filled(64, 0xFF), 0, {},
     "size: 64 bytes\n"
     "does not start like a raw bitstream: every byte is 0xFF, there is no sync byte\n"
     "smaller than every part's uncompressed size (EP4CE6/EP4CE10, 368,011 bytes)"},
    {"OneByte", Filled(1, 0x00), 0, {},
     "size: 1 byte\n"
     "does not start like a raw bitstream: no 0xFF padding, it starts with 0x00\n"
     "smaller than every part's uncompressed size (EP4CE6/EP4CE10, 368,011 bytes)"},
    {"HexRecords", Text(":020000040000FA\r\n:00000001FF\r\n"), 0, {},
     "size: 30 bytes\n"
     "looks like text, not like a raw bitstream\n"
     "smaller than every part's uncompressed size (EP4CE6/EP4CE10, 368,011 bytes)"},
    {"Empty", {}, 0, {}, "size: 0 bytes\nthe file is empty"},
};

class Description : public ::testing::TestWithParam<DescribeCase> {};

TEST_P(Description, ReadsAsExpected) {
    const DescribeCase& c = GetParam();
    const std::uint64_t size = c.size != 0 ? c.size : c.head.size();
    const FileFacts f =
        Inspect(c.head.data(), c.head.size(), size, c.tail.empty() ? nullptr : c.tail.data(),
                c.tail.size());
    EXPECT_EQ(Describe(f), c.text);
}

INSTANTIATE_TEST_SUITE_P(Describe, Description, ::testing::ValuesIn(kDescriptions),
                         [](const ::testing::TestParamInfo<DescribeCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- Thousands separators ------------------------------------------------

struct GroupCase {
    std::uint64_t n;
    const char* text;
};

class Thousands : public ::testing::TestWithParam<GroupCase> {};

TEST_P(Thousands, GroupsOfThree) { EXPECT_EQ(GroupThousands(GetParam().n), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    GroupThousands, Thousands,
    ::testing::Values(GroupCase{0, "0"}, GroupCase{7, "7"}, GroupCase{999, "999"},
                      GroupCase{1000, "1,000"}, GroupCase{10000, "10,000"},
                      GroupCase{368011, "368,011"}, GroupCase{1000000, "1,000,000"},
                      GroupCase{3571462, "3,571,462"},
                      GroupCase{std::numeric_limits<std::uint64_t>::max(),
                                "18,446,744,073,709,551,615"}));

}  // namespace
}  // namespace qv::bitstream::test
