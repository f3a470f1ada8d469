// The runs against every family of the catalogue as the simulated module
// stands in for it: the nCONFIG pulse as the chip drives it, the wait for
// nSTATUS, and the clocks after CONF_DONE that a design initialised from DCLK
// needs before it runs.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "bitstream.h"
#include "runs.h"
#include "sim_fixture.h"
#include "test_files.h"

namespace qvtest {
namespace {

using qv::sim::Chip;
namespace bs = qv::bitstream;

// Tracing off (the large files are then not kept twice, in the trace and in
// the FPGA); the fixture's driver is this test's own.
class UntracedSim : public SimFixture {
  protected:
    void SetUp() override { sim->SetTracing(false); }
};

// ---- every family, with its worst case ----

struct FamilyCase {
    std::size_t family;  // index in bs::kFamilies
    Chip chip;
    std::uint32_t dclk_hz;
};

std::string FamilyCaseName(const ::testing::TestParamInfo<FamilyCase>& info) {
    std::string name = bs::kFamilies[info.param.family].family;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name + (info.param.chip == Chip::FullSpeed ? "_FullSpeed_" : "_HighSpeed_") +
           std::to_string(info.param.dclk_hz / 1000000) + "MHz";
}

std::vector<FamilyCase> EveryFamily() {
    std::vector<FamilyCase> cases;
    for (std::size_t f = 0; f < bs::kFamilies.size(); ++f) {
        cases.push_back({f, Chip::FullSpeed, 6000000});
        cases.push_back({f, Chip::HighSpeed, 30000000});
    }
    return cases;
}

// The smallest part of the family.
const bs::Part& SmallestPart(std::size_t family) {
    for (const bs::Die& d : bs::kDies)
        if (d.family == family)
            return bs::kParts[d.firstPart];
    throw std::logic_error("a family without parts");
}

class EveryFamilyTest : public UntracedSim, public ::testing::WithParamInterface<FamilyCase> {};

// A file of the part's size configures it with the streamed run, whose
// nCONFIG pulse lasts the family's tCFG and which waits for nSTATUS however
// long the family's tCF2ST1 (bounds included) lets it take.
TEST_P(EveryFamilyTest, StreamedRunConfiguresTheSmallestPart) {
    const FamilyCase& c = GetParam();
    const bs::FamilyTiming& family = bs::kFamilies[c.family];
    const bs::Part& part = SmallestPart(c.family);
    qv::sim::ModuleConfig config;
    config.description = kDescription;
    config.chip = c.chip;
    config.fpga = part.name;
    config.faults.nstatus_delay_us = family.tCF2ST1_us;  // the worst case
    qv::sim::Module& m = Install(config);
    ASSERT_EQ(m.fpga().timing().tcfg_ns, family.tCFG_ns);
    ASSERT_EQ(m.fpga().timing().nstatus_delay_us, family.tCF2ST1_us);

    const Bytes data = qv::sim::SyntheticBitstream(part.bytes);
    TempFile file(data);
    const qv::RunResult r = Program(file.path(), qv::StreamPolicy::Streamed, c.dclk_hz);

    EXPECT_TRUE(r.passed()) << r.text;
    EXPECT_EQ(r.bytesSent, part.bytes);
    const qv::sim::Fpga& fpga = m.fpga();
    EXPECT_TRUE(fpga.user_mode());
    EXPECT_EQ(fpga.bits_received(), part.bytes * 8);
    EXPECT_EQ(fpga.captured_crc32(), qv::sim::Crc32(data.data(), data.size()));
    EXPECT_GE(fpga.last_nconfig_pulse_ns(), std::int64_t{family.tCFG_ns});
    EXPECT_EQ(fpga.nconfig_pulses_ignored(), 0u);
    EXPECT_EQ(fpga.bits_ignored(), 0u);  // no data before nSTATUS rose
    EXPECT_TRUE(errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Catalogue, EveryFamilyTest, ::testing::ValuesIn(EveryFamily()),
                         FamilyCaseName);

// ---- the nCONFIG pulse as the chip drives it ----

struct PulseCase {
    Chip chip;
    qv::StreamPolicy policy;
    std::uint32_t dclk_hz;
};

class PulseWidth : public SimFixture, public ::testing::WithParamInterface<PulseCase> {};

// Both runs hold nCONFIG low for at least kNConfigLowNs, the longest tCFG
// of the families, on every chip at both ends of its DCLK rates, and for
// less than one byte of clocks more than that.
TEST_P(PulseWidth, LastsTheLongestTcfgOnEveryChip) {
    const PulseCase& c = GetParam();
    qv::sim::Module& m = Install(SizedModule(4096, c.chip));
    TempFile file(PatternBytes(4096));
    const qv::RunResult r = Program(file.path(), c.policy, c.dclk_hz);
    ASSERT_TRUE(r.passed()) << r.text;
    const std::int64_t pulse = m.fpga().last_nconfig_pulse_ns();
    std::printf("nCONFIG pulse: %s, %s run, %u MHz: %lld ns\n", qv::sim::ChipFactsOf(c.chip).name,
                c.policy == qv::StreamPolicy::Exact ? "exact" : "streamed", c.dclk_hz / 1000000,
                static_cast<long long>(pulse));
    EXPECT_GE(pulse, std::int64_t{qv::kNConfigLowNs});
    EXPECT_LT(pulse, std::int64_t{qv::kNConfigLowNs} + 8 * 1000000000LL / c.dclk_hz + 1000);
}

std::vector<PulseCase> PulseCases() {
    std::vector<PulseCase> cases;
    for (const Chip chip :
         {Chip::FullSpeed, Chip::HighSpeed, Chip::FourChannel, Chip::OneChannel}) {
        for (const auto policy : {qv::StreamPolicy::Exact, qv::StreamPolicy::Streamed}) {
            cases.push_back({chip, policy, 6000000});
            if (chip != Chip::FullSpeed)
                cases.push_back({chip, policy, 30000000});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Chips, PulseWidth, ::testing::ValuesIn(PulseCases()),
                         [](const ::testing::TestParamInfo<PulseCase>& info) {
                             return std::string("Chip") +
                                    qv::sim::ChipFactsOf(info.param.chip).name +
                                    (info.param.policy == qv::StreamPolicy::Exact ? "Exact"
                                                                                  : "Streamed") +
                                    std::to_string(info.param.dclk_hz / 1000000) + "MHz";
                         });

// ---- clocks after CONF_DONE ----

struct InitCase {
    const char* name;
    std::uint32_t init_clocks;  // the run's count
    bool user_mode;
};

class DclkInitialisedDesign : public UntracedSim, public ::testing::WithParamInterface<InitCase> {};

// A Cyclone 10 LP design that initialises from DCLK runs only after 3,192
// clocks follow CONF_DONE: the 16 the runs send by default leave it waiting.
TEST_P(DclkInitialisedDesign, RunsOnceItsFamilysCountOfClocksFollowed) {
    const InitCase& c = GetParam();
    qv::sim::ModuleConfig config;
    config.description = kDescription;
    config.fpga = "10CL006";
    config.init_clock = qv::sim::InitClock::Dclk;
    qv::sim::Module& m = Install(config);
    ASSERT_EQ(m.fpga().timing().init_clocks, 3192u);
    TempFile file(qv::sim::SyntheticBitstream(qv::sim::CatalogueBytes("10CL006")));
    qv::RunOptions options;
    options.policy = qv::StreamPolicy::Streamed;
    options.initClocks = c.init_clocks;
    const qv::RunResult r = Program(file.path(), options);
    EXPECT_TRUE(r.passed()) << r.text;  // CONF_DONE rose either way
    EXPECT_EQ(m.fpga().user_mode(), c.user_mode);
    EXPECT_EQ(m.last_run().user_mode, c.user_mode);
    EXPECT_EQ(m.fpga().clocks_after_conf_done(), qv::InitClocksSent(c.init_clocks));
}

INSTANTIATE_TEST_SUITE_P(Counts, DclkInitialisedDesign,
                         ::testing::Values(InitCase{"TheDefault16", 16, false},
                                           InitCase{"OneByteShort", 3184, false},
                                           InitCase{"RoundedUpToTheCount", 3185, true},
                                           InitCase{"TheFamilysCount", 3192, true}),
                         [](const ::testing::TestParamInfo<InitCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace qvtest
