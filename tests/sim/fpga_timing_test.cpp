// The FPGA of a catalogue part: its family's timing (the shortest nCONFIG
// pulse that resets it, nSTATUS after nCONFIG, the clocks its design needs
// after CONF_DONE), and the engine's time for a command, which sets how long
// a pulse made of pin commands lasts.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "host.h"
#include "sim.h"

namespace qv::sim::test {
namespace {

constexpr const char* kName = "Quorvane Sim A";

ModuleConfig Part(const std::string& fpga, Chip chip = Chip::FullSpeed) {
    ModuleConfig m;
    m.fpga = fpga;
    m.chip = chip;
    return m;
}

// ---- the timing a part gets ----

struct TimingCase {
    const char* name;
    ModuleConfig module;
    FpgaTiming expected;
};

void PrintTo(const TimingCase& c, std::ostream* os) {
    *os << c.name;
}

ModuleConfig WithDelay(ModuleConfig m, std::uint32_t us) {
    m.faults.nstatus_delay_us = us;
    return m;
}

ModuleConfig FromDclk(ModuleConfig m) {
    m.init_clock = InitClock::Dclk;
    return m;
}

ModuleConfig Sized(std::uint64_t bits) {
    ModuleConfig m;
    m.fpga.clear();
    m.config_bits = bits;
    return m;
}

class TimingOfAPart : public ::testing::TestWithParam<TimingCase> {};

TEST_P(TimingOfAPart, ComesFromItsFamily) {
    const TimingCase& c = GetParam();
    SimulatedDriver sim(BenchConfig{{c.module}, Pace::Model});
    ASSERT_TRUE(sim.BenchProblem()) << sim.BenchProblem().failure().text;
    const FpgaTiming t = sim.bench().module(0).fpga().timing();
    EXPECT_EQ(t.tcfg_ns, c.expected.tcfg_ns);
    EXPECT_EQ(t.nstatus_delay_us, c.expected.nstatus_delay_us);
    EXPECT_EQ(t.init_clocks, c.expected.init_clocks);
}

INSTANTIATE_TEST_SUITE_P(
    Parts, TimingOfAPart,
    ::testing::Values(
        // Published: Cyclone 10 LP, Arria 10, Cyclone 10 GX; Cyclone V's tCFG.
        TimingCase{"Cyclone10LP", Part("10CL006"), {500, 230, 0}},
        TimingCase{"Cyclone10LPFromDclk", FromDclk(Part("10CL016")), {500, 230, 3192}},
        TimingCase{"Arria10", FromDclk(Part("Arria 10 GX 160")), {2000, 3000, 600}},
        TimingCase{"Cyclone10GX", Part("Cyclone 10 GX 085"), {2000, 3000, 0}},
        // Not read: tCFG and the clocks at the catalogue's safe bounds, and
        // nSTATUS at once rather than after a delay no fact gives.
        TimingCase{"CycloneV", FromDclk(Part("5CEA4")), {2000, 0, 8576}},
        TimingCase{"CycloneIVE", Part("EP4CE6"), {2000, 0, 0}},
        TimingCase{"ArriaV", FromDclk(Part("Arria V GX A1")), {2000, 0, 8576}},
        // The fault sets tCF2ST1, over the family's too.
        TimingCase{"DelayGiven", WithDelay(Part("EP4CE6"), 230), {2000, 230, 0}},
        TimingCase{"DelayGivenAsNone", WithDelay(Part("10CL006"), 0), {500, 0, 0}},
        // A size without a part: none of it.
        TimingCase{"ConfigBits", Sized(8 * 4096), {0, 0, 0}}),
    [](const ::testing::TestParamInfo<TimingCase>& info) { return std::string(info.param.name); });

TEST(TimingOfAPart, DclkInitialisationNeedsAPartOfTheCatalogue) {
    ModuleConfig m = FromDclk(Sized(8 * 4096));
    SimulatedDriver sim;
    const Expected<void> installed = sim.Install(BenchConfig{{m}, Pace::Model});
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.failure().kind, FailureKind::Input);
    EXPECT_NE(installed.failure().text.find("a design initialised from DCLK needs an FPGA of the "
                                            "catalogue"),
              std::string::npos)
        << installed.failure().text;
}

// ---- the nCONFIG pulse ----

// A module whose FPGA (a Cyclone 10 LP, tCFG 500 ns, or a Cyclone V, 2 us)
// is already running a design, opened in MPSSE mode with the pins at idle.
class Pulse : public ::testing::Test {
  protected:
    Bench& start(ModuleConfig module) {
        module.configured = true;
        const Expected<void> installed = sim_.Install(BenchConfig{{module}, Pace::Model});
        EXPECT_TRUE(installed) << installed.failure().text;
        Bench& bench = sim_.bench();
        host_ = std::make_unique<Host>(sim_);
        EXPECT_EQ(host_->open(kName), kStatusOk);
        EXPECT_EQ(host_->enter_mpsse(), kStatusOk);
        EXPECT_EQ(host_->write({0x80, kIdle, kDirections}), kStatusOk);
        fpga_ = &bench.module(0).fpga();
        EXPECT_TRUE(fpga_->user_mode());
        return bench;
    }
    void TearDown() override { host_.reset(); }

    SimulatedDriver sim_;
    std::unique_ptr<Host> host_;
    const Fpga* fpga_ = nullptr;
};

// nCONFIG low and high again by pin commands back to back, as the runs once
// pulsed it: the pulse lasts one command, far less than any family's tCFG,
// and the FPGA does not even enter reset.
TEST_F(Pulse, PinCommandsBackToBackMakeAPulseTooShortForEveryFamily) {
    for (const Chip chip :
         {Chip::FullSpeed, Chip::HighSpeed, Chip::FourChannel, Chip::OneChannel}) {
        SCOPED_TRACE(ChipFactsOf(chip).name);
        start(Part("10CL006", chip));
        ASSERT_EQ(host_->write({0x80, kIdle, kDirections, 0x80, kData0, kDirections, 0x80, kIdle,
                                kDirections}),
                  kStatusOk);
        const std::int64_t command_ns =
            3 * (ChipFactsOf(chip).high_speed ? kHighSpeedCommandNsPerByte
                                              : kFullSpeedCommandNsPerByte);
        std::printf("%s: nCONFIG pulse of two pin commands: %lld ns\n", ChipFactsOf(chip).name,
                    static_cast<long long>(fpga_->last_nconfig_pulse_ns()));
        EXPECT_EQ(fpga_->last_nconfig_pulse_ns(), command_ns);
        EXPECT_LT(fpga_->last_nconfig_pulse_ns(), 500);
        EXPECT_EQ(fpga_->nconfig_pulses_ignored(), 1u);
        EXPECT_TRUE(fpga_->user_mode());
        EXPECT_EQ(host_->read_pins() & (kNStatus | kConfDone), unsigned{kNStatus | kConfDone});
        host_.reset();
    }
}

struct PulseCase {
    const char* name;
    const char* fpga;
    std::size_t filler_bytes;  // clocked with 0x19 while nCONFIG is low, at 6 MHz
    bool resets;
};

class PulseLength : public Pulse, public ::testing::WithParamInterface<PulseCase> {};

// The FPGA enters reset only on a pulse of at least its tCFG. Clocks while
// nCONFIG is low are counted apart from the bits lost before nSTATUS rises.
TEST_P(PulseLength, ResetsOnlyFromTcfgOn) {
    const PulseCase& c = GetParam();
    start(Part(c.fpga));
    Bytes pulse{0x80, kData0, kDirections, 0x19, static_cast<std::uint8_t>(c.filler_bytes - 1),
                0x00};
    pulse.insert(pulse.end(), c.filler_bytes, 0xFF);
    pulse.insert(pulse.end(), {0x80, kIdle, kDirections});
    ASSERT_EQ(host_->write(pulse), kStatusOk);
    const std::int64_t expected =
        6 * kFullSpeedCommandNsPerByte + ClockingTimeNs(8 * c.filler_bytes, 6000000);
    EXPECT_EQ(fpga_->last_nconfig_pulse_ns(), expected);
    EXPECT_EQ(fpga_->nconfig_pulses_ignored(), c.resets ? 0u : 1u);
    EXPECT_EQ(fpga_->clocks_while_nconfig_low(), 8 * c.filler_bytes);
    EXPECT_EQ(fpga_->bits_ignored(), 0u);
    EXPECT_EQ(fpga_->user_mode(), !c.resets);
    EXPECT_EQ(fpga_->bits_received(), c.resets ? 0u : fpga_->config_bits());
}

INSTANTIATE_TEST_SUITE_P(
    Pulses, PulseLength,
    ::testing::Values(
        // Cyclone 10 LP, 500 ns: 1 byte is 498 + 1,333 ns.
        PulseCase{"Cyclone10LPOneByte", "10CL006", 1, true},
        // Cyclone V, 2 us: 1 byte (1,831 ns) is too short, 2 bytes (3,165 ns) do.
        PulseCase{"CycloneVOneByte", "5CEA2", 1, false},
        PulseCase{"CycloneVTwoBytes", "5CEA2", 2, true}),
    [](const ::testing::TestParamInfo<PulseCase>& info) { return std::string(info.param.name); });

// ---- nSTATUS after nCONFIG ----

// A Cyclone 10 LP keeps nSTATUS low for its 230 us after nCONFIG rises: the
// bits clocked sooner are lost, those clocked after it are taken.
TEST_F(Pulse, NStatusRisesTheFamilysTcf2st1AfterNConfig) {
    Bench& bench = start(Part("10CL006"));
    Bytes pulse{0x80, kData0, kDirections, 0x19, 0x01, 0x00, 0xFF, 0xFF, 0x80, kIdle, kDirections};
    ASSERT_EQ(host_->write(pulse), kStatusOk);
    EXPECT_FALSE(fpga_->user_mode());
    host_->clock_out(Bytes(16, 0xFF));  // on the wire some microseconds later: lost
    EXPECT_EQ(fpga_->bits_ignored(), 16u * 8);
    EXPECT_EQ(host_->read_pins() & kNStatus, 0u);  // the engine reads the pins at once
    bench.module(0).advance_ns(230000);
    EXPECT_EQ(host_->read_pins() & kNStatus, unsigned{kNStatus});
    host_->clock_out(Bytes(16, 0xFF));
    EXPECT_EQ(fpga_->bits_ignored(), 16u * 8);
    EXPECT_EQ(fpga_->bits_received(), 16u * 8);
}

}  // namespace
}  // namespace qv::sim::test
