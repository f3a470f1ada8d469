// Both configuration runs against the simulated module whose FPGA keeps
// nSTATUS low for a while after nCONFIG rises (its tCF2ST1): each run waits
// for it before the first DCLK, on every kind of chip the module models; the
// exact run keeps its documented wire order but for the pin reads while
// nSTATUS reads low; an nSTATUS that never rises ends the run within
// kNStatusWaitMs with no data clocked. All in modelled time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "runs.h"
#include "sim_fixture.h"
#include "test_files.h"

namespace qvtest {
namespace {

using qv::StreamPolicy;
using qv::sim::Chip;

constexpr std::size_t kFpgaBytes = 1500;  // three blocks: 512, 512, 476

const char* PolicyName(StreamPolicy p) {
    return p == StreamPolicy::Exact ? "Exact" : "Streamed";
}

std::string ChipName(Chip chip) {
    return qv::sim::ChipFactsOf(chip).name;
}

const std::vector<Chip> kChips = {Chip::FullSpeed, Chip::HighSpeed, Chip::FourChannel,
                                  Chip::OneChannel};

class LateSim : public SimFixture {
  protected:
    // A module of `chip` whose FPGA takes kFpgaBytes and raises nSTATUS
    // `delay_us` after nCONFIG rises.
    static qv::sim::ModuleConfig LateModule(Chip chip, std::uint32_t delay_us) {
        qv::sim::ModuleConfig config = SizedModule(kFpgaBytes, chip);
        config.faults.nstatus_delay_us = delay_us;
        return config;
    }
};

// Modelled time of the first successful FT_Write that carried `hex`, and of
// the close; -1 when there is none.
std::int64_t WriteTimeNs(const qv::sim::Module& m, const std::string& hex) {
    for (const qv::sim::TraceEvent& e : m.trace())
        if (e.call == "FT_Write" && e.status == qv::kStatusOk && Hex(e.bytes) == hex)
            return e.time_ns;
    return -1;
}
std::int64_t CloseTimeNs(const qv::sim::Module& m) {
    for (const qv::sim::TraceEvent& e : m.trace())
        if (e.call == "FT_Close")
            return e.time_ns;
    return -1;
}

// ---- every chip, both runs, a late nSTATUS ----

struct LateCase {
    Chip chip;
    StreamPolicy policy;
    std::uint32_t dclk_hz;
    std::uint32_t delay_us;
};

class LateNStatus : public LateSim, public ::testing::WithParamInterface<LateCase> {};

// The FPGA takes every bit of the file: none was clocked while it was
// still in reset.
TEST_P(LateNStatus, RunWaitsAndConfigures) {
    const LateCase& c = GetParam();
    qv::sim::Module& m = Install(LateModule(c.chip, c.delay_us));
    ASSERT_EQ(m.fpga().timing().nstatus_delay_us, c.delay_us);
    const Bytes data = PatternBytes(kFpgaBytes);
    TempFile file(data);

    const qv::RunResult r = Program(file.path(), c.policy, c.dclk_hz);
    EXPECT_TRUE(r.passed()) << r.text;
    EXPECT_EQ(statuses, std::vector<std::string>{qv::kOutcomePassed});
    EXPECT_EQ(r.bytesSent, kFpgaBytes);
    EXPECT_EQ(m.fpga().bits_ignored(), 0u);
    EXPECT_TRUE(m.fpga().user_mode());
    EXPECT_TRUE(BytesEqual(data, m.fpga().captured()));
    EXPECT_TRUE(errors.empty());
    EXPECT_FALSE(m.is_open());
}

std::vector<LateCase> LateCases() {
    std::vector<LateCase> cases;
    // 230 us: benches/late-nstatus.json, the tCF2ST1 of Cyclone 10 LP (and a
    // Cyclone IV E's bound); 3,000 us: Arria 10 and Cyclone 10 GX.
    for (const std::uint32_t delay : {230u, 3000u})
        for (const Chip chip : kChips)
            for (const StreamPolicy policy : {StreamPolicy::Exact, StreamPolicy::Streamed}) {
                cases.push_back({chip, policy, 6000000, delay});
                if (qv::sim::ChipFactsOf(chip).high_speed)
                    cases.push_back({chip, policy, 30000000, delay});
            }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryChip, LateNStatus, ::testing::ValuesIn(LateCases()),
                         [](const ::testing::TestParamInfo<LateCase>& info) {
                             const LateCase& c = info.param;
                             return ChipName(c.chip) + PolicyName(c.policy) +
                                    std::to_string(c.dclk_hz / 1000000) + "MHz" +
                                    std::to_string(c.delay_us) + "us";
                         });

// ---- the exact run's wire with a late nSTATUS ----

struct WireCase {
    Chip chip;
    int least_reads;  // pin reads between the nCONFIG pulse and the first block
    int most_reads;
};

class ExactWire : public LateSim, public ::testing::WithParamInterface<WireCase> {};

// nSTATUS 230 us late. The engine reads the pins for the read after the
// pulse at once: nSTATUS is low. Each read after it is a round trip (about
// 1 ms on a full-speed chip, 125 us on a high-speed one), so nSTATUS reads
// low at most ceil(230 us / round trip) times before it reads high; then the
// documented order goes on. (With nSTATUS high at the first read the order is
// the documented one: see OutcomeTest.)
TEST_P(ExactWire, PinReadsUntilNStatusRisesThenTheDocumentedOrder) {
    const WireCase& c = GetParam();
    Install(LateModule(c.chip, 230));
    const Bytes data = PatternBytes(kFpgaBytes);
    TempFile file(data);
    ASSERT_TRUE(Program(file.path()).passed());

    std::vector<std::string> order = DeviceOrder();
    const auto pulse = std::find(order.begin(), order.end(), kNConfigPulseHex);
    ASSERT_NE(pulse, order.end());
    const auto firstRead = pulse + 1;
    const auto pastReads =
        std::find_if(firstRead, order.end(), [](const std::string& t) { return t != kPinReadHex; });
    const int reads = static_cast<int>(pastReads - firstRead);
    EXPECT_GE(reads, c.least_reads);
    EXPECT_LE(reads, c.most_reads);
    // Without the reads after the first, the documented order.
    if (reads > 1)
        order.erase(firstRead + 1, pastReads);
    const std::vector<std::string> expected =
        ExpectedOrder({true, {512, 512, kFpgaBytes - 1024}, false, true}, data);
    EXPECT_EQ(order, expected) << "actual:\n" << JoinLines(order);
}

INSTANTIATE_TEST_SUITE_P(Chips, ExactWire,
                         ::testing::Values(WireCase{Chip::FullSpeed, 2, 2},
                                           // 230 us / 125 us: two low reads at most.
                                           WireCase{Chip::HighSpeed, 2, 3},
                                           WireCase{Chip::OneChannel, 2, 3}),
                         [](const ::testing::TestParamInfo<WireCase>& info) {
                             return ChipName(info.param.chip);
                         });

// ---- nSTATUS that never rises ----

struct NeverCase {
    Chip chip;
    StreamPolicy policy;
};

class NStatusNeverRises : public LateSim, public ::testing::WithParamInterface<NeverCase> {};

// The run gives up on a read that began kNStatusWaitMs after nCONFIG was
// released, and no DCLK cycle but the nCONFIG pulse's reaches the FPGA.
TEST_P(NStatusNeverRises, RunEndsWithinTheBoundWithNoDataClocked) {
    const NeverCase& c = GetParam();
    qv::sim::Module& m = Install(LateModule(c.chip, 10000000));  // 10 s
    TempFile file(PatternBytes(kFpgaBytes));

    const qv::RunResult r = Program(file.path(), c.policy);
    EXPECT_EQ(r.outcome, qv::RunOutcome::NStatusStayedLow) << r.text;
    EXPECT_EQ(r.text, qv::kTextNStatusStayedLow);
    EXPECT_EQ(statuses, std::vector<std::string>{qv::kOutcomeNStatusStayedLow});
    EXPECT_TRUE(r.nConfigPulsed);
    EXPECT_EQ(r.bytesSent, 0u);
    EXPECT_EQ(m.fpga().bits_received(), 0u);
    EXPECT_EQ(m.fpga().bits_ignored(), 0u);
    const std::vector<std::string> order = DeviceOrder();
    EXPECT_EQ(std::count_if(order.begin(), order.end(),
                            [](const std::string& t) { return t.rfind("19 ", 0) == 0; }),
              0)
        << JoinLines(order);

    const std::int64_t pulsed = WriteTimeNs(m, kNConfigPulseHex);
    const std::int64_t closed = CloseTimeNs(m);
    ASSERT_GE(pulsed, 0);
    ASSERT_GE(closed, 0);
    // The run's clock counts whole milliseconds, from a millisecond that had
    // begun before the pulse's write.
    EXPECT_GE(closed - pulsed, (qv::kNStatusWaitMs - 1) * 1000000);
    // The last read (about 1 ms on a full-speed chip), the USER_RESET pulse
    // and the close.
    EXPECT_LE(closed - pulsed, (qv::kNStatusWaitMs + 5) * 1000000);
    EXPECT_TRUE(errors.empty());
    EXPECT_FALSE(m.is_open());
}

std::vector<NeverCase> NeverCases() {
    std::vector<NeverCase> cases;
    for (const Chip chip : kChips)
        for (const StreamPolicy policy : {StreamPolicy::Exact, StreamPolicy::Streamed})
            cases.push_back({chip, policy});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryChip, NStatusNeverRises, ::testing::ValuesIn(NeverCases()),
                         [](const ::testing::TestParamInfo<NeverCase>& info) {
                             return ChipName(info.param.chip) + PolicyName(info.param.policy);
                         });

}  // namespace
}  // namespace qvtest
