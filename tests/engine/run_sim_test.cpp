// The configuration and reset runs against the simulated module: the exact
// device-side order, the outcome of each kind of file and FPGA behaviour,
// the reset run, and a module pulled out after each call of a whole run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "device.h"
#include "runs.h"
#include "sim_fixture.h"
#include "test_files.h"

namespace qvtest {
namespace {

using qv::sim::Chip;
using qv::sim::Stuck;

::testing::AssertionResult OrderEqual(const std::vector<std::string>& expected,
                                      const std::vector<std::string>& actual) {
    if (expected == actual)
        return ::testing::AssertionSuccess();
    std::size_t i = 0;
    while (i < expected.size() && i < actual.size() && expected[i] == actual[i]) ++i;
    auto at = [i](const std::vector<std::string>& v) { return i < v.size() ? v[i] : "(end)"; };
    return ::testing::AssertionFailure()
           << "device order differs at step " << i << "\n  expected: " << at(expected)
           << "\n  actual:   " << at(actual) << "\nexpected:\n"
           << JoinLines(expected) << "actual:\n"
           << JoinLines(actual);
}

// ---- outcomes of a configuration run ----

struct OutcomeCase {
    const char* name;
    std::size_t file_bytes;
    std::uint64_t fpga_bytes;  // configuration size of the FPGA
    Stuck conf_done_stuck;
    std::int64_t nstatus_falls_after;  // -1: never
    bool result;
    const char* outcome;
    ExpectedRun order;
};

void PrintTo(const OutcomeCase& c, std::ostream* os) {
    *os << c.name;
}

class OutcomeTest : public SimFixture, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(OutcomeTest, DeviceOrderOutcomeAndRelease) {
    const OutcomeCase& c = GetParam();
    qv::sim::ModuleConfig config = SizedModule(c.fpga_bytes);
    config.faults.conf_done_stuck = c.conf_done_stuck;
    config.faults.nstatus_falls_after_byte = c.nstatus_falls_after;
    Install(config);
    const Bytes data = PatternBytes(c.file_bytes);
    TempFile file(data);

    EXPECT_EQ(Program(file.path()).passed(), c.result);
    EXPECT_TRUE(OrderEqual(ExpectedOrder(c.order, data), DeviceOrder()));
    EXPECT_EQ(statuses, std::vector<std::string>{c.outcome});
    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_TRUE(module->errors().empty()) << module->errors().front();
    EXPECT_FALSE(module->is_open());
    EXPECT_FALSE(DeviceOpen());
    // What the FPGA took in is the start of the file, bit for bit.
    // The FPGA took in the blocks sent (up to the byte where nSTATUS fell),
    // and the extra clocks of a run that did not configure clock in their
    // two bytes as data.
    std::size_t sent = 0;
    for (std::size_t n : c.order.blocks) sent += n;
    Bytes expected(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(sent));
    if (c.nstatus_falls_after >= 0) {
        expected.resize(std::min<std::size_t>(expected.size(), c.nstatus_falls_after));
    } else if (c.order.extra_clocks && sent < c.fpga_bytes) {
        expected.insert(expected.end(), {0x06, 0x06});
    }
    EXPECT_TRUE(BytesEqual(expected, module->fpga().captured()));
}

constexpr std::uint64_t kLarge = 100000;  // more than any of the files

INSTANTIATE_TEST_SUITE_P(Files, OutcomeTest,
                         ::testing::Values(
                             // The file ends before CONF_DONE rises: pins are read once more after
                             // the end-of-file read, then the extra clocks follow.
                             OutcomeCase{"Empty",
                                         0,
                                         kLarge,
                                         Stuck::None,
                                         -1,
                                         false,
                                         qv::kOutcomeRanOut,
                                         {false, {}, false, true}},
                             OutcomeCase{"ThreeBytes",
                                         3,
                                         kLarge,
                                         Stuck::None,
                                         -1,
                                         false,
                                         qv::kOutcomeRanOut,
                                         {true, {3}, true, true}},
                             OutcomeCase{"OneBlock",
                                         512,
                                         kLarge,
                                         Stuck::None,
                                         -1,
                                         false,
                                         qv::kOutcomeRanOut,
                                         {true, {512}, true, true}},
                             OutcomeCase{"BlockAndOne",
                                         513,
                                         kLarge,
                                         Stuck::None,
                                         -1,
                                         false,
                                         qv::kOutcomeRanOut,
                                         {true, {512, 1}, true, true}},
                             OutcomeCase{"Thousand",
                                         1000,
                                         kLarge,
                                         Stuck::None,
                                         -1,
                                         false,
                                         qv::kOutcomeRanOut,
                                         {true, {512, 488}, true, true}},
                             // CONF_DONE rises with the last byte of a block: the run stops there.
                             OutcomeCase{"ThreeBytesConfigure",
                                         3,
                                         3,
                                         Stuck::None,
                                         -1,
                                         true,
                                         qv::kOutcomePassed,
                                         {true, {3}, false, true}},
                             OutcomeCase{"ConfDoneAfterSecondOfSeveral",
                                         2000,
                                         1024,
                                         Stuck::None,
                                         -1,
                                         true,
                                         qv::kOutcomePassed,
                                         {true, {512, 512}, false, true}},
                             // nSTATUS falls: the stream stops after that block, no extra clocks.
                             OutcomeCase{"NStatusFallsInSecondBlock",
                                         2000,
                                         kLarge,
                                         Stuck::None,
                                         600,
                                         false,
                                         qv::kOutcomeNStatus,
                                         {true, {512, 512}, false, false}},
                             OutcomeCase{"NStatusFallsWithLastByte",
                                         1000,
                                         kLarge,
                                         Stuck::None,
                                         1000,
                                         false,
                                         qv::kOutcomeNStatus,
                                         {true, {512, 488}, false, false}},
                             // CONF_DONE still high after the nCONFIG pulse: no data at all.
                             OutcomeCase{"ConfDoneHighAfterPulse",
                                         1000,
                                         1000,
                                         Stuck::High,
                                         -1,
                                         false,
                                         qv::kOutcomeRanOut,
                                         {true, {}, false, true}},
                             OutcomeCase{"ConfDoneNeverRises",
                                         1000,
                                         1000,
                                         Stuck::Low,
                                         -1,
                                         false,
                                         qv::kOutcomeRanOut,
                                         {true, {512, 488}, true, true}}),
                         [](const ::testing::TestParamInfo<OutcomeCase>& info) {
                             return info.param.name;
                         });

TEST_F(SimFixture, ProgressReportsEveryBlockOfTheFile) {
    Install(SizedModule(kLarge));
    TempFile file(PatternBytes(1300));
    EXPECT_FALSE(Program(file.path()).passed());
    using P = std::pair<std::uint64_t, std::uint64_t>;
    EXPECT_EQ(progress, (std::vector<P>{{512, 1300}, {1024, 1300}, {1300, 1300}}));
}

// With no file name the run touches the module it was given only to close
// it, and says why.
TEST_F(SimFixture, NoFileNameTouchesNothingButTheClose) {
    Install(SizedModule(3));
    qv::RunContext* r = Open();
    ASSERT_NE(r, nullptr) << openFailure->text;
    module->clear_trace();
    EXPECT_EQ(qv::ProgramDevice(*r, "").outcome, qv::RunOutcome::NoFile);
    EXPECT_EQ(statuses, std::vector<std::string>{qv::kOutcomeNoFile});
    ASSERT_EQ(module->trace().size(), 1u);
    EXPECT_EQ(module->trace()[0].call, "FT_Close");
    EXPECT_EQ(module->trace()[0].repeat, 1u);
    EXPECT_FALSE(module->is_open());
    EXPECT_FALSE(DeviceOpen());
    EXPECT_TRUE(errors.empty());
}

TEST_F(SimFixture, SilentEngineFailsSynchronisationInModelledTime) {
    qv::sim::ModuleConfig config = SizedModule(3);
    config.faults.no_answer = true;
    Install(config);
    TempFile file(PatternBytes(3));
    const std::int64_t start_ns = sim->bench().now_ns();
    const qv::RunResult r = Program(file.path());
    EXPECT_EQ(r.outcome, qv::RunOutcome::EngineNotAnswering);
    EXPECT_EQ(r.text, qv::kTextEngineSilent);
    EXPECT_GE(sim->bench().now_ns() - start_ns, 1000 * 1000000LL);
    EXPECT_TRUE(OrderEqual(
        {"open", "reset", "reset", "bitmode mask=0x00 mode=0x02", "AA*", "close"}, DeviceOrder()));
    EXPECT_TRUE(statuses.empty());
    EXPECT_TRUE(errors.empty());
    EXPECT_FALSE(DeviceOpen());
}

TEST_F(SimFixture, TwoRunsInARowOpenTheModuleAfresh) {
    Install(SizedModule(3));
    TempFile file(PatternBytes(3));
    for (int run = 0; run < 2; ++run) {
        EXPECT_FALSE(DeviceOpen());
        EXPECT_TRUE(Program(file.path()).passed()) << "run " << run;
    }
    const auto order = DeviceOrder();
    EXPECT_EQ(std::count(order.begin(), order.end(), "open"), 2);
    EXPECT_EQ(std::count(order.begin(), order.end(), "close"), 2);
    EXPECT_TRUE(errors.empty());
}

// ---- a stop request ----

// Where in a run the stop is asked for.
enum class StopAt {
    Synchronisation,  // 200 ms (modelled) into the synchronisation with a silent engine
    // As the first block's progress is reported. In the streamed run the
    // next writes are on the wire by then, the block that configures the
    // FPGA among them.
    FirstBlock,
    ConfiguringBlock,  // as the progress of the block that configures the FPGA is reported
};

struct StopCase {
    const char* name;
    qv::StreamPolicy policy;
    StopAt at;
    qv::RunOutcome outcome;
    const char* text;
    bool pulsed;      // nCONFIG was pulsed
    bool configured;  // the FPGA ends configured
    // Passed, the stop having come before an answer showed CONF_DONE high.
    bool stopBeforeConfDone = false;
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class StopTest : public SimFixture, public ::testing::WithParamInterface<StopCase> {};

// The outcome agrees with the FPGA whenever the stop comes: stopped before
// nCONFIG, the FPGA is as it was (here: configured from before); stopped
// during the data, it is not configured and gets neither extra clocks nor the
// USER_RESET pulse; a run whose answers show CONF_DONE high finishes and
// passes, also when that answer was still on its way when the stop came. The module is closed every
// time.
TEST_P(StopTest, TheOutcomeAgreesWithTheFpga) {
    const StopCase& c = GetParam();
    // The FPGA takes two streamed writes; the file is longer than three.
    const std::size_t kFpgaBytes = 2 * qv::StreamShapeFor(qv::kDefaultDclkHz).writeBytes;
    const std::size_t kFileBytes = 2 * kFpgaBytes;
    qv::sim::ModuleConfig config = SizedModule(kFpgaBytes);
    if (c.at == StopAt::Synchronisation) {
        config.faults.no_answer = true;
        config.configured = true;
    }
    Install(config);
    TempFile file(PatternBytes(kFileBytes));
    const std::int64_t start = clock.NowMs();
    qv::RunContext* run = Open();
    ASSERT_NE(run, nullptr) << openFailure->text;
    std::int64_t askedAt = -1;
    auto ask = [&] {
        if (askedAt < 0)
            askedAt = run->clock.NowMs();
        run->stopRequested = true;
    };
    const std::function<std::int64_t()> now = clock.now;
    run->clock.now = [&, now] {
        const std::int64_t t = now();
        if (c.at == StopAt::Synchronisation && t - start >= 200 && askedAt < 0) {
            askedAt = t;
            run->stopRequested = true;
        }
        return t;
    };
    run->progress = [&](std::uint64_t sent, std::uint64_t total) {
        progress.emplace_back(sent, total);
        (void)total;
        if (c.at == StopAt::FirstBlock || (c.at == StopAt::ConfiguringBlock && sent >= kFpgaBytes))
            ask();
    };

    qv::RunOptions options;
    options.policy = c.policy;
    const qv::RunResult r = qv::ProgramDevice(*run, file.path(), options);
    ASSERT_GE(askedAt, 0) << "the stop was never asked for";
    EXPECT_EQ(r.outcome, c.outcome) << r.text;
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.nConfigPulsed, c.pulsed);
    EXPECT_EQ(module->fpga().conf_done(), c.configured);
    EXPECT_EQ(r.stopBeforeConfDone, c.stopBeforeConfDone);
    const bool finished = c.outcome == qv::RunOutcome::Passed;
    EXPECT_EQ(module->fpga().clocks_after_conf_done() > 0, finished);
    const std::vector<std::string> order = DeviceOrder();
    EXPECT_EQ(std::count(order.begin(), order.end(), kUserResetPulseHex), finished ? 1 : 0);
    EXPECT_EQ(statuses,
              finished ? std::vector<std::string>{qv::kOutcomePassed} : std::vector<std::string>{});
    // Within 100 ms of the request, even where the engine never answers.
    EXPECT_LT(clock.NowMs() - askedAt, 100);
    EXPECT_FALSE(module->is_open());
    EXPECT_FALSE(DeviceOpen());
    EXPECT_TRUE(errors.empty()) << JoinLines(errors);
}

INSTANTIATE_TEST_SUITE_P(
    Phases, StopTest,
    ::testing::Values(
        StopCase{"Synchronisation", qv::StreamPolicy::Streamed, StopAt::Synchronisation,
                 qv::RunOutcome::Stopped, qv::kTextStoppedUntouched, false, true},
        StopCase{"ExactSynchronisation", qv::StreamPolicy::Exact, StopAt::Synchronisation,
                 qv::RunOutcome::Stopped, qv::kTextStoppedUntouched, false, true},
        StopCase{"ExactFirstBlock", qv::StreamPolicy::Exact, StopAt::FirstBlock,
                 qv::RunOutcome::Stopped, qv::kTextStopped, true, false},
        // Asked for after the configuring block went out, before its answer.
        StopCase{"ExactConfiguringBlock", qv::StreamPolicy::Exact, StopAt::ConfiguringBlock,
                 qv::RunOutcome::Passed, qv::kOutcomePassed, true, true, true},
        StopCase{"StreamedFirstBlock", qv::StreamPolicy::Streamed, StopAt::FirstBlock,
                 qv::RunOutcome::Passed, qv::kOutcomePassed, true, true, true},
        // Asked for as the answer that shows CONF_DONE high is taken.
        StopCase{"StreamedConfiguringBlock", qv::StreamPolicy::Streamed, StopAt::ConfiguringBlock,
                 qv::RunOutcome::Passed, qv::kOutcomePassed, true, true, false}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// The streamed run asked to stop after its first write's first answer: it
// sends nothing more, and the FPGA, short of most of its file, is not
// configured.
TEST_F(SimFixture, AStreamedRunStoppedDuringTheDataSendsNothingMore) {
    const qv::StreamShape shape = qv::StreamShapeFor(qv::kDefaultDclkHz);
    const std::size_t kBytes = 5 * shape.writeBytes;
    Install(SizedModule(kBytes));
    TempFile file(PatternBytes(kBytes));
    qv::RunContext* run = Open();
    ASSERT_NE(run, nullptr) << openFailure->text;
    run->progress = [run](std::uint64_t, std::uint64_t) { run->stopRequested = true; };
    qv::RunOptions options;
    options.policy = qv::StreamPolicy::Streamed;
    const qv::RunResult r = qv::ProgramDevice(*run, file.path(), options);
    EXPECT_EQ(r.outcome, qv::RunOutcome::Stopped);
    EXPECT_TRUE(r.nConfigPulsed);
    EXPECT_FALSE(module->fpga().conf_done());
    // The writes in flight when it was asked, and no more.
    EXPECT_LE(module->fpga().bits_received(), 8 * shape.bytesAhead());
    EXPECT_EQ(module->fpga().design_resets(), 0u);
    EXPECT_FALSE(module->is_open());
}

// ---- how much a stop still lets out ----

struct StopBoundCase {
    const char* name;
    qv::StreamPolicy policy;
    std::uint32_t dclk_hz;
    // The most DCLK time, in microseconds, the engine may clock after the
    // stop request: the writes already on their way.
    std::int64_t bound_us;
};

void PrintTo(const StopBoundCase& c, std::ostream* os) {
    *os << c.name;
}

class StopBoundTest : public SimFixture, public ::testing::WithParamInterface<StopBoundCase> {};

// Asked to stop as the first block's answer arrives, with most of the file
// still to come: the data clocked out after the request is what was already
// queued, a short time of DCLK at any rate (the streamed run's writes are
// shaped by the rate; the exact run has one block out at most), and the run
// ends within that time and a little more.
TEST_P(StopBoundTest, TheDataClockedAfterAStopIsBoundedAtEveryRate) {
    const StopBoundCase& c = GetParam();
    constexpr std::size_t kBytes = 300000;  // far more than any rate queues
    Install(SizedModule(kBytes, Chip::HighSpeed));
    TempFile file(PatternBytes(kBytes));
    qv::RunContext* run = Open();
    ASSERT_NE(run, nullptr) << openFailure->text;
    std::int64_t askedAtMs = -1;
    std::int64_t askedAtNs = -1;
    run->progress = [&](std::uint64_t, std::uint64_t) {
        if (askedAtMs >= 0)
            return;
        askedAtMs = clock.NowMs();
        askedAtNs = module->now_ns();
        run->stopRequested = true;
    };
    qv::RunOptions options;
    options.policy = c.policy;
    options.dclkHz = c.dclk_hz;
    const qv::RunResult r = qv::ProgramDevice(*run, file.path(), options);
    ASSERT_GE(askedAtMs, 0) << "the stop was never asked for";
    EXPECT_EQ(r.outcome, qv::RunOutcome::Stopped) << r.text;
    EXPECT_EQ(r.dclkHz, c.dclk_hz);
    // The engine works ahead of its host: its last data bit went out this
    // long after the request.
    const std::int64_t afterUs = (module->last_run().data_last_ns - askedAtNs) / 1000;
    EXPECT_LE(afterUs, c.bound_us) << "DCLK went on for " << afterUs << " us after the stop";
    // Ended once that was clocked out: a few milliseconds of polling more.
    EXPECT_LE(clock.NowMs() - askedAtMs, c.bound_us / 1000 + 20);
    EXPECT_FALSE(module->fpga().conf_done());
    EXPECT_FALSE(module->is_open());
}

INSTANTIATE_TEST_SUITE_P(
    Rates, StopBoundTest,
    ::testing::Values(
        // kStreamAheadMs of DCLK below 6 MHz.
        StopBoundCase{"Streamed10kHz", qv::StreamPolicy::Streamed, 10000, 50000},
        StopBoundCase{"Streamed50kHz", qv::StreamPolicy::Streamed, 50000, 50000},
        StopBoundCase{"Streamed1MHz", qv::StreamPolicy::Streamed, 1000000, 50000},
        StopBoundCase{"Streamed3MHz", qv::StreamPolicy::Streamed, 3000000, 50000},
        // The full-size writes: three of 32,256 bytes, 129 ms at 6 MHz.
        StopBoundCase{"Streamed6MHz", qv::StreamPolicy::Streamed, 6000000, 129024},
        StopBoundCase{"Streamed30MHz", qv::StreamPolicy::Streamed, 30000000, 25805},
        // One 512-byte block: 410 ms at 10 kHz, 82 ms at 50 kHz.
        StopBoundCase{"Exact10kHz", qv::StreamPolicy::Exact, 10000, 409600},
        StopBoundCase{"Exact50kHz", qv::StreamPolicy::Exact, 50000, 81920},
        StopBoundCase{"Exact6MHz", qv::StreamPolicy::Exact, 6000000, 683}),
    [](const ::testing::TestParamInfo<StopBoundCase>& info) {
        return std::string(info.param.name);
    });

// The writes a rate gets: below 6 MHz at most kStreamAheadMs of DCLK queued,
// in whole 512-byte blocks where a write holds one; from 6 MHz up writes of
// 63 blocks, so that the bulk of the file costs under one command byte
// (0x19, its length, 0x81, the marker and 0x87) per 4 KiB; the tail in
// 512-byte commands, or the write's bytes where they are fewer.
TEST(StreamShape, WritesShapedByTheRate) {
    struct Row {
        std::uint32_t hz;
        std::size_t writeBytes, tailBlockBytes;
    };
    for (const Row& row :
         {Row{10000, 20, 20}, Row{50000, 104, 104}, Row{500000, 1024, 512}, Row{3000000, 6144, 512},
          Row{5999999, 12288, 512}, Row{6000000, 32256, 512}, Row{30000000, 32256, 512}}) {
        SCOPED_TRACE(row.hz);
        const qv::StreamShape shape = qv::StreamShapeFor(row.hz);
        EXPECT_EQ(shape.writeBytes, row.writeBytes);
        EXPECT_EQ(shape.tailBlockBytes, row.tailBlockBytes);
        EXPECT_EQ(shape.writesInFlight, qv::kStreamWritesInFlight);
        if (row.hz < qv::kDefaultDclkHz) {
            EXPECT_LE(shape.bytesAhead() * 8 * 1000 / row.hz, qv::kStreamAheadMs);
        } else {
            constexpr std::size_t kCommandBytesPerWrite = 3 + 1 + 2;
            EXPECT_LT(kCommandBytesPerWrite * 4096, shape.writeBytes);
        }
    }
}

// How the run cuts a file: whole writes of one data command in the bulk, and
// the tail (the last 8 KiB from the 512-byte boundary before them) in
// 512-byte commands, a write that reaches into the tail holding the end of
// the bulk as one command and the tail's first blocks.
TEST(StreamShape, CountsOfTheCutFile) {
    struct Row {
        std::uint64_t fileBytes;
        std::uint32_t hz;
        std::uint64_t writes, dataCommands;
    };
    for (const Row& row : {
             Row{0, 6000000, 0, 0},
             Row{1, 6000000, 1, 1},
             Row{8192, 6000000, 1, 16},
             Row{8193, 6000000, 1, 17},       // all tail: 16 blocks and one byte
             Row{32256, 6000000, 1, 1 + 16},  // 23.5 KiB of bulk, the tail in the same write
             Row{32257, 6000000, 2, 1 + 17},  // the tail's last byte in a write of its own
             // Three bulk commands, the third ending where the tail begins, in
             // the third write; the tail's 8,352 bytes across the third and
             // the fourth.
             Row{100000, 6000000, 4, 3 + 17},
             // 104-byte writes: a command each, but for the one the tail's start
             // cuts in two.
             Row{10000, 50000, 97, 98},
             Row{368011, 30000000, 12, 12 + 17},
         }) {
        SCOPED_TRACE(::testing::Message() << row.fileBytes << " bytes at " << row.hz);
        const qv::StreamCounts counts = qv::StreamCountsFor(row.fileBytes, row.hz);
        EXPECT_EQ(counts.writes, row.writes);
        EXPECT_EQ(counts.dataCommands, row.dataCommands);
    }
}

TEST_F(SimFixture, AResetAskedToStopDoesNotPulse) {
    qv::sim::ModuleConfig config = SizedModule(3);
    config.configured = true;
    Install(config);
    qv::RunContext* run = Open();
    ASSERT_NE(run, nullptr) << openFailure->text;
    run->stopRequested = true;
    const qv::RunResult r = qv::ResetUserDesign(*run);
    EXPECT_EQ(r.outcome, qv::RunOutcome::Stopped);
    EXPECT_EQ(r.text, qv::kTextResetStopped);
    EXPECT_EQ(module->fpga().design_resets(), 0u);
    EXPECT_FALSE(module->is_open());
}

// ---- reset run ----

TEST_F(SimFixture, ResetPulsesTheConfiguredDesignOnce) {
    Install(SizedModule(3));
    TempFile file(PatternBytes(3));
    ASSERT_TRUE(Program(file.path()).passed());
    const std::uint32_t resets_after_programming = module->fpga().design_resets();
    module->clear_trace();
    statuses.clear();

    const qv::RunResult r = Reset();
    EXPECT_EQ(r.outcome, qv::RunOutcome::Passed);
    EXPECT_EQ(module->fpga().design_resets(), resets_after_programming + 1);
    EXPECT_TRUE(OrderEqual({"open", "reset", "bitmode mask=0x00 mode=0x02", kPinReadHex, "AA*",
                            "AB", kUserResetPulseHex, "close"},
                           DeviceOrder()));
    EXPECT_FALSE(module->is_open());
    EXPECT_FALSE(DeviceOpen());
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(statuses.empty());
}

TEST_F(SimFixture, ResetOfUnconfiguredFpgaReadsOnePinAndCloses) {
    Install(SizedModule(3));
    EXPECT_EQ(Reset().outcome, qv::RunOutcome::NotConfigured);
    EXPECT_TRUE(OrderEqual({"open", "reset", "bitmode mask=0x00 mode=0x02", kPinReadHex, "close"},
                           DeviceOrder()));
    EXPECT_EQ(module->fpga().design_resets(), 0u);
    EXPECT_FALSE(module->is_open());
    EXPECT_FALSE(DeviceOpen());
}

TEST_F(SimFixture, ResetOfAModuleThatDoesNotAnswerIsNotAnFpgaFailure) {
    qv::sim::ModuleConfig config = SizedModule(3);
    config.configured = true;
    config.faults.no_answer = true;
    Install(config);
    const qv::RunResult r = Reset();
    EXPECT_EQ(r.outcome, qv::RunOutcome::EngineNotAnswering);
    EXPECT_EQ(r.text, qv::kTextEngineSilent);
    EXPECT_EQ(module->fpga().design_resets(), 0u);
    EXPECT_FALSE(module->is_open());
    EXPECT_TRUE(errors.empty());
}

// ---- synthetic EP4CE6 bitstream on both chips ----

struct Ep4ce6Case {
    Chip chip;
    qv::StreamPolicy policy;
    std::uint32_t dclk_hz;
};

class Ep4ce6Test : public SimFixture, public ::testing::WithParamInterface<Ep4ce6Case> {};

TEST_P(Ep4ce6Test, WholeBitstreamReachesTheFpga) {
    qv::sim::ModuleConfig config;
    config.description = kDescription;
    config.chip = GetParam().chip;
    config.fpga = "EP4CE6";
    Install(config);
    const std::uint64_t size = qv::sim::CatalogueBytes("EP4CE6");
    ASSERT_GT(size, 0u);
    const Bytes data = qv::sim::SyntheticBitstream(size);
    TempFile file(data);

    const qv::RunResult r = Program(file.path(), GetParam().policy, GetParam().dclk_hz);
    EXPECT_TRUE(r.passed()) << r.text;
    EXPECT_EQ(r.dclkHz, GetParam().dclk_hz);
    EXPECT_EQ(module->clock_hz(), GetParam().dclk_hz);
    EXPECT_EQ(statuses, std::vector<std::string>{qv::kOutcomePassed});
    EXPECT_TRUE(module->fpga().conf_done());
    EXPECT_TRUE(module->fpga().captured() == data)
        << "captured " << module->fpga().captured().size() << " of " << data.size() << " bytes";
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::make_pair(size, size));
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(module->errors().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Chips, Ep4ce6Test,
    ::testing::Values(Ep4ce6Case{Chip::FullSpeed, qv::StreamPolicy::Exact, 6000000},
                      Ep4ce6Case{Chip::HighSpeed, qv::StreamPolicy::Exact, 6000000},
                      Ep4ce6Case{Chip::FullSpeed, qv::StreamPolicy::Streamed, 6000000},
                      Ep4ce6Case{Chip::HighSpeed, qv::StreamPolicy::Streamed, 6000000},
                      Ep4ce6Case{Chip::HighSpeed, qv::StreamPolicy::Streamed, 30000000},
                      Ep4ce6Case{Chip::FullSpeed, qv::StreamPolicy::Streamed, 2000000}),
    [](const ::testing::TestParamInfo<Ep4ce6Case>& info) {
        const Ep4ce6Case& c = info.param;
        return std::string(c.chip == Chip::FullSpeed ? "FullSpeed" : "HighSpeed") +
               (c.policy == qv::StreamPolicy::Exact ? "Exact" : "Streamed") +
               std::to_string(c.dclk_hz / 1000000) + "MHz";
    });

// Slow DCLK rates: a streamed write then takes seconds to clock out, and
// writes beyond what the driver holds wait for the chip (a 64 KiB file is
// more than the 32 KiB it holds). No time limit may fire because of that.
struct SlowCase {
    qv::StreamPolicy policy;
    std::uint32_t dclk_hz;
    std::size_t bytes;
};

class SlowClockTest : public SimFixture, public ::testing::WithParamInterface<SlowCase> {};

TEST_P(SlowClockTest, RunPassesAndTakesTheTimeTheClockNeeds) {
    const SlowCase& c = GetParam();
    Install(SizedModule(c.bytes));
    const Bytes data = PatternBytes(c.bytes);
    TempFile file(data);
    const std::int64_t start_ns = sim->bench().now_ns();
    const qv::RunResult r = Program(file.path(), c.policy, c.dclk_hz);
    EXPECT_TRUE(r.passed()) << r.text;
    EXPECT_EQ(r.dclkHz, c.dclk_hz);
    EXPECT_EQ(statuses, std::vector<std::string>{qv::kOutcomePassed});
    EXPECT_TRUE(module->fpga().captured() == data);
    EXPECT_TRUE(errors.empty());
    const double clocking_s = c.bytes * 8.0 / c.dclk_hz;
    EXPECT_GE((sim->bench().now_ns() - start_ns) / 1e9, clocking_s);
}

INSTANTIATE_TEST_SUITE_P(Rates, SlowClockTest,
                         ::testing::Values(SlowCase{qv::StreamPolicy::Streamed, 50000, 65536},
                                           SlowCase{qv::StreamPolicy::Streamed, 100000, 65536},
                                           SlowCase{qv::StreamPolicy::Streamed, 120000, 65536},
                                           SlowCase{qv::StreamPolicy::Exact, 50000, 4096},
                                           SlowCase{qv::StreamPolicy::Exact, 120000, 4096}),
                         [](const ::testing::TestParamInfo<SlowCase>& info) {
                             return std::string(info.param.policy == qv::StreamPolicy::Exact
                                                    ? "Exact"
                                                    : "Streamed") +
                                    std::to_string(info.param.dclk_hz / 1000) + "kHz";
                         });

TEST_F(SimFixture, FullSpeedChipRefusesAFastClockBeforeTheFpgaIsTouched) {
    Install(SizedModule(3000));
    TempFile file(PatternBytes(3000));
    const qv::RunResult r = Program(file.path(), qv::StreamPolicy::Streamed, 10000000);
    EXPECT_EQ(r.outcome, qv::RunOutcome::ClockNotSupported);
    EXPECT_NE(r.text.find("full-speed"), std::string::npos) << r.text;
    EXPECT_TRUE(statuses.empty());
    EXPECT_TRUE(errors.empty());
    // The chip was synchronised with and asked about 0x8A; the FPGA's lines
    // were never driven and the module is closed again.
    EXPECT_TRUE(OrderEqual(
        {"open", "reset", "bitmode mask=0x00 mode=0x02", "AA 87*", "AB 87", "8A AB 87", "close"},
        DeviceOrder()));
    EXPECT_EQ(module->fpga().bits_received(), 0u);
    EXPECT_FALSE(module->is_open());
}

// ---- a module pulled out after each call of a whole run ----

// A run that configures the FPGA when left alone: two blocks, pin reads,
// extra clocks, the USER_RESET pulse and the close. The high-speed chip's
// short reply latency keeps the polling loops, and so the sweep, short.
constexpr std::size_t kSweepFileBytes = 1000;
// Reports after the module is pulled out: a few calls fail before the run
// learns of it (the resets, or the reset and baud rate before the nCONFIG
// write), then the first failed write or queue query ends the run and only
// the close follows. A wait without a bound, or a run that went on writing,
// would report without end.
constexpr std::size_t kMaxReportsAfterUnplug = 7;

class UnplugSweep : public SimFixture, public ::testing::WithParamInterface<qv::StreamPolicy> {};

TEST_P(UnplugSweep, UnplugAfterEachCallOfARun) {
    const Bytes data = PatternBytes(kSweepFileBytes);
    TempFile file(data);
    // A healthy run first, to list the calls it makes on the module.
    Install(SizedModule(kSweepFileBytes, Chip::HighSpeed));
    ASSERT_TRUE(Program(file.path(), GetParam()).passed());
    std::uint64_t calls = 0;
    for (const auto& [name, n] : module->counters().calls) calls += n;
    // Where to pull the module out. Call k (from 0) is the first to fail when
    // the module goes after k calls; what follows depends on that call and
    // the ones just before it. The polling loops repeat the same stretch of
    // calls thousands of times, so each stretch (call k and the kContext
    // calls before it) is taken at its first two places and its last.
    constexpr std::uint64_t kContext = 4;
    std::vector<std::string> keys;
    for (const qv::sim::TraceEvent& e : module->trace()) {
        const std::string key = e.call + " " + e.detail + " " + Hex(e.bytes);
        keys.insert(keys.end(), e.repeat, key);
    }
    ASSERT_EQ(keys.size(), calls) << "every call of the run is in the trace";
    keys.push_back("(after the run)");
    std::map<std::string, std::vector<std::uint64_t>> places;
    for (std::uint64_t k = 0; k < keys.size(); ++k) {
        std::string stretch;
        for (std::uint64_t i = k > kContext ? k - kContext : 0; i <= k; ++i)
            stretch += keys[i] + " | ";
        places[stretch].push_back(k);
    }
    std::set<std::uint64_t> positions;
    for (const auto& [stretch, at] : places) {
        positions.insert(at.front());
        if (at.size() > 1)
            positions.insert(at[1]);
        positions.insert(at.back());
    }
    // QUORVANE_FULL_UNPLUG_SWEEP=1 takes every position (slow under the sanitizers).
    if (const char* full = std::getenv("QUORVANE_FULL_UNPLUG_SWEEP"); full && *full == '1') {
        for (std::uint64_t k = 0; k <= calls; ++k) positions.insert(k);
    }

    const int descriptors = OpenDescriptorCount();
    std::size_t most_reports = 0;
    std::uint64_t worst_after = 0;
    for (std::uint64_t after : positions) {
        qv::sim::ModuleConfig config = SizedModule(kSweepFileBytes, Chip::HighSpeed);
        config.faults.unplug_after_calls = static_cast<std::int64_t>(after);
        Install(config);
        const qv::RunResult r = Program(file.path(), GetParam());
        const bool result = r.passed();
        SCOPED_TRACE("unplugged after call " + std::to_string(after) + " of " +
                     std::to_string(calls));
        // True only when CONF_DONE was really seen high before the unplug,
        // with the whole file in the FPGA.
        if (result) {
            EXPECT_TRUE(module->fpga().conf_done());
            EXPECT_TRUE(module->fpga().captured() == data);
        }
        // Never the FPGA's failure.
        for (const std::string& status : statuses) EXPECT_NE(status, qv::kOutcomeNStatus);
        if (after >= calls) {
            EXPECT_TRUE(result);
        }
        EXPECT_FALSE(module->is_open());
        EXPECT_FALSE(DeviceOpen());
        EXPECT_EQ(OpenDescriptorCount(), descriptors);
        EXPECT_LE(statuses.size(), 1u);
        // A run that did not pass after an unplug is the driver's failure
        // (or, unplugged before anything failed, one that passed).
        if (!result) {
            EXPECT_EQ(r.outcome, qv::RunOutcome::DriverError) << r.text;
        }
        EXPECT_LE(errors.size(), kMaxReportsAfterUnplug);
        if (errors.size() > kMaxReportsAfterUnplug) {
            for (const std::string& e : errors) ADD_FAILURE() << e;
        }
        if (errors.size() > most_reports) {
            most_reports = errors.size();
            worst_after = after;
        }
        if (HasFailure())
            break;
    }
    RecordProperty("most_reports_after_unplug", static_cast<int>(most_reports));
    std::printf(
        "%s unplug sweep: %zu positions of %llu calls, at most %zu reports (first after call "
        "%llu)\n",
        GetParam() == qv::StreamPolicy::Exact ? "exact" : "streamed", positions.size(),
        static_cast<unsigned long long>(calls), most_reports,
        static_cast<unsigned long long>(worst_after));
}

INSTANTIATE_TEST_SUITE_P(Runs, UnplugSweep,
                         ::testing::Values(qv::StreamPolicy::Exact, qv::StreamPolicy::Streamed),
                         [](const ::testing::TestParamInfo<qv::StreamPolicy>& info) {
                             return info.param == qv::StreamPolicy::Exact ? "Exact" : "Streamed";
                         });

// ---- both runs over the same cases ----

// What a run did, as far as the person and the FPGA can tell.
struct RunRecord {
    qv::RunResult result;
    std::vector<std::string> statuses;
    std::vector<std::string> errors;
    Bytes captured;
    bool released = false;
};

struct BothCase {
    const char* name;
    std::size_t file_bytes;
    std::uint64_t fpga_bytes;
    qv::sim::Faults faults;
    qv::RunOutcome outcome;
    // The streamed run's bytesSent where the FPGA signals in the bulk of the
    // file: the end of the data command it came in (0: as the exact run's).
    std::uint64_t streamed_sent = 0;
};

void PrintTo(const BothCase& c, std::ostream* os) {
    *os << c.name;
}

class BothRunsTest : public SimFixture, public ::testing::WithParamInterface<BothCase> {
  protected:
    RunRecord Record(qv::StreamPolicy policy, const std::string& path) {
        qv::sim::ModuleConfig config = SizedModule(GetParam().fpga_bytes, Chip::HighSpeed);
        config.faults = GetParam().faults;
        Install(config);
        RunRecord r;
        r.result = Program(path, policy);
        r.statuses = statuses;
        r.errors = errors;
        r.captured = module->fpga().captured();
        r.released = !module->is_open() && !DeviceOpen();
        return r;
    }
};

qv::sim::Faults NStatusAfter(std::int64_t byte) {
    qv::sim::Faults f;
    f.nstatus_falls_after_byte = byte;
    return f;
}

qv::sim::Faults ConfDone(Stuck stuck) {
    qv::sim::Faults f;
    f.conf_done_stuck = stuck;
    return f;
}

qv::sim::Faults Silent() {
    qv::sim::Faults f;
    f.no_answer = true;
    return f;
}

qv::sim::Faults LateReplies() {
    qv::sim::Faults f;
    f.reply_latency_us = 3000;
    return f;
}

qv::sim::Faults SplitReplies() {
    qv::sim::Faults f;
    f.split_replies = 1;
    return f;
}

qv::sim::Faults FailingWrites() {
    qv::sim::Faults f;
    f.write_fails_with_status = qv::kStatusFailedToWrite;
    return f;
}

TEST_P(BothRunsTest, SameResultTextsReportsAndCapturedBytes) {
    const BothCase& c = GetParam();
    const Bytes data = PatternBytes(c.file_bytes);
    TempFile file(data);
    const RunRecord exact = Record(qv::StreamPolicy::Exact, file.path());
    const RunRecord streamed = Record(qv::StreamPolicy::Streamed, file.path());

    EXPECT_EQ(exact.result.outcome, c.outcome) << exact.result.text;
    EXPECT_EQ(streamed.result.outcome, exact.result.outcome) << streamed.result.text;
    EXPECT_EQ(streamed.result.text, exact.result.text);
    EXPECT_EQ(streamed.result.bytesSent,
              c.streamed_sent ? c.streamed_sent : exact.result.bytesSent);
    EXPECT_EQ(streamed.statuses, exact.statuses);
    // Failures are compared as the command line shows them: each distinct
    // message in order (how often a refused write is retried depends on the
    // time limit, not on the run).
    auto distinct = [](std::vector<std::string> v) {
        v.erase(std::unique(v.begin(), v.end()), v.end());
        return v;
    };
    EXPECT_EQ(distinct(streamed.errors), distinct(exact.errors));
    EXPECT_TRUE(exact.released);
    EXPECT_TRUE(streamed.released);
    // The FPGA took the same bytes: data after CONF_DONE (or after nSTATUS
    // fell) is clocked in by the streamed run but not taken.
    EXPECT_TRUE(BytesEqual(exact.captured, streamed.captured));
}

constexpr std::uint64_t kPart = 3000;  // the FPGA of most cases

INSTANTIATE_TEST_SUITE_P(
    Cases, BothRunsTest,
    ::testing::Values(
        BothCase{"NStatusInFirstBlock", 3000, kLarge, NStatusAfter(100), qv::RunOutcome::NStatus},
        BothCase{"NStatusMidFile", 3000, kLarge, NStatusAfter(1500), qv::RunOutcome::NStatus},
        BothCase{"NStatusInLastBlock", 3000, kLarge, NStatusAfter(2900), qv::RunOutcome::NStatus},
        BothCase{"ConfDoneStuckLow", 3000, kPart, ConfDone(Stuck::Low),
                 qv::RunOutcome::RanOutOfFile},
        BothCase{"ConfDoneStuckHigh", 3000, kPart, ConfDone(Stuck::High),
                 qv::RunOutcome::RanOutOfFile},
        BothCase{"FileShorterThanThePart", 2000, kPart, {}, qv::RunOutcome::RanOutOfFile},
        // CONF_DONE rises in the bulk: the first command ends at the tail.
        BothCase{"FileLongerThanThePart", 30000, kPart, {}, qv::RunOutcome::Passed, 42 * 512},
        BothCase{"Empty", 0, kPart, {}, qv::RunOutcome::RanOutOfFile},
        BothCase{"OneByte", 1, 1, {}, qv::RunOutcome::Passed},
        BothCase{"BlockLessOne", 511, 511, {}, qv::RunOutcome::Passed},
        BothCase{"OneBlock", 512, 512, {}, qv::RunOutcome::Passed},
        BothCase{"BlockAndOne", 513, 513, {}, qv::RunOutcome::Passed},
        BothCase{"NoAnswer", 3000, kPart, Silent(), qv::RunOutcome::EngineNotAnswering},
        BothCase{"LateReplies", 3000, kPart, LateReplies(), qv::RunOutcome::Passed},
        BothCase{"SplitReplies", 3000, kPart, SplitReplies(), qv::RunOutcome::Passed},
        BothCase{"FailingWrite", 3000, kPart, FailingWrites(), qv::RunOutcome::DriverError}),
    [](const ::testing::TestParamInfo<BothCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvtest
