// The whole engine over the USB driver: runs whose driver is a USB driver
// over the USB-level face of a simulated module's driver (each test its
// own), and the run's clock following the module's modelled clock, each look
// at it one poll of the host a USB frame after the last; the run's sleep
// passes modelled time through the face, which returns once the answers due
// by then have reached the driver, as during a real sleep. Configuration on both chips with both
// run policies, the reset run, and the faults that belong to this level: a module pulled out
// mid-run, stalled and failing transfers, status-only packets, replies split
// across packets, and the two channels of one chip programmed side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "run_support.h"
#include "runs.h"
#include "sim.h"
#include "sim_usb_face.h"
#include "transport.h"
#include "usb_driver.h"

namespace qv::usb::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using qv::FpgaState;
using qv::RunOutcome;
using qv::StreamPolicy;
using qv::sim::Chip;
using qv::sim::ModuleConfig;

constexpr const char* kDescription = "Quorvane Sim A";

Bytes Ep4ce6File(std::uint32_t seed = qv::sim::kDefaultBitstreamSeed) {
    return qv::sim::SyntheticBitstream(qv::sim::CatalogueBytes("EP4CE6"), seed);
}

ModuleConfig Ep4ce6Module(const std::string& description, Chip chip, const std::string& serial) {
    ModuleConfig m;
    m.description = description;
    m.serial = serial;
    m.chip = chip;
    m.fpga = "EP4CE6";
    return m;
}

// Runs over the USB driver, their clock on one module's modelled clock.
struct UsbRuns {
    UsbRuns(std::shared_ptr<UsbDriver> usb, SimUsbFace& face, qv::sim::Module& module)
        : runs(std::move(usb)), errors(runs.errors), statuses(runs.statuses) {
        runs.clock.now = [&face, &module] { return face.PollMs(module); };
        runs.clock.yield = [] {};
        runs.clock.sleep = [&face](std::int64_t ms) { face.PassTime(ms * 1000000); };
        runs.progress = [this](std::uint64_t sent, std::uint64_t) {
            if (on_progress)
                on_progress(sent);
        };
    }

    qv::RunResult Program(const std::string& description, const std::string& path,
                          StreamPolicy policy, std::uint32_t dclk_hz = qv::kDefaultDclkHz) {
        qv::RunOptions options;
        options.policy = policy;
        options.dclkHz = dclk_hz;
        return Bounded([&] { return runs.Program(description, path, options); });
    }
    qv::RunResult Reset(const std::string& description) {
        return Bounded([&] { return runs.Reset(description); });
    }

    ModuleRuns runs;
    std::vector<std::string>& errors;
    std::vector<std::string>& statuses;
    std::function<void(std::uint64_t sent)> on_progress;  // on the run's thread
};

class EngineOverUsb : public ::testing::Test {
  protected:
    qv::sim::Bench& Start(std::vector<ModuleConfig> modules) {
        qv::sim::BenchConfig config;
        config.modules = std::move(modules);
        sim_ = std::make_shared<qv::sim::SimulatedDriver>(config);
        const Expected<void> usable = sim_->BenchProblem();
        EXPECT_TRUE(usable) << usable.failure().text;
        bench_ = &sim_->bench();
        face_ = std::make_shared<SimUsbFace>(sim_, DevicesFromBench(*bench_));
        usb_ = std::make_shared<UsbDriver>(face_);
        return *bench_;
    }
    void TearDown() override {
        if (face_) {
            EXPECT_EQ(face_->IncompleteInTransfers(), 0u);
        }
    }

    // Everything the run took is given back: the channel released, the
    // device closed, the module closed behind it, the run's device no longer
    // open.
    void ExpectReleased(const UsbRuns& s, std::size_t module = 0) {
        EXPECT_EQ(face_->OpenConnections(), 0u);
        EXPECT_TRUE(face_->Claimed(0).empty());
        EXPECT_FALSE(bench_->module(module).is_open());
        EXPECT_FALSE(s.runs.device.isOpen());
    }

    std::shared_ptr<qv::sim::SimulatedDriver> sim_;
    qv::sim::Bench* bench_ = nullptr;  // sim_'s
    std::shared_ptr<SimUsbFace> face_;
    std::shared_ptr<UsbDriver> usb_;  // over face_
};

// ---- whole configuration runs --------------------------------------------

struct PassCase {
    const char* name;
    Chip chip;
    StreamPolicy policy;
    std::uint32_t dclk_hz;
    std::size_t face_split;      // data bytes per IN packet (0: as many as fit)
    std::uint32_t module_split;  // the module's replies become visible this many bytes at a time
    int status_only_first;       // the first IN transfers carry no data, whatever is waiting
};

void PrintTo(const PassCase& c, std::ostream* os) {
    *os << c.name;
}

class Ep4ce6OverUsb : public EngineOverUsb, public ::testing::WithParamInterface<PassCase> {};

TEST_P(Ep4ce6OverUsb, TheWholeFileReachesTheFpga) {
    const PassCase& c = GetParam();
    ModuleConfig m = Ep4ce6Module(kDescription, c.chip, "QV01");
    m.faults.split_replies = c.module_split;
    qv::sim::Module& module = Start({m}).module(0);
    face_->SplitReplies(0, c.face_split);
    face_->StatusOnlyFor(0, c.status_only_first);
    const Bytes file = Ep4ce6File();
    TempFile rbf(file);

    UsbRuns s(usb_, *face_, module);
    const qv::RunResult r = s.Program(kDescription, rbf.path(), c.policy, c.dclk_hz);
    EXPECT_EQ(r.outcome, RunOutcome::Passed) << r.text;
    EXPECT_EQ(s.statuses, std::vector<std::string>{qv::kOutcomePassed});
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
    EXPECT_EQ(r.fileBytes, file.size());
    EXPECT_EQ(r.dclkHz, c.dclk_hz);
    EXPECT_TRUE(module.fpga().conf_done());
    EXPECT_TRUE(module.fpga().captured() == file)
        << module.fpga().captured().size() << " bytes captured of " << file.size();
    EXPECT_EQ(module.fpga().design_resets(), 1u);  // the USER_RESET pulse at the end
    EXPECT_EQ(module.clock_hz(), c.dclk_hz);
    EXPECT_TRUE(module.errors().empty());
    if (c.status_only_first > 0) {
        EXPECT_GE(face_->StatusOnlyTransfers(0), static_cast<std::size_t>(c.status_only_first));
    }
    ExpectReleased(s);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Ep4ce6OverUsb,
    ::testing::Values(
        PassCase{"FullSpeedExact", Chip::FullSpeed, StreamPolicy::Exact, 6000000, 0, 0, 0},
        PassCase{"FullSpeedStreamed", Chip::FullSpeed, StreamPolicy::Streamed, 6000000, 0, 0, 0},
        PassCase{"HighSpeedExact", Chip::HighSpeed, StreamPolicy::Exact, 6000000, 0, 0, 0},
        PassCase{"HighSpeedStreamed", Chip::HighSpeed, StreamPolicy::Streamed, 6000000, 0, 0, 0},
        PassCase{"HighSpeedStreamed30MHz", Chip::HighSpeed, StreamPolicy::Streamed, 30000000, 0, 0,
                 0},
        // The streamed run recognises answers split across packets.
        PassCase{"StreamedOneBytePerPacket", Chip::FullSpeed, StreamPolicy::Streamed, 6000000, 1, 0,
                 0},
        PassCase{"StreamedThreeBytesPerPacketHighSpeed", Chip::HighSpeed, StreamPolicy::Streamed,
                 30000000, 3, 0, 0},
        PassCase{"StreamedModuleSplitsReplies", Chip::FullSpeed, StreamPolicy::Streamed, 6000000, 0,
                 1, 0},
        // Status-only packets while answers wait: the answers come late, not lost.
        PassCase{"ExactStatusOnlyFirst", Chip::FullSpeed, StreamPolicy::Exact, 6000000, 0, 0, 40},
        PassCase{"StreamedStatusOnlyFirst", Chip::HighSpeed, StreamPolicy::Streamed, 6000000, 0, 0,
                 40}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- how much a stop still lets out ----

struct StopBoundCase {
    const char* name;
    Chip chip;
    StreamPolicy policy;
    std::uint32_t dclk_hz;
    // The most DCLK time the engine may clock after the stop (for the exact
    // run its one block, and 50 us for the command bytes before it).
    std::int64_t bound_us;
};

void PrintTo(const StopBoundCase& c, std::ostream* os) {
    *os << c.name;
}

class StopBoundOverUsb : public EngineOverUsb,
                         public ::testing::WithParamInterface<StopBoundCase> {};

// Asked to stop as the first block's answer arrives, through the USB driver
// (whose writes return once the chip has taken their bytes): DCLK goes on
// only for what was already queued, and the run ends right after.
TEST_P(StopBoundOverUsb, TheDataClockedAfterAStopIsBoundedAtEveryRate) {
    const StopBoundCase& c = GetParam();
    qv::sim::Module& module = Start({Ep4ce6Module(kDescription, c.chip, "QV01")}).module(0);
    TempFile rbf(Ep4ce6File());
    UsbRuns s(usb_, *face_, module);
    std::atomic<bool> stop{false};
    s.runs.stopSignal = &stop;
    std::int64_t askedAtNs = -1;
    std::int64_t askedAtMs = -1;
    s.on_progress = [&](std::uint64_t) {
        if (askedAtNs >= 0)
            return;
        askedAtNs = module.now_ns();
        askedAtMs = s.runs.clock.NowMs();
        stop = true;
    };
    const qv::RunResult r = s.Program(kDescription, rbf.path(), c.policy, c.dclk_hz);
    ASSERT_GE(askedAtNs, 0) << "the stop was never asked for";
    EXPECT_EQ(r.outcome, RunOutcome::Stopped) << r.text;
    const std::int64_t afterUs = (module.last_run().data_last_ns - askedAtNs) / 1000;
    EXPECT_LE(afterUs, c.bound_us) << "DCLK went on for " << afterUs << " us after the stop";
    EXPECT_LE(s.runs.clock.NowMs() - askedAtMs, c.bound_us / 1000 + 20);
    EXPECT_FALSE(module.fpga().conf_done());
    ExpectReleased(s);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, StopBoundOverUsb,
    ::testing::Values(
        StopBoundCase{"Streamed10kHz", Chip::HighSpeed, StreamPolicy::Streamed, 10000, 50000},
        StopBoundCase{"Streamed50kHz", Chip::HighSpeed, StreamPolicy::Streamed, 50000, 50000},
        StopBoundCase{"Streamed50kHzFullSpeed", Chip::FullSpeed, StreamPolicy::Streamed, 50000,
                      50000},
        StopBoundCase{"Streamed6MHz", Chip::HighSpeed, StreamPolicy::Streamed, 6000000, 98304},
        StopBoundCase{"Exact10kHz", Chip::HighSpeed, StreamPolicy::Exact, 10000, 409650},
        StopBoundCase{"Exact50kHz", Chip::HighSpeed, StreamPolicy::Exact, 50000, 81970},
        StopBoundCase{"Exact6MHz", Chip::HighSpeed, StreamPolicy::Exact, 6000000, 733}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineOverUsb, ThirtyMegahertzIsRefusedOnAFullSpeedChipBeforeThePinsAreTouched) {
    qv::sim::Module& module =
        Start({Ep4ce6Module(kDescription, Chip::FullSpeed, "QV01")}).module(0);
    TempFile rbf(Ep4ce6File());
    UsbRuns s(usb_, *face_, module);
    const qv::RunResult r = s.Program(kDescription, rbf.path(), StreamPolicy::Streamed, 30000000);
    EXPECT_EQ(r.outcome, RunOutcome::ClockNotSupported) << r.text;
    EXPECT_EQ(module.fpga().bits_received(), 0u);
    EXPECT_EQ(module.fpga().design_resets(), 0u);
    ExpectReleased(s);
}

// ---- the reset run -------------------------------------------------------

TEST_F(EngineOverUsb, ResetPulsesAConfiguredDesignOnceAndLeavesAnUnconfiguredOneAlone) {
    ModuleConfig configured = Ep4ce6Module("Rack A", Chip::FullSpeed, "R1A");
    configured.configured = true;
    ModuleConfig blank = Ep4ce6Module("Bench HS", Chip::HighSpeed, "B1");
    qv::sim::Bench& bench = Start({configured, blank});

    UsbRuns a(usb_, *face_, bench.module(0));
    const qv::RunResult r = a.Reset("Rack A");
    EXPECT_EQ(r.outcome, RunOutcome::Passed) << r.text;
    EXPECT_EQ(bench.module(0).fpga().design_resets(), 1u);
    EXPECT_TRUE(bench.module(0).fpga().conf_done());
    EXPECT_TRUE(a.errors.empty());
    EXPECT_FALSE(bench.module(0).is_open());
    EXPECT_EQ(face_->OpenConnections(), 0u);

    UsbRuns b(usb_, *face_, bench.module(1));
    const qv::RunResult n = b.Reset("Bench HS A");
    EXPECT_EQ(n.outcome, RunOutcome::NotConfigured) << n.text;
    EXPECT_EQ(bench.module(1).fpga().design_resets(), 0u);
    EXPECT_FALSE(bench.module(1).is_open());
    EXPECT_EQ(face_->OpenConnections(), 0u);
}

// ---- the look at the FPGA -------------------------------------------------

// The MPSSE commands in the bytes that reached a module: false, with why, for
// a clocking command (0x19), a pin command that does not set the idle levels
// (nCONFIG high, USER_RESET low), or a byte that starts no command the look
// sends.
::testing::AssertionResult NothingClockedOrPulsed(
    const std::vector<std::vector<std::uint8_t>>& writes) {
    for (const std::vector<std::uint8_t>& w : writes) {
        for (std::size_t i = 0; i < w.size(); ++i) {
            switch (w[i]) {
                case qv::mpsse::kSetLowPins:
                    if (i + 2 >= w.size() || w[i + 1] != qv::pins::kIdle ||
                        w[i + 2] != qv::pins::kDirections)
                        return ::testing::AssertionFailure() << "a pin command that is not idle";
                    i += 2;
                    break;
                case qv::mpsse::kReadLowPins:
                case qv::mpsse::kSendImmediate:
                case qv::mpsse::kBadCommandEcho:
                case qv::mpsse::kBadCommandProbe:
                    break;
                default:
                    return ::testing::AssertionFailure()
                           << "command 0x" << std::hex << int(w[i]) << " reached the module";
            }
        }
    }
    return ::testing::AssertionSuccess();
}

TEST_F(EngineOverUsb, TheLookAtTheFpgaReadsEachStateAndClocksNothing) {
    struct Case {
        const char* name;
        Chip chip;
        bool configured, nstatusLow;
        FpgaState state;
    };
    for (const Case& c : {Case{"configured", Chip::FullSpeed, true, false, FpgaState::Configured},
                          Case{"waiting", Chip::HighSpeed, false, false, FpgaState::Waiting},
                          Case{"nSTATUS low", Chip::FullSpeed, false, true, FpgaState::Error}}) {
        SCOPED_TRACE(c.name);
        ModuleConfig config = Ep4ce6Module(kDescription, c.chip, "QV01");
        config.configured = c.configured;
        if (c.nstatusLow)
            config.faults.nstatus_falls_after_byte = 0;
        qv::sim::Module& module = Start({config}).module(0);
        UsbRuns s(usb_, *face_, module);
        qv::FpgaStateReading reading;
        const qv::RunResult r = Bounded([&] {
            return s.runs.Run({kDescription}, [&](qv::RunContext& run) {
                reading = qv::ReadFpgaState(run);
                return reading.run;
            });
        });
        ASSERT_EQ(r.outcome, RunOutcome::Passed) << r.text;
        EXPECT_EQ(reading.state, c.state);
        EXPECT_EQ(reading.nStatus, !c.nstatusLow);
        EXPECT_EQ(reading.confDone, c.configured);
        EXPECT_FALSE(module.writes().empty());
        EXPECT_TRUE(NothingClockedOrPulsed(module.writes()));
        EXPECT_EQ(module.counters().bits_clocked, 0u);
        EXPECT_EQ(module.fpga().design_resets(), 0u);
        EXPECT_EQ(module.fpga().last_nconfig_pulse_ns(), -1);
        EXPECT_EQ(module.fpga().conf_done(), c.configured);
        EXPECT_TRUE(s.errors.empty());
        ExpectReleased(s);
    }
}

TEST_F(EngineOverUsb, ResetAfterProgrammingPulsesOnceMore) {
    qv::sim::Module& module =
        Start({Ep4ce6Module(kDescription, Chip::HighSpeed, "QV01")}).module(0);
    TempFile rbf(Ep4ce6File());
    UsbRuns s(usb_, *face_, module);
    ASSERT_EQ(s.Program(kDescription, rbf.path(), StreamPolicy::Streamed).outcome,
              RunOutcome::Passed);
    ASSERT_EQ(module.fpga().design_resets(), 1u);
    const qv::RunResult r = s.Reset(kDescription);
    EXPECT_EQ(r.outcome, RunOutcome::Passed) << r.text;
    EXPECT_EQ(module.fpga().design_resets(), 2u);
    EXPECT_TRUE(module.fpga().captured() == Ep4ce6File());  // the design is still there
    EXPECT_TRUE(s.errors.empty());
    ExpectReleased(s);
}

// ---- faults --------------------------------------------------------------

enum class Fault {
    UnplugDevice,       // the USB device goes away (the face unplugs it)
    UnplugModule,       // the module goes away behind the face
    StallOut,           // one bulk OUT transfer stalls
    FailOut,            // one bulk OUT transfer fails
    FailIn,             // one bulk IN transfer fails
    StallIn,            // the IN endpoint stalls for good
    StatusOnlyForGood,  // no answer ever reaches the host again
};

struct FaultCase {
    const char* name;
    Fault fault;
    StreamPolicy policy;
    RunOutcome outcome;
    bool listed_after;  // the module is listed again after the run
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class FaultMidRun : public EngineOverUsb, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultMidRun, EndsTheRunAndReleasesTheModule) {
    const FaultCase& c = GetParam();
    constexpr std::uint64_t kFaultAfterBytes = 100000;
    ModuleConfig m = Ep4ce6Module(kDescription, Chip::FullSpeed, "QV01");
    qv::sim::Module& module = Start({m}).module(0);
    TempFile rbf(Ep4ce6File());
    UsbRuns s(usb_, *face_, module);
    bool injected = false;
    s.on_progress = [&](std::uint64_t sent) {
        if (injected || sent < kFaultAfterBytes)
            return;
        injected = true;
        switch (c.fault) {
            case Fault::UnplugDevice:
                face_->Unplug(0);
                break;
            case Fault::UnplugModule:
                module.unplug();
                break;
            case Fault::StallOut:
                face_->FailOut(0, 1, UsbResult::Pipe);
                break;
            case Fault::FailOut:
                face_->FailOut(0, 1, UsbResult::Io);
                break;
            case Fault::FailIn:
                face_->FailIn(0, 1, UsbResult::Io);
                break;
            case Fault::StallIn:
                face_->FailIn(0, 1000000, UsbResult::Pipe);
                break;
            case Fault::StatusOnlyForGood:
                face_->StatusOnly(0, true);
                break;
        }
    };

    const auto started = std::chrono::steady_clock::now();
    const qv::RunResult r = s.Program(kDescription, rbf.path(), c.policy);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(injected);
    EXPECT_EQ(r.outcome, c.outcome) << r.text;
    EXPECT_FALSE(module.fpga().conf_done());
    if (c.outcome == RunOutcome::DriverError) {
        ASSERT_FALSE(s.errors.empty());
        EXPECT_EQ(r.text, s.errors.front());  // the first failure reported
    }
    // Within the engine's time limits, not the driver's many waits.
    EXPECT_LT(took, std::chrono::seconds(30));
    ExpectReleased(s);

    face_->StatusOnly(0, false);
    EXPECT_EQ(s.runs.Listed(),
              c.listed_after ? std::vector<std::string>{kDescription} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Table, FaultMidRun,
    ::testing::Values(FaultCase{"UnplugDeviceExact", Fault::UnplugDevice, StreamPolicy::Exact,
                                RunOutcome::DriverError, false},
                      FaultCase{"UnplugDeviceStreamed", Fault::UnplugDevice, StreamPolicy::Streamed,
                                RunOutcome::DriverError, false},
                      FaultCase{"UnplugModuleExact", Fault::UnplugModule, StreamPolicy::Exact,
                                RunOutcome::DriverError, false},
                      FaultCase{"UnplugModuleStreamed", Fault::UnplugModule, StreamPolicy::Streamed,
                                RunOutcome::DriverError, false},
                      FaultCase{"StalledWriteExact", Fault::StallOut, StreamPolicy::Exact,
                                RunOutcome::DriverError, true},
                      FaultCase{"StalledWriteStreamed", Fault::StallOut, StreamPolicy::Streamed,
                                RunOutcome::DriverError, true},
                      FaultCase{"FailedWriteStreamed", Fault::FailOut, StreamPolicy::Streamed,
                                RunOutcome::DriverError, true},
                      FaultCase{"FailedReadExact", Fault::FailIn, StreamPolicy::Exact,
                                RunOutcome::DriverError, true},
                      FaultCase{"FailedReadStreamed", Fault::FailIn, StreamPolicy::Streamed,
                                RunOutcome::DriverError, true},
                      FaultCase{"StalledReadsStreamed", Fault::StallIn, StreamPolicy::Streamed,
                                RunOutcome::DriverError, true},
                      FaultCase{"StatusOnlyForGoodExact", Fault::StatusOnlyForGood,
                                StreamPolicy::Exact, RunOutcome::EngineNotAnswering, true},
                      FaultCase{"StatusOnlyForGoodStreamed", Fault::StatusOnlyForGood,
                                StreamPolicy::Streamed, RunOutcome::EngineNotAnswering, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- two channels of one chip --------------------------------------------

TEST_F(EngineOverUsb, BothChannelsOfATwoChannelChipAreListedAndProgrammedByDescription) {
    qv::sim::Bench& bench = Start({Ep4ce6Module("Rack A", Chip::HighSpeed, "R1A"),
                                   Ep4ce6Module("Rack B", Chip::HighSpeed, "R1B")});
    UsbRuns a(usb_, *face_, bench.module(0));
    UsbRuns b(usb_, *face_, bench.module(1));

    EXPECT_EQ(a.runs.Listed(), (std::vector<std::string>{"Rack A", "Rack B"}));

    // Each channel its own file, both runs at once, one thread each.
    const Bytes file_a = Ep4ce6File(1);
    const Bytes file_b = Ep4ce6File(2);
    TempFile rbf_a(file_a);
    TempFile rbf_b(file_b);
    auto run_a = std::async(std::launch::async, [&] {
        return a.Program("Rack A", rbf_a.path(), StreamPolicy::Streamed);
    });
    auto run_b = std::async(std::launch::async,
                            [&] { return b.Program("Rack B", rbf_b.path(), StreamPolicy::Exact); });
    const qv::RunResult ra = run_a.get();
    const qv::RunResult rb = run_b.get();
    EXPECT_EQ(ra.outcome, RunOutcome::Passed) << ra.text;
    EXPECT_EQ(rb.outcome, RunOutcome::Passed) << rb.text;
    EXPECT_TRUE(a.errors.empty());
    EXPECT_TRUE(b.errors.empty());
    EXPECT_TRUE(bench.module(0).fpga().captured() == file_a);
    EXPECT_TRUE(bench.module(1).fpga().captured() == file_b);
    EXPECT_EQ(bench.module(0).fpga().design_resets(), 1u);
    EXPECT_EQ(bench.module(1).fpga().design_resets(), 1u);
    ExpectReleased(a, 0);
    ExpectReleased(b, 1);
}

TEST_F(EngineOverUsb, PullingOutATwoChannelChipEndsTheRunsOnBothChannels) {
    qv::sim::Bench& bench = Start({Ep4ce6Module("Rack A", Chip::HighSpeed, "R1A"),
                                   Ep4ce6Module("Rack B", Chip::HighSpeed, "R1B")});
    UsbRuns a(usb_, *face_, bench.module(0));
    UsbRuns b(usb_, *face_, bench.module(1));
    TempFile rbf(Ep4ce6File());

    // Both runs wait for each other a third of the way through the file; the
    // one that gets there last pulls the chip out.
    std::atomic<int> arrived{0};
    const auto meet = [&](bool* done) {
        return [&, done](std::uint64_t sent) {
            if (*done || sent < 120000)
                return;
            *done = true;
            if (++arrived == 2) {
                face_->Unplug(0);
                return;
            }
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (arrived < 2 && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
    };
    bool a_met = false, b_met = false;
    a.on_progress = meet(&a_met);
    b.on_progress = meet(&b_met);
    auto run_a = std::async(std::launch::async, [&] {
        return a.Program("Rack A", rbf.path(), StreamPolicy::Streamed);
    });
    auto run_b = std::async(std::launch::async,
                            [&] { return b.Program("Rack B", rbf.path(), StreamPolicy::Exact); });
    const qv::RunResult ra = run_a.get();
    const qv::RunResult rb = run_b.get();
    ASSERT_EQ(arrived, 2);
    EXPECT_EQ(ra.outcome, RunOutcome::DriverError) << ra.text;
    EXPECT_EQ(rb.outcome, RunOutcome::DriverError) << rb.text;
    EXPECT_FALSE(bench.module(0).fpga().conf_done());
    EXPECT_FALSE(bench.module(1).fpga().conf_done());
    ExpectReleased(a, 0);
    ExpectReleased(b, 1);
    EXPECT_TRUE(a.runs.Listed().empty());
}

}  // namespace
}  // namespace qv::usb::test
