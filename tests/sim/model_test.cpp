// The simulated module's model: MPSSE decoding, bit-by-bit clocking into the
// FPGA, the passive-serial pins, timing, and calls that must fail cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "host.h"
#include "sim.h"

namespace qv::sim::test {
namespace {

std::uint8_t Reverse(std::uint8_t b) {
    std::uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1u << i))
            r = static_cast<std::uint8_t>(r | (0x80u >> i));
    return r;
}

Bytes Pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 37 + 11);
    return b;
}

ModuleConfig MakeModule(Chip chip = Chip::FullSpeed, std::uint64_t config_bits = 0) {
    ModuleConfig m;
    m.chip = chip;
    if (config_bits) {
        m.fpga.clear();
        m.config_bits = config_bits;
    }
    return m;
}

// One module opened in MPSSE mode with its pins at their idle levels.
class SimModel : public ::testing::Test {
  protected:
    void start(const ModuleConfig& module = MakeModule()) {
        BenchConfig cfg;
        cfg.modules.push_back(module);
        const Expected<void> installed = sim_.Install(cfg);
        ASSERT_TRUE(installed) << installed.failure().text;
        bench_ = &sim_.bench();
        host_ = std::make_unique<Host>(sim_);
        ASSERT_EQ(host_->open(module.description), kStatusOk);
        ASSERT_EQ(host_->enter_mpsse(), kStatusOk);
        ASSERT_EQ(host_->write({0x86, 0x00, 0x00, 0x80, kIdle, kDirections}), kStatusOk);
        // Tests start with the USB link and the engine idle.
        bench_->advance_ns(1000000);
    }
    void TearDown() override { host_.reset(); }
    Module& mod() { return bench_->module(0); }
    const Fpga& fpga() { return bench_->module(0).fpga(); }

    SimulatedDriver sim_;
    Bench* bench_ = nullptr;
    std::unique_ptr<Host> host_;
};

// ---- Bad commands ------------------------------------------------------------

struct BadCase {
    Chip chip;
    std::uint8_t opcode;
};

class BadCommand : public SimModel, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadCommand, IsAnsweredWithFAAndTheOpcode) {
    start(MakeModule(GetParam().chip));
    ASSERT_EQ(host_->write({GetParam().opcode, 0x87}), kStatusOk);
    EXPECT_EQ(host_->await(2), (Bytes{0xFA, GetParam().opcode}));
    // The engine goes on with the next command.
    EXPECT_EQ(host_->read_pins() & (kNStatus | kConfDone), kNStatus);
    EXPECT_TRUE(mod().errors().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Opcodes, BadCommand,
    ::testing::Values(BadCase{Chip::FullSpeed, 0xAA}, BadCase{Chip::FullSpeed, 0xAB},
                      BadCase{Chip::HighSpeed, 0xAA}, BadCase{Chip::HighSpeed, 0xAB},
                      BadCase{Chip::FullSpeed, 0x00}, BadCase{Chip::FullSpeed, 0xFF},
                      // Divide-by-5 and the data-less clocks exist only on the high-speed chip.
                      BadCase{Chip::FullSpeed, 0x8A}, BadCase{Chip::FullSpeed, 0x8B},
                      BadCase{Chip::FullSpeed, 0x8E}, BadCase{Chip::FullSpeed, 0x8F}));

TEST_F(SimModel, AnswersWithoutSendImmediateArriveAfterTheLatencyTimer) {
    start();
    const std::int64_t t0 = bench_->now_ns();
    ASSERT_EQ(host_->write({0xAA}), kStatusOk);
    DriverDword queued = 0;
    ASSERT_EQ(host_->driver().GetQueueStatus(host_->handle(), &queued), kStatusOk);
    EXPECT_EQ(queued, 0u);
    bench_->advance_ns(kLatencyTimerNs + kFullSpeedReplyLatencyNs);
    EXPECT_EQ(host_->await(2, 1), (Bytes{0xFA, 0xAA}));
    EXPECT_GE(bench_->now_ns() - t0, kLatencyTimerNs);
}

TEST_F(SimModel, UnmodelledValidOpcodeIsReportedAndSkipped) {
    start();
    // 0x84 (loopback) is valid but not modelled; 0x31 is a read-write data
    // command with a two-byte length and data.
    ASSERT_EQ(host_->write({0x84, 0x31, 0x01, 0x00, 0x55, 0x66, 0x81, 0x87}), kStatusOk);
    const Bytes answer = host_->await(1);
    ASSERT_EQ(answer.size(), 1u) << HexBytes(answer);
    EXPECT_EQ(answer[0] & kNStatus, kNStatus);  // the pin read after them still ran
    const auto errors = mod().errors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].find("0x84"), std::string::npos) << errors[0];
    EXPECT_NE(errors[1].find("0x31"), std::string::npos) << errors[1];
    EXPECT_EQ(fpga().bits_received(), 0u);
}

// ---- Data clocking -----------------------------------------------------------

class DataLength : public SimModel, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(DataLength, Command0x19CarriesLengthPlusOneBytes) {
    start(MakeModule(Chip::FullSpeed, 8 * 70000));
    const std::size_t n = GetParam();
    const Bytes data = Pattern(n);
    Bytes cmd{0x19, static_cast<std::uint8_t>((n - 1) & 0xFF),
              static_cast<std::uint8_t>((n - 1) >> 8)};
    cmd.insert(cmd.end(), data.begin(), data.end());
    cmd.insert(cmd.end(), {0x81, 0x87});  // must be decoded as the next command
    ASSERT_EQ(host_->write(cmd), kStatusOk);
    EXPECT_EQ(host_->await(1).size(), 1u);
    EXPECT_EQ(fpga().bits_received(), n * 8);
    EXPECT_EQ(fpga().captured(), data);
    EXPECT_TRUE(mod().errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Lengths, DataLength, ::testing::Values(1u, 256u, 512u, 65536u));

TEST_F(SimModel, LsbFirstOnFallingEdgeArrivesByteForByte) {
    start(MakeModule(Chip::FullSpeed, 8 * 2000));
    const Bytes data = SyntheticBitstream(1000, 7);
    host_->clock_out(data, 0x19, 512);
    EXPECT_EQ(fpga().captured(), data);
}

TEST_F(SimModel, MsbFirstCommandArrivesBitReversed) {
    start(MakeModule(Chip::FullSpeed, 8 * 2000));
    const Bytes data = Pattern(600);
    host_->clock_out(data, 0x11, 512);
    Bytes reversed(data.size());
    std::transform(data.begin(), data.end(), reversed.begin(), Reverse);
    EXPECT_EQ(fpga().captured(), reversed);
}

TEST_F(SimModel, RisingEdgeOutputArrivesOneBitLate) {
    // With DCLK idle low, data that changes on the rising edge is sampled
    // before it changes: the FPGA sees DATA0's idle level first.
    start(MakeModule(Chip::FullSpeed, 8 * 100));
    host_->clock_out({0x00, 0xFF, 0x0F}, 0x18);
    // Stream seen: 1 (idle DATA0), then 0x00 0xFF 0x0F LSB first minus the last bit.
    EXPECT_EQ(fpga().captured(), (Bytes{0x01, 0xFE, 0x1F}));
}

TEST_F(SimModel, BitCommandsClockLengthPlusOneBitsInEitherOrder) {
    start(MakeModule(Chip::FullSpeed, 8 * 100));
    // 0x1B: 3 bits of 0b101 LSB first; 0x13: 5 bits of 0b10110xxx MSB first.
    ASSERT_EQ(host_->write({0x1B, 0x02, 0x05, 0x13, 0x04, 0xB0}), kStatusOk);
    EXPECT_EQ(fpga().bits_received(), 8u);
    // Bits in arrival order: 1 0 1 | 1 0 1 1 0 -> LSB-first byte 0b01101101.
    EXPECT_EQ(fpga().captured(), (Bytes{0x6D}));
}

// A data command's data is clocked out as it arrives: the engine does not
// wait for the rest of the command.
TEST_F(SimModel, CommandSplitAcrossWritesIsCompletedLater) {
    start(MakeModule(Chip::FullSpeed, 8 * 100));
    ASSERT_EQ(host_->write({0x19, 0x03}), kStatusOk);
    EXPECT_EQ(fpga().bits_received(), 0u);
    ASSERT_EQ(host_->write({0x00, 0x11, 0x22}), kStatusOk);
    EXPECT_EQ(fpga().bits_received(), 16u);
    ASSERT_EQ(host_->write({0x33, 0x44, 0x81, 0x87}), kStatusOk);
    EXPECT_EQ(host_->await(1).size(), 1u);
    EXPECT_EQ(fpga().captured(), (Bytes{0x11, 0x22, 0x33, 0x44}));
}

TEST_F(SimModel, ClocksWithoutDataCountAsConfigurationBits) {
    start(MakeModule(Chip::HighSpeed, 8 * 100));
    // DATA0 idles high: 0x8E 0x02 gives three 1-bits, 0x8F 0x00 0x00 eight more.
    ASSERT_EQ(host_->write({0x8E, 0x02, 0x8F, 0x00, 0x00}), kStatusOk);
    EXPECT_EQ(fpga().bits_received(), 11u);
    EXPECT_EQ(fpga().captured(), (Bytes{0xFF, 0x07}));
    EXPECT_TRUE(mod().errors().empty());
}

TEST_F(SimModel, NoClockEdgesReachTheFpgaWhileDclkIsAnInput) {
    start(MakeModule(Chip::FullSpeed, 8 * 100));
    ASSERT_EQ(host_->write({0x80, kIdle, kDirections & ~kDclk}), kStatusOk);
    host_->clock_out({0x12, 0x34});
    EXPECT_EQ(fpga().bits_received(), 0u);
}

// ---- FPGA pins ---------------------------------------------------------------

TEST_F(SimModel, PowerUpPinsShowAnUnconfiguredFpga) {
    BenchConfig cfg = DefaultBench();
    ASSERT_TRUE(sim_.Install(cfg));
    Host host(sim_);
    ASSERT_EQ(host.open("Quorvane Sim A"), kStatusOk);
    ASSERT_EQ(host.enter_mpsse(), kStatusOk);
    // No pin has been set: all are inputs; nCONFIG and the two unconnected
    // pins float high on their pull-ups, DCLK, DATA0 and USER_RESET low.
    EXPECT_EQ(host.read_pins(), unsigned{kNConfig | kNStatus | kUnconnected});
}

TEST_F(SimModel, NConfigPulseResetsAndReleases) {
    start(MakeModule(Chip::FullSpeed, 8 * 10));
    host_->clock_out(Pattern(10));
    ASSERT_TRUE(fpga().conf_done());
    // DATA0 keeps the last bit clocked out.
    EXPECT_EQ(host_->read_pins() & ~unsigned{kData0},
              unsigned{kNConfig | kNStatus | kConfDone | kUnconnected});

    ASSERT_EQ(host_->write({0x80, kData0, kDirections}), kStatusOk);  // nCONFIG low
    EXPECT_EQ(host_->read_pins(), unsigned{kData0 | kUnconnected});   // nSTATUS and CONF_DONE low
    EXPECT_EQ(fpga().bits_received(), 0u);
    EXPECT_TRUE(fpga().captured().empty());
    host_->clock_out({0xAB});  // ignored while held in reset; no data is lost by it
    EXPECT_EQ(fpga().bits_received(), 0u);
    EXPECT_EQ(fpga().clocks_while_nconfig_low(), 8u);
    EXPECT_EQ(fpga().bits_ignored(), 0u);
    EXPECT_EQ(mod().counters().bits_ignored, 0u);

    ASSERT_EQ(host_->write({0x80, kIdle, kDirections}), kStatusOk);  // released
    EXPECT_EQ(host_->read_pins(), unsigned{kIdle | kNStatus | kUnconnected});
}

// A pin read answers the outputs at the levels driven and the inputs as the
// FPGA drives them; the two unconnected pins read high.
TEST_F(SimModel, PinReadsShowTheOutputsAsDriven) {
    start(MakeModule(Chip::FullSpeed, 8 * 100));
    for (unsigned v = 0; v < 16; ++v) {
        const auto value = static_cast<std::uint8_t>((v & 7) | ((v & 8) ? kUserReset : 0));
        ASSERT_EQ(host_->write({0x80, value, kDirections}), kStatusOk);
        const unsigned pins = host_->read_pins();
        EXPECT_EQ(pins & kDirections, value) << HexBytes({value});
        EXPECT_EQ(pins & kUnconnected, kUnconnected);
        // nSTATUS is low while nCONFIG is; CONF_DONE stays low.
        EXPECT_EQ(pins & (kNStatus | kConfDone), (value & kNConfig) ? kNStatus : 0u);
    }
    // After a data command DCLK is low and DATA0 holds the last bit clocked.
    ASSERT_EQ(host_->write({0x80, kIdle, kDirections}), kStatusOk);
    host_->clock_out({0x01});
    EXPECT_EQ(host_->read_pins() & kDirections, unsigned{kNConfig});
    host_->clock_out({0x80});
    EXPECT_EQ(host_->read_pins() & kDirections, unsigned{kNConfig | kData0});
}

TEST_F(SimModel, ConfDoneRisesExactlyAtTheConfiguredSize) {
    constexpr std::uint64_t kBits = 8 * 9 + 5;
    start(MakeModule(Chip::FullSpeed, kBits));
    host_->pulse_nconfig();
    host_->clock_out(Pattern(9));
    ASSERT_EQ(host_->write({0x1B, 0x03, 0x0F}), kStatusOk);  // 4 of the last 5 bits
    EXPECT_EQ(fpga().bits_received(), kBits - 1);
    EXPECT_FALSE(fpga().conf_done());
    EXPECT_EQ(host_->read_pins() & kConfDone, 0u);
    ASSERT_EQ(host_->write({0x1B, 0x00, 0x01}), kStatusOk);  // the last bit
    EXPECT_TRUE(fpga().conf_done());
    EXPECT_EQ(host_->read_pins() & (kConfDone | kNStatus), unsigned{kConfDone | kNStatus});
    // Bits after that are initialisation clocks, not data.
    host_->clock_out({0x00, 0x00});
    EXPECT_EQ(fpga().bits_received(), kBits);
    EXPECT_TRUE(fpga().conf_done());
}

TEST_F(SimModel, UserResetRisingEdgeInUserModeIsADesignReset) {
    start(MakeModule(Chip::FullSpeed, 8));
    const Bytes pulse{0x80,        kIdle, kDirections, 0x80,       kIdle | kUserReset,
                      kDirections, 0x80,  kIdle,       kDirections};
    ASSERT_EQ(host_->write(pulse), kStatusOk);
    EXPECT_EQ(fpga().design_resets(), 0u);  // not configured yet
    host_->clock_out({0x5A});
    ASSERT_EQ(host_->write(pulse), kStatusOk);
    ASSERT_EQ(host_->write(pulse), kStatusOk);
    EXPECT_EQ(fpga().design_resets(), 2u);
}

TEST_F(SimModel, ConfiguredModuleStartsInUserModeUntilNConfig) {
    constexpr std::uint64_t kBits = 8 * 4;
    ModuleConfig module = MakeModule(Chip::FullSpeed, kBits);
    module.configured = true;
    BenchConfig cfg;
    cfg.modules.push_back(module);
    ASSERT_TRUE(sim_.Install(cfg));
    {
        // Before any pin is driven: nCONFIG on its pull-up, the FPGA in user mode.
        Host host(sim_);
        ASSERT_EQ(host.open(module.description), kStatusOk);
        ASSERT_EQ(host.enter_mpsse(), kStatusOk);
        EXPECT_EQ(host.read_pins(), unsigned{kNConfig | kNStatus | kConfDone | kUnconnected});
    }

    start(module);
    EXPECT_EQ(host_->read_pins(), unsigned{kIdle | kNStatus | kConfDone | kUnconnected});
    EXPECT_EQ(fpga().bits_received(), kBits);
    EXPECT_TRUE(fpga().captured().empty());
    // Clocks in user mode are initialisation clocks, not data.
    host_->clock_out({0xAB});
    EXPECT_EQ(fpga().bits_received(), kBits);

    const Bytes user_reset{0x80,        kIdle, kDirections, 0x80,       kIdle | kUserReset,
                           kDirections, 0x80,  kIdle,       kDirections};
    ASSERT_EQ(host_->write(user_reset), kStatusOk);
    EXPECT_EQ(fpga().design_resets(), 1u);

    // An nCONFIG pulse clears it: no longer configured, a reset pulse is no
    // design reset, and a new configuration is taken from the first bit.
    host_->pulse_nconfig();
    EXPECT_EQ(host_->read_pins(), unsigned{kIdle | kNStatus | kUnconnected});
    EXPECT_EQ(fpga().bits_received(), 0u);
    ASSERT_EQ(host_->write(user_reset), kStatusOk);
    EXPECT_EQ(fpga().design_resets(), 1u);
    host_->clock_out(Pattern(4));
    EXPECT_TRUE(fpga().conf_done());
    EXPECT_EQ(fpga().captured(), Pattern(4));
    ASSERT_EQ(host_->write(user_reset), kStatusOk);
    EXPECT_EQ(fpga().design_resets(), 2u);
}

TEST_F(SimModel, ConfiguredModuleKeepsItsNStatusFaultForTheNextConfiguration) {
    ModuleConfig module = MakeModule(Chip::FullSpeed, 8 * 4);
    module.configured = true;
    module.faults.nstatus_falls_after_byte = 0;
    start(module);
    EXPECT_EQ(host_->read_pins() & (kNStatus | kConfDone), unsigned{kNStatus | kConfDone});
    host_->pulse_nconfig();
    EXPECT_EQ(host_->read_pins() & (kNStatus | kConfDone), 0u);
}

TEST_F(SimModel, BitBangedClockEdgesSampleData0) {
    start(MakeModule(Chip::FullSpeed, 8 * 10));
    // DCLK up and down by hand with DATA0 low, then high.
    ASSERT_EQ(
        host_->write({0x80, kNConfig, kDirections, 0x80, kNConfig | kDclk, kDirections, 0x80, kIdle,
                      kDirections, 0x80, kIdle | kDclk, kDirections, 0x80, kIdle, kDirections}),
        kStatusOk);
    EXPECT_EQ(fpga().bits_received(), 2u);
    EXPECT_EQ(fpga().captured(), (Bytes{0x02}));
}

// ---- Mode gating ---------------------------------------------------------------

TEST(SimModeGating, BytesBeforeMpsseModeAreNotExecuted) {
    BenchConfig cfg;
    cfg.modules.push_back(MakeModule(Chip::FullSpeed, 80));
    SimulatedDriver sim(cfg);
    Bench& bench = sim.bench();
    Host host(sim);
    ASSERT_EQ(host.open("Quorvane Sim A"), kStatusOk);
    const Bytes before{0x80, kData0, kDirections, 0x19, 0x00, 0x00, 0xFF, 0xAA, 0x81, 0x87};
    ASSERT_EQ(host.write(before), kStatusOk);
    bench.advance_ns(2 * kLatencyTimerNs);
    DriverDword queued = 99;
    ASSERT_EQ(host.driver().GetQueueStatus(host.handle(), &queued), kStatusOk);
    EXPECT_EQ(queued, 0u);
    EXPECT_EQ(bench.module(0).fpga().bits_received(), 0u);
    EXPECT_TRUE(bench.module(0).fpga().nstatus());  // nCONFIG was not pulled low
    EXPECT_EQ(bench.module(0).writes(), (std::vector<Bytes>{before}));

    // The mode survives reset and baud rate; mode 0 leaves it.
    ASSERT_EQ(host.enter_mpsse(), kStatusOk);
    ASSERT_EQ(host.driver().ResetDevice(host.handle()), kStatusOk);
    ASSERT_EQ(host.driver().SetBaudRate(host.handle(), 3000000), kStatusOk);
    EXPECT_NE(host.read_pins(), 0x100u);
    ASSERT_EQ(host.driver().SetBitMode(host.handle(), 0x00, kBitModeReset), kStatusOk);
    ASSERT_EQ(host.write({0x81, 0x87}), kStatusOk);
    bench.advance_ns(2 * kLatencyTimerNs);
    EXPECT_TRUE(host.await(1, 1).empty());
}

// ---- Timing --------------------------------------------------------------------

struct RateCase {
    Chip chip;
    Bytes setup;       // clock commands
    std::uint32_t hz;  // the DCLK rate they give
    std::int64_t latency_ns;
};

class ClockRate : public SimModel, public ::testing::WithParamInterface<RateCase> {};

TEST_P(ClockRate, ClockingTimeFollowsTheDclkRate) {
    const RateCase& c = GetParam();
    start(MakeModule(c.chip, 8 * 100000));
    if (!c.setup.empty()) {
        ASSERT_EQ(host_->write(c.setup), kStatusOk);
    }
    ASSERT_EQ(mod().clock_hz(), c.hz);
    mod().clear_trace();

    constexpr std::size_t kBytes = 4096;
    Bytes cmd{0x19, 0xFF, 0x0F};
    const Bytes data = Pattern(kBytes);
    cmd.insert(cmd.end(), data.begin(), data.end());
    cmd.insert(cmd.end(), {0x81, 0x87});
    const std::int64_t before = bench_->now_ns();
    ASSERT_EQ(host_->write(cmd), kStatusOk);

    // Poll one call at a time until the pin byte shows.
    DriverDword queued = 0;
    std::int64_t seen_at = 0;
    for (int i = 0; i < 1000000 && queued == 0; ++i) {
        ASSERT_EQ(host_->driver().GetQueueStatus(host_->handle(), &queued), kStatusOk);
        seen_at = bench_->now_ns();
    }
    ASSERT_EQ(queued, 1u);
    const std::int64_t clocking = ClockingTimeNs(kBytes * 8, c.hz);
    EXPECT_EQ(mod().counters().clocking_ns, clocking);
    EXPECT_EQ(mod().counters().bits_clocked, kBytes * 8);
    // The data command starts once the packet with its first bytes has
    // crossed the USB link, and its data is clocked out without a pause (the
    // link outruns DCLK); the reply shows at the first poll after the
    // clocking and the reply latency.
    const ChipFacts& chip = ChipFactsOf(c.chip);
    const std::int64_t per_byte =
        chip.high_speed ? kHighSpeedWriteNsPerByte : kFullSpeedWriteNsPerByte;
    const std::int64_t visible =
        before + kCallCostNs + chip.packet_bytes * per_byte + clocking + c.latency_ns;
    EXPECT_GE(seen_at, visible);
    EXPECT_LT(seen_at, visible + kCallCostNs);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, ClockRate,
    ::testing::Values(RateCase{Chip::FullSpeed, {}, 6000000, kFullSpeedReplyLatencyNs},
                      RateCase{
                          Chip::FullSpeed, {0x86, 0x02, 0x00}, 2000000, kFullSpeedReplyLatencyNs},
                      RateCase{Chip::HighSpeed, {}, 6000000, kHighSpeedReplyLatencyNs},
                      RateCase{Chip::HighSpeed, {0x8A}, 30000000, kHighSpeedReplyLatencyNs},
                      RateCase{Chip::HighSpeed, {0x8A, 0x8B}, 6000000, kHighSpeedReplyLatencyNs}));

TEST(SimTiming, ClockingTimeOfABlock) {
    EXPECT_EQ(ClockingTimeNs(512 * 8, 6000000), 682667);  // 682.667 us
    EXPECT_EQ(ClockingTimeNs(512 * 8, 30000000), 136533);
    EXPECT_EQ(ClockingTimeNs(368011ull * 8, 6000000), 490681333);
}

class PerChip : public SimModel, public ::testing::WithParamInterface<Chip> {};

// The engine's clock state: entering MPSSE mode starts it at divisor 0 with
// divide-by-5 on (6 MHz on either chip); a reset of the device keeps it, as it
// keeps the pins.
TEST_P(PerChip, EnteringMpsseModeRestartsTheClockAndResetKeepsIt) {
    const bool high = GetParam() == Chip::HighSpeed;
    start(MakeModule(GetParam(), 8 * 100));
    ASSERT_EQ(mod().clock_hz(), 6000000u);
    if (high) {
        ASSERT_EQ(host_->write({0x8A, 0x86, 0x01, 0x00}), kStatusOk);
    } else {
        ASSERT_EQ(host_->write({0x86, 0x01, 0x00}), kStatusOk);
    }
    const std::uint32_t set_hz = high ? 15000000u : 3000000u;
    ASSERT_EQ(mod().clock_hz(), set_hz);
    ASSERT_EQ(host_->driver().ResetDevice(host_->handle()), kStatusOk);
    ASSERT_EQ(host_->driver().SetBaudRate(host_->handle(), 3000000), kStatusOk);
    ASSERT_EQ(host_->enter_mpsse(), kStatusOk);  // already in MPSSE mode: no change
    EXPECT_EQ(mod().clock_hz(), set_hz);
    EXPECT_EQ(host_->read_pins() & kDirections, unsigned{kIdle});

    ASSERT_EQ(host_->driver().SetBitMode(host_->handle(), 0x00, kBitModeReset), kStatusOk);
    EXPECT_EQ(mod().clock_hz(), set_hz);  // it changes on entering, not on leaving
    ASSERT_EQ(host_->enter_mpsse(), kStatusOk);
    EXPECT_EQ(mod().clock_hz(), 6000000u);
    if (high) {
        ASSERT_EQ(host_->write({0x8A}), kStatusOk);
        EXPECT_EQ(mod().clock_hz(), 30000000u);
        ASSERT_EQ(host_->write({0x8B}), kStatusOk);
        EXPECT_EQ(mod().clock_hz(), 6000000u);
    }
}

// Written bytes cross the USB link at the chip's rate: a reply that waits for
// 3,000 bytes of pin commands ahead of it shows after their transfer and the
// engine's time for the commands of the last packet, and the write returns
// once its last packet is in the chip (the engine takes pin commands faster
// than USB brings them, so the buffer never fills).
TEST_P(PerChip, CommandsStartWhenTheirLastByteHasArrived) {
    start(MakeModule(GetParam()));
    Bytes cmd;
    for (int i = 0; i < 1000; ++i) cmd.insert(cmd.end(), {0x80, kIdle, kDirections});
    cmd.insert(cmd.end(), {0x81, 0x87});
    const bool high = GetParam() == Chip::HighSpeed;
    const std::int64_t per_byte = high ? kHighSpeedWriteNsPerByte : kFullSpeedWriteNsPerByte;
    const std::int64_t latency = high ? kHighSpeedReplyLatencyNs : kFullSpeedReplyLatencyNs;
    const std::int64_t before = mod().now_ns();
    ASSERT_EQ(host_->write(cmd), kStatusOk);
    const std::int64_t arrived =
        before + kCallCostNs + static_cast<std::int64_t>(cmd.size()) * per_byte;
    EXPECT_EQ(mod().now_ns(), arrived);

    std::uint8_t pins = 0;
    DriverDword got = 0;
    ASSERT_EQ(host_->driver().Read(host_->handle(), &pins, 1, &got), kStatusOk);
    ASSERT_EQ(got, 1u);
    // The read costs its call and then waits until the reply is visible:
    // the engine answers once it has taken the commands that end in the last
    // packet (the one cut by the packet's start among them).
    const std::size_t packet = ChipFactsOf(GetParam()).packet_bytes;
    const std::size_t last_packet = (cmd.size() - 1) / packet * packet;
    const auto tail = static_cast<std::int64_t>(cmd.size() - last_packet + last_packet % 3);
    const std::int64_t command = high ? kHighSpeedCommandNsPerByte : kFullSpeedCommandNsPerByte;
    EXPECT_EQ(mod().now_ns(), arrived + tail * command + latency);
}

INSTANTIATE_TEST_SUITE_P(Chips, PerChip, ::testing::Values(Chip::FullSpeed, Chip::HighSpeed));

// The chip holds at most its buffer's worth of bytes its engine has not
// taken, and the engine takes data at the DCLK rate: a write at a slow DCLK
// returns once its last packet fits, that is once all of its data but a
// buffer's worth has been clocked out, whatever the write's size.
class ChipBuffer : public SimModel, public ::testing::WithParamInterface<Chip> {};

TEST_P(ChipBuffer, AWriteReturnsOnceItsLastPacketFits) {
    const ChipFacts& chip = ChipFactsOf(GetParam());
    start(MakeModule(GetParam(), 8 * 100000));
    ASSERT_EQ(host_->write({0x86, 59, 0x00}), kStatusOk);  // 100 kHz on every chip
    ASSERT_EQ(mod().clock_hz(), 100000u);
    constexpr std::size_t kData = 8192;  // with its 3 fixed bytes: a last packet of 3 bytes
    Bytes cmd{0x19, 0xFF, 0x1F};
    const Bytes data = Pattern(kData);
    cmd.insert(cmd.end(), data.begin(), data.end());

    const std::int64_t per_byte =
        chip.high_speed ? kHighSpeedWriteNsPerByte : kFullSpeedWriteNsPerByte;
    const std::int64_t command =
        chip.high_speed ? kHighSpeedCommandNsPerByte : kFullSpeedCommandNsPerByte;
    const std::int64_t t0 = mod().now_ns();
    ASSERT_EQ(host_->write(cmd), kStatusOk);
    // Clocking starts once the first packet is in and the engine has taken
    // the command's 3 fixed bytes; data byte k leaves the buffer when its
    // clocking starts. The last 3 bytes fit once data byte kData - buffer - 1
    // has left.
    const std::int64_t first = t0 + kCallCostNs + chip.packet_bytes * per_byte + 3 * command;
    const std::int64_t fits = first + ClockingTimeNs(8 * (kData - chip.buffer_bytes - 1), 100000);
    EXPECT_NEAR(static_cast<double>(mod().now_ns()), static_cast<double>(fits + 3 * per_byte), 2.0)
        << chip.name;

    // The reply after it shows once all the data is out and the engine has
    // taken 0x81 and 0x87.
    ASSERT_EQ(host_->write({0x81, 0x87}), kStatusOk);
    std::uint8_t pins = 0;
    DriverDword got = 0;
    ASSERT_EQ(host_->driver().Read(host_->handle(), &pins, 1, &got), kStatusOk);
    const std::int64_t latency =
        chip.high_speed ? kHighSpeedReplyLatencyNs : kFullSpeedReplyLatencyNs;
    EXPECT_EQ(mod().now_ns(), first + ClockingTimeNs(8 * kData, 100000) + 2 * command + latency);
    EXPECT_EQ(fpga().captured(), data);
}

INSTANTIATE_TEST_SUITE_P(Chips, ChipBuffer,
                         ::testing::Values(Chip::FullSpeed, Chip::HighSpeed, Chip::FourChannel,
                                           Chip::OneChannel));

// Data commands whose bytes cross CONF_DONE or the nSTATUS fault: what the
// FPGA takes is the same whether whole bytes or single bits are clocked.
struct BoundaryCase {
    std::uint8_t opcode;  // 0x19 LSB first, 0x11 MSB first
    std::uint64_t config_bits;
    std::int64_t nstatus_falls_after;  // -1: never
    std::size_t bytes;                 // sent in one command
    std::uint64_t bits_received;
    std::uint64_t clocks_after_conf_done;
};

class DataBoundary : public SimModel, public ::testing::WithParamInterface<BoundaryCase> {};

TEST_P(DataBoundary, WithinOneCommand) {
    const BoundaryCase& c = GetParam();
    ModuleConfig module = MakeModule(Chip::FullSpeed, c.config_bits);
    module.faults.nstatus_falls_after_byte = c.nstatus_falls_after;
    start(module);
    host_->pulse_nconfig();
    const std::uint64_t pulse_clocks = mod().counters().bits_clocked;
    const Bytes data = SyntheticBitstream(c.bytes, 3);
    host_->clock_out(data, c.opcode);
    EXPECT_EQ(fpga().bits_received(), c.bits_received);
    EXPECT_EQ(fpga().clocks_after_conf_done(), c.clocks_after_conf_done);
    EXPECT_EQ(fpga().conf_done(), c.bits_received == c.config_bits);
    // The captured stream, LSB first on the wire, from the bytes as sent.
    Bytes expected((c.bits_received + 7) / 8, 0);
    for (std::uint64_t bit = 0; bit < c.bits_received; ++bit) {
        const std::uint8_t byte = data[bit / 8];
        const unsigned i = static_cast<unsigned>(bit % 8);
        const bool level = c.opcode & 0x08 ? (byte >> i) & 1u : (byte >> (7 - i)) & 1u;
        if (level)
            expected[bit / 8] = static_cast<std::uint8_t>(expected[bit / 8] | (1u << i));
    }
    EXPECT_EQ(fpga().captured(), expected);
    EXPECT_EQ(mod().counters().bits_clocked - pulse_clocks, c.bytes * 8);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DataBoundary,
    ::testing::Values(
        // CONF_DONE three bits into the 11th byte; the other clocks initialise.
        BoundaryCase{0x19, 8 * 10 + 3, -1, 12, 83, 13},
        BoundaryCase{0x11, 8 * 10 + 3, -1, 12, 83, 13},
        // CONF_DONE at a byte boundary.
        BoundaryCase{0x19, 8 * 10, -1, 12, 80, 16},
        // nSTATUS falls after the 3rd byte: nothing more is taken.
        BoundaryCase{0x19, 8 * 100, 3, 12, 24, 0}, BoundaryCase{0x11, 8 * 100, 3, 12, 24, 0}));

// ---- Handles -------------------------------------------------------------------

TEST(SimHandles, CallsOnHandlesThatAreNotOpenFailWithStatus1) {
    SimulatedDriver sim(DefaultBench());
    DriverHandle h = nullptr;
    ASSERT_EQ(sim.OpenEx(const_cast<char*>("Quorvane Sim A"), kOpenByDescription, &h), kStatusOk);
    ASSERT_EQ(sim.Close(h), kStatusOk);
    std::uint8_t buf[4] = {0x81, 0x87, 0, 0};
    DriverDword n = 0;
    for (DriverHandle bad : {h, static_cast<DriverHandle>(nullptr),
                             reinterpret_cast<DriverHandle>(std::uintptr_t{0xDEAD})}) {
        EXPECT_EQ(sim.Close(bad), kStatusInvalidHandle);
        EXPECT_EQ(sim.ResetDevice(bad), kStatusInvalidHandle);
        EXPECT_EQ(sim.SetBaudRate(bad, 3000000), kStatusInvalidHandle);
        EXPECT_EQ(sim.SetBitMode(bad, 0, kBitModeMpsse), kStatusInvalidHandle);
        EXPECT_EQ(sim.GetQueueStatus(bad, &n), kStatusInvalidHandle);
        EXPECT_EQ(sim.Write(bad, buf, 2, &n), kStatusInvalidHandle);
        EXPECT_EQ(sim.Read(bad, buf, 1, &n), kStatusInvalidHandle);
    }
    // A handle of a replaced bench is not open either.
    ASSERT_EQ(sim.OpenEx(const_cast<char*>("Quorvane Sim A"), kOpenByDescription, &h), kStatusOk);
    ASSERT_TRUE(sim.Install(DefaultBench()));
    EXPECT_EQ(sim.GetQueueStatus(h, &n), kStatusInvalidHandle);
}

TEST(SimHandles, OpenMatchesTheWholeDescriptionOnce) {
    SimulatedDriver sim(DefaultBench());
    DriverHandle h = nullptr, h2 = nullptr;
    EXPECT_EQ(sim.OpenEx(const_cast<char*>("Quorvane Sim"), kOpenByDescription, &h),
              kStatusDeviceNotFound);
    EXPECT_EQ(sim.OpenEx(const_cast<char*>(""), kOpenByDescription, &h), kStatusDeviceNotFound);
    ASSERT_EQ(sim.OpenEx(const_cast<char*>("Quorvane Sim A"), kOpenByDescription, &h), kStatusOk);
    EXPECT_EQ(sim.OpenEx(const_cast<char*>("Quorvane Sim A"), kOpenByDescription, &h2),
              kStatusDeviceNotOpened);  // already in use
    EXPECT_EQ(sim.Close(h), kStatusOk);
    ASSERT_EQ(sim.OpenEx(const_cast<char*>("QVSIM001"), 1u /* by serial */, &h2), kStatusOk);
    EXPECT_NE(h2, h);
    EXPECT_EQ(sim.Close(h2), kStatusOk);
}

TEST(SimHandles, ListingCountsAndNamesTheModules) {
    BenchConfig cfg;
    cfg.modules.resize(2);
    cfg.modules[1].description = "Quorvane Sim B";
    cfg.modules[1].serial = "QVSIM002";
    SimulatedDriver sim(cfg);
    DriverDword count = 0;
    ASSERT_EQ(sim.ListDevices(&count, nullptr, kListNumberOnly), kStatusOk);
    EXPECT_EQ(count, 2u);
    char buf[64];
    ASSERT_EQ(
        sim.ListDevices(reinterpret_cast<void*>(std::uintptr_t{1}), buf, kListByIndexDescription),
        kStatusOk);
    EXPECT_STREQ(buf, "Quorvane Sim B");
    EXPECT_EQ(
        sim.ListDevices(reinterpret_cast<void*>(std::uintptr_t{2}), buf, kListByIndexDescription),
        kStatusDeviceNotFound);
    EXPECT_EQ(sim.ListDevices(nullptr, nullptr, kListNumberOnly), kStatusInvalidParameter);
}

}  // namespace
}  // namespace qv::sim::test
