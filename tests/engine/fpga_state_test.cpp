// The look at the FPGA (ReadFpgaState) against the simulated module: each
// state read as the FPGA holds it, with the exact device-side order (no DCLK
// cycle, no nCONFIG or USER_RESET pulse), the FPGA left as it was, and the
// ways the read fails: an engine that does not answer, a stop request, a
// module pulled out after any call.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runs.h"
#include "sim_fixture.h"

namespace qvtest {
namespace {

using qv::FpgaState;
using qv::sim::Chip;

const char* StateName(FpgaState state) {
    switch (state) {
        case FpgaState::Configured:
            return "Configured";
        case FpgaState::Waiting:
            return "Waiting";
        case FpgaState::Error:
            return "Error";
    }
    return "?";
}

TEST(FpgaStateOf, ConfDoneDecidesFirstThenNStatus) {
    struct Case {
        bool nStatus, confDone;
        FpgaState state;
    };
    for (const Case& c :
         {Case{true, true, FpgaState::Configured}, Case{false, true, FpgaState::Configured},
          Case{true, false, FpgaState::Waiting}, Case{false, false, FpgaState::Error}}) {
        EXPECT_EQ(StateName(qv::FpgaStateOf(c.nStatus, c.confDone)),
                  std::string(StateName(c.state)))
            << "nSTATUS " << c.nStatus << ", CONF_DONE " << c.confDone;
    }
}

struct StateCase {
    const char* name;
    Chip chip;
    bool configured;   // the FPGA starts configured
    bool nstatus_low;  // nSTATUS low from the start (an error)
    FpgaState state;
};

class FpgaStateTest : public SimFixture, public ::testing::WithParamInterface<StateCase> {};

TEST_P(FpgaStateTest, ReadsTheStateAndLeavesTheFpgaAsItWas) {
    const StateCase& c = GetParam();
    qv::sim::ModuleConfig config = SizedModule(4096, c.chip);
    config.configured = c.configured;
    if (c.nstatus_low)
        config.faults.nstatus_falls_after_byte = 0;
    Install(config);
    const bool confDoneBefore = module->fpga().conf_done();
    const bool userModeBefore = module->fpga().user_mode();

    qv::RunContext* run = Open();
    ASSERT_NE(run, nullptr) << openFailure->text;
    const qv::FpgaStateReading r = qv::ReadFpgaState(*run);
    ASSERT_EQ(r.run.outcome, qv::RunOutcome::Passed) << r.run.text;
    EXPECT_EQ(StateName(r.state), std::string(StateName(c.state)));
    EXPECT_EQ(r.nStatus, !c.nstatus_low);
    EXPECT_EQ(r.confDone, c.configured);
    // The engine synchronised, the pins at idle (nCONFIG high), one pin
    // read: no 0x19, no pin command but the idle levels.
    EXPECT_EQ(JoinLines(DeviceOrder()),
              JoinLines({"open", "reset", "reset", "bitmode mask=0x00 mode=0x02", "AA*", "AB",
                         "80 06 87", kPinReadHex, "close"}));
    EXPECT_EQ(module->counters().bits_clocked, 0u);
    EXPECT_EQ(module->fpga().last_nconfig_pulse_ns(), -1);
    EXPECT_EQ(module->fpga().design_resets(), 0u);
    EXPECT_EQ(module->fpga().conf_done(), confDoneBefore);
    EXPECT_EQ(module->fpga().user_mode(), userModeBefore);
    EXPECT_EQ(module->fpga().nstatus(), !c.nstatus_low);
    EXPECT_FALSE(module->is_open());
    EXPECT_FALSE(DeviceOpen());
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(statuses.empty());
    EXPECT_TRUE(module->errors().empty());
}

INSTANTIATE_TEST_SUITE_P(
    States, FpgaStateTest,
    ::testing::Values(
        StateCase{"Configured", Chip::FullSpeed, true, false, FpgaState::Configured},
        StateCase{"Waiting", Chip::FullSpeed, false, false, FpgaState::Waiting},
        StateCase{"NStatusLow", Chip::FullSpeed, false, true, FpgaState::Error},
        StateCase{"ConfiguredHighSpeed", Chip::HighSpeed, true, false, FpgaState::Configured},
        StateCase{"WaitingHighSpeed", Chip::HighSpeed, false, false, FpgaState::Waiting}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimFixture, StateOfAModuleThatDoesNotAnswerIsNotRead) {
    qv::sim::ModuleConfig config = SizedModule(4096);
    config.configured = true;
    config.faults.no_answer = true;
    Install(config);
    qv::RunContext* run = Open();
    ASSERT_NE(run, nullptr) << openFailure->text;
    const qv::FpgaStateReading r = qv::ReadFpgaState(*run);
    EXPECT_EQ(r.run.outcome, qv::RunOutcome::EngineNotAnswering);
    EXPECT_EQ(r.run.text, qv::kTextEngineSilent);
    EXPECT_EQ(module->fpga().design_resets(), 0u);
    EXPECT_TRUE(module->fpga().conf_done());
    EXPECT_FALSE(module->is_open());
}

TEST_F(SimFixture, AStopBeforeTheReadLeavesThePinsAlone) {
    Install(SizedModule(4096));
    qv::RunContext* run = Open();
    ASSERT_NE(run, nullptr) << openFailure->text;
    run->stopRequested = true;
    const qv::FpgaStateReading r = qv::ReadFpgaState(*run);
    EXPECT_EQ(r.run.outcome, qv::RunOutcome::Stopped);
    EXPECT_EQ(r.run.text, qv::kTextStateStopped);
    for (const std::vector<std::uint8_t>& w : module->writes())
        EXPECT_NE(w.front(), qv::mpsse::kSetLowPins);
    EXPECT_FALSE(module->is_open());
}

// Pulled out after any call of the look, the module is closed and the
// outcome is the driver's failure, never a state; pulled out after its last
// call, the state was read.
TEST_F(SimFixture, AModulePulledOutAfterAnyCallIsADriverFailure) {
    qv::sim::ModuleConfig healthy = SizedModule(4096);
    healthy.configured = true;
    Install(healthy);
    qv::RunContext* whole = Open();
    ASSERT_NE(whole, nullptr) << openFailure->text;
    ASSERT_TRUE(qv::ReadFpgaState(*whole).run.passed());
    std::uint64_t calls = 0;
    for (const auto& [name, n] : module->counters().calls) calls += n;
    ASSERT_GT(calls, 5u);

    for (std::uint64_t after = 1; after <= calls; ++after) {
        SCOPED_TRACE("unplugged after call " + std::to_string(after) + " of " +
                     std::to_string(calls));
        qv::sim::ModuleConfig config = healthy;
        config.faults.unplug_after_calls = static_cast<std::int64_t>(after);
        Install(config);
        qv::RunContext* run = Open();
        if (!run)
            continue;  // the open itself failed
        const qv::FpgaStateReading r = qv::ReadFpgaState(*run);
        if (after == calls) {
            EXPECT_TRUE(r.run.passed()) << r.run.text;
        }
        if (r.run.passed()) {
            EXPECT_EQ(StateName(r.state), std::string("Configured"));
        } else {
            EXPECT_EQ(r.run.outcome, qv::RunOutcome::DriverError) << r.run.text;
            EXPECT_FALSE(r.run.text.empty());
        }
        EXPECT_EQ(module->counters().bits_clocked, 0u);
        EXPECT_FALSE(module->is_open());
        EXPECT_FALSE(DeviceOpen());
    }
}

}  // namespace
}  // namespace qvtest
