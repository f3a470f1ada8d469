// The driver's encodings and framing, without a bus: baud-rate divisors,
// control requests, status-byte stripping, listed descriptions and serials,
// id lists, and the receive queue.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "printers.h"
#include "protocol.h"
#include "receive_queue.h"

namespace qv::usb {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- Baud rates ------------------------------------------------------------

struct BaudCase {
    // Becomes the last part of the test's name through the generator at the end of the table, so
    // it must be unique within the table and use only letters, digits and underscores.
    const char* name;
    Generation generation;
    std::uint32_t baud;
    // False when the encoder must refuse the rate. The two fields after it are then zero and are
    // not compared.
    bool accepted;
    // The whole part of the divisor sits in bits 0..13 and the low two bits of the code for its
    // eighths in bits 14..15. For 38400 baud, 3000000 / 38400 = 78 1/8: 78 is 0x004E and code 3
    // adds 0xC000, which makes 0xC04E.
    std::uint16_t value;
    // Bit 0 carries the third bit of the eighths code and 0x02 marks the 12 MHz base. The channel
    // is not part of it; BaudRateRequest puts that in the low byte of the index.
    std::uint8_t index_high;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// BaudCase. Without it a failing case would print the struct as raw bytes.
void PrintTo(const BaudCase& c, std::ostream* os) {
    *os << c.name;
}

class BaudRate : public ::testing::TestWithParam<BaudCase> {};

// Checks an accepted rate in two independent ways: the encoded fields against the table, and then
// the fields decoded again against the rate the encoder says it reached.
TEST_P(BaudRate, EncodesTheDivisorOrRefuses) {
    const BaudCase& c = GetParam();
    BaudSetting s;
    // An assertion rather than an expectation, because the checks below read s, which means
    // something only when the encoder accepted the rate.
    ASSERT_EQ(EncodeBaudRate(c.generation, c.baud, &s), c.accepted);
    if (!c.accepted)
        return;
    EXPECT_EQ(s.value, c.value);
    EXPECT_EQ(s.index_high, c.index_high);
    // The rate the chip runs at is what the request decodes to, within 3%.
    EXPECT_EQ(DecodeBaudRate(c.generation, s.value, s.index_high), s.actual);
    // Both sides are unsigned, so the larger rate has to come first or the difference would wrap.
    // The limit is rounded down: for 183 baud it is 549 / 100 = 5.
    EXPECT_LE(s.actual > c.baud ? s.actual - c.baud : c.baud - s.actual, c.baud * 3 / 100);
}

constexpr Generation FS = Generation::FullSpeed;
constexpr Generation HS = Generation::HighSpeed;

// The refusals follow from the reachable divisors. On the 3 MHz base 2500000 baud lies between
// 3000000 and 2000000, both 20% away, and 150 baud would need 20000, past the largest divisor,
// 16383 7/8. That largest one runs at about 183 baud. At high speed 300 baud would need 40000 on
// the 12 MHz base, so the 3 MHz base takes it with 10000, or 0x2710.
INSTANTIATE_TEST_SUITE_P(
    Table, BaudRate,
    ::testing::Values(
        // Full speed, 3 MHz base: 0 and 1 are the exceptional divisors.
        BaudCase{"FS_3M_is_divisor_0", FS, 3000000, true, 0x0000, 0x00},
        BaudCase{"FS_2M_is_divisor_1", FS, 2000000, true, 0x0001, 0x00},
        BaudCase{"FS_1M5", FS, 1500000, true, 0x0002, 0x00},
        BaudCase{"FS_1M", FS, 1000000, true, 0x0003, 0x00},
        BaudCase{"FS_115200_is_26", FS, 115200, true, 0x001A, 0x00},
        // 78 1/8: eighths 1 -> code 3 in bits 14..15.
        BaudCase{"FS_38400_one_eighth", FS, 38400, true, 0xC04E, 0x00},
        // 312 1/2: eighths 4 -> code 1.
        BaudCase{"FS_9600_one_half", FS, 9600, true, 0x4138, 0x00},
        // 10 3/8: eighths 3 -> code 4, whose bit 2 is divisor bit 16, in wIndex's high byte.
        BaudCase{"FS_10_3_8_bit16", FS, 289157, true, 0x000A, 0x01},
        BaudCase{"FS_300", FS, 300, true, 0x2710, 0x00},
        BaudCase{"FS_183_largest_divisor", FS, 183, true, 0xFFFF, 0x01},
        BaudCase{"FS_150_too_slow", FS, 150, false, 0, 0},
        BaudCase{"FS_2M5_between_divisors_0_and_1", FS, 2500000, false, 0, 0},
        BaudCase{"FS_4M_too_fast", FS, 4000000, false, 0, 0},
        BaudCase{"FS_zero", FS, 0, false, 0, 0},
        // High speed, 12 MHz base flagged by 0x02 in wIndex's high byte.
        BaudCase{"HS_3M_is_divisor_4", HS, 3000000, true, 0x0004, 0x02},
        BaudCase{"HS_12M_is_divisor_0", HS, 12000000, true, 0x0000, 0x02},
        BaudCase{"HS_8M_is_divisor_1", HS, 8000000, true, 0x0001, 0x02},
        BaudCase{"HS_1M", HS, 1000000, true, 0x000C, 0x02},
        // 104 1/8 on the 12 MHz base is closer than 26 on the 3 MHz one.
        BaudCase{"HS_115200", HS, 115200, true, 0xC068, 0x02},
        // Below what the 12 MHz base reaches: the 3 MHz base, no flag.
        BaudCase{"HS_300_on_3MHz_base", HS, 300, true, 0x2710, 0x00},
        BaudCase{"HS_10M_between_divisors_0_and_1", HS, 10000000, false, 0, 0},
        BaudCase{"HS_15M_too_fast", HS, 15000000, false, 0, 0},
        BaudCase{"HS_zero", HS, 0, false, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Control requests ------------------------------------------------------

struct RequestCase {
    const char* name;
    // Made by the request builder while the table itself is built, so the test body has nothing
    // left to call and only compares.
    ControlRequest built;
    // In the order request type, request code, value, index. The low byte of the index is the
    // channel counted from one, so channel 3 gives 0x0004.
    ControlRequest expected;
};

void PrintTo(const RequestCase& c, std::ostream* os) {
    *os << c.name;
}

class Requests : public ::testing::TestWithParam<RequestCase> {};

// Compares whole requests, so a wrong type, code, value or index fails the case alike.
TEST_P(Requests, CarryTheirCodesAndChannel) {
    EXPECT_EQ(GetParam().built, GetParam().expected);
}

// Encodes a rate for the request table. The encoder's answer is not looked at, so pass only rates
// it accepts; the three used below are accepted rows of the baud-rate table.
BaudSetting Baud(Generation g, std::uint32_t rate) {
    BaudSetting s;
    EncodeBaudRate(g, rate, &s);
    return s;
}

// Two rows show how fields are packed. Bit mode 0x02 with pin mask 0x87 gives the value 0x0287,
// the mode in the high byte. For 3000000 baud at high speed on channel 1 the index is 0x0202: the
// base flag 0x02 in the high byte and channel number 2 in the low one.
INSTANTIATE_TEST_SUITE_P(
    Table, Requests,
    ::testing::Values(
        RequestCase{"ResetA", ResetRequest(0), {0x40, 0x00, 0x0000, 0x0001}},
        RequestCase{
            "PurgeHostToChipA", PurgeRequest(0, kPurgeHostToChip), {0x40, 0x00, 0x0001, 0x0001}},
        RequestCase{
            "PurgeChipToHostB", PurgeRequest(1, kPurgeChipToHost), {0x40, 0x00, 0x0002, 0x0002}},
        RequestCase{"LatencyA", LatencyTimerRequest(0, 2), {0x40, 0x09, 0x0002, 0x0001}},
        RequestCase{"MpsseA", BitModeRequest(0, 0x00, 0x02), {0x40, 0x0B, 0x0200, 0x0001}},
        RequestCase{"MpsseWithMaskD", BitModeRequest(3, 0x87, 0x02), {0x40, 0x0B, 0x0287, 0x0004}},
        RequestCase{"BitModeResetB", BitModeRequest(1, 0x00, 0x00), {0x40, 0x0B, 0x0000, 0x0002}},
        RequestCase{"Baud3MFullSpeedA",
                    BaudRateRequest(0, Baud(FS, 3000000)),
                    {0x40, 0x03, 0x0000, 0x0001}},
        RequestCase{"Baud3MHighSpeedB",
                    BaudRateRequest(1, Baud(HS, 3000000)),
                    {0x40, 0x03, 0x0004, 0x0202}},
        RequestCase{
            "BaudBit16A", BaudRateRequest(0, Baud(FS, 289157)), {0x40, 0x03, 0x000A, 0x0101}}),
    [](const auto& info) { return std::string(info.param.name); });

// For channel n the OUT endpoint is 2n + 2 and the IN endpoint is 2n + 1 with the direction bit
// 0x80 set. Channel 3 therefore has 0x08 and 0x87.
TEST(Endpoints, FollowTheChannel) {
    EXPECT_EQ(OutEndpoint(0), 0x02);
    EXPECT_EQ(InEndpoint(0), 0x81);
    EXPECT_EQ(OutEndpoint(1), 0x04);
    EXPECT_EQ(InEndpoint(1), 0x83);
    EXPECT_EQ(OutEndpoint(3), 0x08);
    EXPECT_EQ(InEndpoint(3), 0x87);
}

// ---- Status bytes ----------------------------------------------------------

struct StripCase {
    const char* name;
    // The endpoint's packet size, status bytes included. A transfer is cut into slices of this
    // size, and the status bytes are expected again at the start of each slice.
    std::size_t packet;
    Bytes transfer;
    Bytes data;
};

void PrintTo(const StripCase& c, std::ostream* os) {
    *os << c.name;
}

// A packet of `size` bytes: the two status bytes, then data counting from `first`.
Bytes Packet(std::size_t size, std::uint8_t first) {
    // The size counts these two bytes, so Packet(64, 0) carries the 62 values 0..61 and a packet
    // that continues it has to start at 62.
    Bytes p{0x31, 0x60};
    for (std::size_t i = 2; i < size; ++i) p.push_back(static_cast<std::uint8_t>(first + i - 2));
    return p;
}

// Joins the parts in order. Taking a list of Bytes lets a caller mix Packet results with plain
// braces such as {0x31, 0x60}.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The values wrap after 255, just as those of Packet do, so long runs still match: Count(0, 510)
// ends at 253.
Bytes Count(std::uint8_t first, std::size_t n) {
    Bytes out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(first + i));
    return out;
}

class StatusBytes : public ::testing::TestWithParam<StripCase> {};

TEST_P(StatusBytes, AreDroppedFromEveryPacket) {
    const StripCase& c = GetParam();
    Bytes out{0xEE};  // appends to what is there
    // In the Empty case the vector's data pointer may be null, so the function has to accept that
    // together with a length of zero.
    StripStatusBytes(c.transfer.data(), c.transfer.size(), c.packet, &out);
    EXPECT_EQ(out, Concat({{0xEE}, c.data}));
}

// Expected lengths are the transfer's size less two for every slice. SeveralFullSpeedPackets has
// 62 + 62 + 62 + 1 = 187 bytes. In LookAlikeBytes the slices of four are FA AA 01 02 and FA AB 03,
// which leave 01 02 03. The second high-speed packet starts again at 10, so its expected data is
// two counts joined and not one long count.
INSTANTIATE_TEST_SUITE_P(
    Table, StatusBytes,
    ::testing::Values(
        StripCase{"StatusOnly", 64, {0x31, 0x60}, {}}, StripCase{"Empty", 64, {}, {}},
        StripCase{"ShortPacket", 64, {0x31, 0x60, 0xFA, 0xAA}, {0xFA, 0xAA}},
        StripCase{"FullThenShort", 64, Concat({Packet(64, 0), Packet(10, 62)}), Count(0, 70)},
        // A full packet followed by a two-byte slice that carries no data.
        StripCase{"FullThenStatusOnly", 64, Concat({Packet(64, 0), {0x31, 0x60}}), Count(0, 62)},
        StripCase{"SeveralFullSpeedPackets", 64,
                  Concat({Packet(64, 0), Packet(64, 62), Packet(64, 124), Packet(3, 186)}),
                  Count(0, 187)},
        StripCase{"SeveralHighSpeedPackets", 512,
                  Concat({Packet(512, 0), Packet(512, 10), Packet(2, 0)}),
                  Concat({Count(0, 510), Count(10, 510)})},
        // Status bytes that look like data are still dropped at each boundary.
        StripCase{
            "LookAlikeBytes", 4, {0xFA, 0xAA, 0x01, 0x02, 0xFA, 0xAB, 0x03}, {0x01, 0x02, 0x03}},
        // A slice shorter than the status bytes is not data either.
        StripCase{"OneByteTail", 4, {0x31, 0x60, 0x01, 0x02, 0x31}, {0x01, 0x02}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Descriptions and serials ----------------------------------------------

struct ListedCase {
    const char* name;
    std::string product;
    std::string serial;
    int channels;
    // Indexed by channel, as the serials are, so both lists need at least as many entries as there
    // are channels.
    std::vector<std::string> descriptions;
    std::vector<std::string> serials;
};

void PrintTo(const ListedCase& c, std::ostream* os) {
    *os << c.name;
}

class Listed : public ::testing::TestWithParam<ListedCase> {};

// Walks the channels of one chip. With several channels the description gains a blank and the
// letter, while the serial number gains the letter alone: "Quad" and "Q4" become "Quad B" and
// "Q4B" for channel 1. With one channel both stay as they are.
TEST_P(Listed, DescriptionsAndSerialsPerChannel) {
    const ListedCase& c = GetParam();
    for (int i = 0; i < c.channels; ++i) {
        EXPECT_EQ(ChannelDescription(c.product, c.channels, i),
                  c.descriptions[static_cast<std::size_t>(i)]);
        EXPECT_EQ(ChannelSerial(c.serial, c.channels, i), c.serials[static_cast<std::size_t>(i)]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Listed,
    ::testing::Values(
        ListedCase{"OneChannel", "Quorvane Board", "QV1234", 1, {"Quorvane Board"}, {"QV1234"}},
        ListedCase{"TwoChannels",
                   "Quorvane Board",
                   "QV1234",
                   2,
                   {"Quorvane Board A", "Quorvane Board B"},
                   {"QV1234A", "QV1234B"}},
        ListedCase{"FourChannels",
                   "Quad",
                   "Q4",
                   4,
                   {"Quad A", "Quad B", "Quad C", "Quad D"},
                   {"Q4A", "Q4B", "Q4C", "Q4D"}},
        // A product string that already ends in a letter keeps it.
        ListedCase{"ProductEndsInChannelLetter",
                   "Cable A",
                   "C9",
                   2,
                   {"Cable A A", "Cable A B"},
                   {"C9A", "C9B"}},
        ListedCase{"ProductEndsInLetterOneChannel", "Probe B", "P1", 1, {"Probe B"}, {"P1"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Chips -----------------------------------------------------------------

TEST(Chips, GenerationFromReleaseThenPacketSize) {
    // The arguments are the device's release number and its packet size.
    EXPECT_EQ(GenerationOf(0x0500, 64), FS);
    EXPECT_EQ(GenerationOf(0x0700, 512), HS);
    EXPECT_EQ(GenerationOf(0x0800, 512), HS);
    EXPECT_EQ(GenerationOf(0x0900, 512), HS);
    // A release the table does not know: by the packet size.
    EXPECT_EQ(GenerationOf(0x1234, 512), HS);
    EXPECT_EQ(GenerationOf(0x1234, 64), FS);
    EXPECT_EQ(ChannelsOfProduct(0x6010), 2);
    EXPECT_EQ(ChannelsOfProduct(0x6011), 4);
    EXPECT_EQ(ChannelsOfProduct(0x6014), 1);
}

struct ChipCase {
    // All three decide the kind. Product 0x6010 is a 2232D or a 2232H depending on the release,
    // and the same product and release under vendor 0x1234 are unknown.
    std::uint16_t vendor, product, bcd;
    ChipKind kind;
    const char* mpsse;  // the letters of the channels with an engine, of A..D
};

TEST(Chips, KindFromIdsAndReleaseDecidesTheChannelsWithMpsse) {
    const ChipCase cases[] = {
        {0x0403, 0x6010, 0x0500, ChipKind::Chip2232D, "A"},
        {0x0403, 0x6010, 0x0700, ChipKind::Chip2232H, "AB"},
        {0x0403, 0x6011, 0x0800, ChipKind::Chip4232H, "AB"},
        {0x0403, 0x6014, 0x0900, ChipKind::Chip232H, "A"},
        // Not known: every channel is taken to have one.
        {0x0403, 0x6010, 0x0600, ChipKind::Unknown, "ABCD"},
        {0x1234, 0x6010, 0x0500, ChipKind::Unknown, "ABCD"},
        {0x1234, 0x6011, 0x0800, ChipKind::Unknown, "ABCD"},
    };
    for (const ChipCase& c : cases) {
        const ChipKind kind = ChipKindOf(c.vendor, c.product, c.bcd);
        EXPECT_EQ(kind, c.kind) << std::hex << c.vendor << ":" << c.product << " " << c.bcd;
        std::string mpsse;
        // Runs over the highest channel count and not over the chip's own. That is why an unknown
        // chip yields "ABCD" even for product 0x6010, which has two channels, and why a known chip
        // must answer no for channels it lacks.
        for (int i = 0; i < kMaxChannels; ++i)
            if (HasMpsse(kind, i))
                mpsse += ChannelLetter(i);
        EXPECT_EQ(mpsse, c.mpsse) << ChipName(kind);
    }
    // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(ChipName(ChipKind::Chip2232D), "2232D");
    EXPECT_STREQ(ChipName(ChipKind::Chip4232H), "4232H");
}

// ---- Id lists --------------------------------------------------------------

struct IdsCase {
    const char* name;
    std::string text;
    bool ok;
    // Compared only when the text is accepted, in the order of the entries; a refused case leaves
    // it empty.
    std::vector<DeviceId> ids;
    std::string bad = {};  // the entry a refusal names
};

void PrintTo(const IdsCase& c, std::ostream* os) {
    *os << c.name;
}

class Ids : public ::testing::TestWithParam<IdsCase> {};

// An accepted list must give exactly the expected pairs. A refusal must be a usage failure that
// shows the expected form and opens with the offending entry.
TEST_P(Ids, ParseOrSayWhy) {
    const IdsCase& c = GetParam();
    const Expected<std::vector<DeviceId>> ids = ParseDeviceIds(c.text);
    ASSERT_EQ(ids.ok(), c.ok) << (ids ? "parsed" : ids.failure().text);
    if (c.ok) {
        EXPECT_EQ(*ids, c.ids);
        return;
    }
    const Failure& failure = ids.failure();
    EXPECT_EQ(failure.kind, FailureKind::Usage);
    EXPECT_NE(failure.text.find("VID:PID"), std::string::npos) << failure.text;
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // a prefix. The quoted entry has lost its surrounding blanks: " zz:1 " is named as "zz:1".
    EXPECT_EQ(failure.text.rfind("\"" + c.bad + "\" is not a USB id pair", 0), 0u) << failure.text;
}

// Each number is hexadecimal with an optional 0x or 0X and at most four digits, so 10403 is too
// long. A comma at the end adds no entry, and an empty text is a valid list of none. One bad entry
// refuses the whole list, even after a good one.
INSTANTIATE_TEST_SUITE_P(
    Table, Ids,
    ::testing::Values(IdsCase{"Empty", "", true, {}},
                      IdsCase{"One", "0403:6010", true, {{0x0403, 0x6010}}},
                      IdsCase{"SeveralWithBlanksAndPrefixes",
                              " 1234:abcd , 0x0A0B:0XC0D0,",
                              true,
                              {{0x1234, 0xABCD}, {0x0A0B, 0xC0D0}}},
                      IdsCase{"ShortNumbers", "1:2", true, {{0x0001, 0x0002}}},
                      IdsCase{"NoColon", "04036010", false, {}, "04036010"},
                      IdsCase{"NotHex", "0403:60g0", false, {}, "0403:60g0"},
                      IdsCase{"TooLong", "10403:6010", false, {}, "10403:6010"},
                      IdsCase{"MissingProduct", "0403:", false, {}, "0403:"},
                      IdsCase{"OneBadAmongGood", "0403:6010, zz:1 ", false, {}, "zz:1"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The receive queue -----------------------------------------------------

using std::chrono::milliseconds;

// The first transfer brings 62 + 3 = 65 bytes, the second only status bytes and the third 2 bytes,
// so 67 are queued with the values 0..66.
TEST(ReceiveQueue, QueuesDataWithoutStatusBytesAndHandsItOutInOrder) {
    ReceiveQueue q(64);
    const Bytes t1 = Concat({Packet(64, 0), Packet(5, 62)});
    const Bytes t2{0x31, 0x60};
    const Bytes t3 = Packet(4, 65);
    EXPECT_TRUE(q.OnTransfer(UsbResult::Ok, t1.data(), t1.size()));
    EXPECT_TRUE(q.OnTransfer(UsbResult::Ok, t2.data(), t2.size()));
    // A transfer that timed out can still have brought data. It is queued like the others, and the
    // answer is again to go on receiving.
    EXPECT_TRUE(q.OnTransfer(UsbResult::Timeout, t3.data(), t3.size()));
    DriverDword n = 0;
    ASSERT_EQ(q.Size(&n), kStatusOk);
    EXPECT_EQ(n, 67u);
    Bytes out(100);
    std::size_t got = 0;
    // A limit of zero is enough because more than 60 bytes are already queued.
    ASSERT_EQ(q.Take(out.data(), 60, milliseconds(0), &got), kStatusOk);
    ASSERT_EQ(got, 60u);
    // Only 7 of the 40 bytes are there. When the limit passes, the call still succeeds and reports
    // the smaller count.
    ASSERT_EQ(q.Take(out.data() + 60, 40, milliseconds(10), &got), kStatusOk);  // fewer than asked
    ASSERT_EQ(got, 7u);
    out.resize(67);
    EXPECT_EQ(out, Count(0, 67));
}

TEST(ReceiveQueue, OverflowDropsTheExcessAndFailsTheNextRead) {
    // The second argument is the most data bytes the queue holds.
    ReceiveQueue q(64, 100);
    const Bytes full = Packet(64, 0);
    // Each packet brings 62 data bytes, so the second one fits only in part: 38 bytes are kept and
    // 24 dropped.
    for (int i = 0; i < 2; ++i) q.OnTransfer(UsbResult::Ok, full.data(), full.size());  // 124 > 100
    DriverDword n = 0;
    // Asking for the size neither reports the overflow nor clears it; that is left to the next
    // read.
    ASSERT_EQ(q.Size(&n), kStatusOk);
    EXPECT_EQ(n, 100u);
    Bytes out(200);
    std::size_t got = 0;
    EXPECT_EQ(q.Take(out.data(), 10, milliseconds(0), &got), kStatusIoError);
    // The failing read takes nothing out, which is why all 100 bytes are still there for the read
    // after it.
    EXPECT_EQ(got, 0u);
    // Reported once; what was kept can still be read.
    EXPECT_EQ(q.Take(out.data(), 200, milliseconds(0), &got), kStatusOk);
    EXPECT_EQ(got, 100u);
}

// Here the size query meets the error first, and reporting it there also clears it, so the later
// read succeeds.
TEST(ReceiveQueue, AFailedTransferIsReportedOnceThenReceivingGoesOn) {
    ReceiveQueue q(64);
    EXPECT_TRUE(q.OnTransfer(UsbResult::Io, nullptr, 0));  // submitted again
    DriverDword n = 0;
    EXPECT_EQ(q.Size(&n), kStatusIoError);
    EXPECT_EQ(q.Size(&n), kStatusOk);
    const Bytes t = Packet(4, 1);
    q.OnTransfer(UsbResult::Ok, t.data(), t.size());
    Bytes out(2);
    std::size_t got = 0;
    EXPECT_EQ(q.Take(out.data(), 2, milliseconds(0), &got), kStatusOk);
    EXPECT_EQ(out, (Bytes{1, 2}));
}

TEST(ReceiveQueue, GivesUpAfterFailuresInARowAndWhenTheDeviceIsGone) {
    ReceiveQueue stalled(64);
    bool again = true;
    // Only the answer to the last failure is kept: that is the one that must say to stop
    // submitting transfers.
    for (int i = 0; i < kMaxConsecutiveInFailures; ++i)
        again = stalled.OnTransfer(UsbResult::Pipe, nullptr, 0);
    EXPECT_FALSE(again);
    DriverDword n = 0;
    EXPECT_EQ(stalled.Size(&n), kStatusIoError);
    EXPECT_EQ(stalled.Size(&n), kStatusIoError);  // for good

    ReceiveQueue gone(64);
    // Unlike a stalled pipe, a missing device ends receiving at the first report, with no count of
    // failures to reach.
    EXPECT_FALSE(gone.OnTransfer(UsbResult::NoDevice, nullptr, 0));
    Bytes out(1);
    std::size_t got = 0;
    // Returns at once rather than waiting out the time limit.
    EXPECT_EQ(gone.Take(out.data(), 1, std::chrono::hours(1), &got), kStatusIoError);
    // The read above has already reported the error, yet it stays: a device that is gone is a
    // lasting failure, not one reported once.
    EXPECT_EQ(gone.Size(&n), kStatusIoError);
}

}  // namespace
}  // namespace qv::usb
