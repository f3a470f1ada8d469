// The configuration and reset runs against the simulated module: the exact
// device-side order, the outcome of each kind of file and FPGA behaviour,
// the reset run, and a module pulled out after each call of a whole run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <cstdint>
#include <string>
#include <vector>

#include "device.h"
#include "device_list.h"
#include "runs.h"
#include "sim_fixture.h"
#include "test_files.h"

namespace qvtest {
namespace {

using qv::sim::Chip;
using qv::sim::Stuck;

::testing::AssertionResult OrderEqual(const std::vector<std::string>& expected,
                                      const std::vector<std::string>& actual) {
    if (expected == actual) return ::testing::AssertionSuccess();
    std::size_t i = 0;
    while (i < expected.size() && i < actual.size() && expected[i] == actual[i]) ++i;
    auto at = [i](const std::vector<std::string>& v) { return i < v.size() ? v[i] : "(end)"; };
    return ::testing::AssertionFailure()
           << "device order differs at step " << i << "\n  expected: " << at(expected)
           << "\n  actual:   " << at(actual) << "\nexpected:\n" << JoinLines(expected)
           << "actual:\n" << JoinLines(actual);
}

// ---- outcomes of a configuration run ----

struct OutcomeCase {
    const char* name;
    std::size_t file_bytes;
    std::uint64_t fpga_bytes;          // configuration size of the FPGA
    Stuck conf_done_stuck;
    std::int64_t nstatus_falls_after;  // -1: never
    bool result;
    const char* outcome;
    ExpectedRun order;
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class OutcomeTest : public SimFixture, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(OutcomeTest, DeviceOrderOutcomeAndRelease) {
    const OutcomeCase& c = GetParam();
    qv::sim::ModuleConfig config = SizedModule(c.fpga_bytes);
    config.faults.conf_done_stuck = c.conf_done_stuck;
    config.faults.nstatus_falls_after_byte = c.nstatus_falls_after;
    Install(config);
    const Bytes data = PatternBytes(c.file_bytes);
    TempFile file(data);

    EXPECT_EQ(qv::ProgramDevice(kDescription, file.path()), c.result);
    EXPECT_TRUE(OrderEqual(ExpectedOrder(c.order, data), DeviceOrder()));
    EXPECT_EQ(statuses, std::vector<std::string>{c.outcome});
    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_TRUE(module->errors().empty()) << module->errors().front();
    EXPECT_FALSE(module->is_open());
    EXPECT_EQ(qv::DeviceHandle, nullptr);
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

INSTANTIATE_TEST_SUITE_P(
    Files, OutcomeTest,
    ::testing::Values(
        // The file ends before CONF_DONE rises: pins are read once more after
        // the end-of-file read, then the extra clocks follow.
        OutcomeCase{"Empty", 0, kLarge, Stuck::None, -1, false, qv::kOutcomeRanOut,
                    {false, {}, false, true}},
        OutcomeCase{"ThreeBytes", 3, kLarge, Stuck::None, -1, false, qv::kOutcomeRanOut,
                    {true, {3}, true, true}},
        OutcomeCase{"OneBlock", 512, kLarge, Stuck::None, -1, false, qv::kOutcomeRanOut,
                    {true, {512}, true, true}},
        OutcomeCase{"BlockAndOne", 513, kLarge, Stuck::None, -1, false, qv::kOutcomeRanOut,
                    {true, {512, 1}, true, true}},
        OutcomeCase{"Thousand", 1000, kLarge, Stuck::None, -1, false, qv::kOutcomeRanOut,
                    {true, {512, 488}, true, true}},
        // CONF_DONE rises with the last byte of a block: the run stops there.
        OutcomeCase{"ThreeBytesConfigure", 3, 3, Stuck::None, -1, true, qv::kOutcomePassed,
                    {true, {3}, false, true}},
        OutcomeCase{"ConfDoneAfterSecondOfSeveral", 2000, 1024, Stuck::None, -1, true,
                    qv::kOutcomePassed, {true, {512, 512}, false, true}},
        // nSTATUS falls: the stream stops after that block, no extra clocks.
        OutcomeCase{"NStatusFallsInSecondBlock", 2000, kLarge, Stuck::None, 600, false,
                    qv::kOutcomeNStatus, {true, {512, 512}, false, false}},
        OutcomeCase{"NStatusFallsWithLastByte", 1000, kLarge, Stuck::None, 1000, false,
                    qv::kOutcomeNStatus, {true, {512, 488}, false, false}},
        // CONF_DONE still high after the nCONFIG pulse: no data at all.
        OutcomeCase{"ConfDoneHighAfterPulse", 1000, 1000, Stuck::High, -1, false,
                    qv::kOutcomeRanOut, {true, {}, false, true}},
        OutcomeCase{"ConfDoneNeverRises", 1000, 1000, Stuck::Low, -1, false, qv::kOutcomeRanOut,
                    {true, {512, 488}, true, true}}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) { return info.param.name; });

TEST_F(SimFixture, ProgressReportsEveryBlockOfTheFile) {
    Install(SizedModule(kLarge));
    TempFile file(PatternBytes(1300));
    EXPECT_FALSE(qv::ProgramDevice(kDescription, file.path()));
    using P = std::pair<std::uint64_t, std::uint64_t>;
    EXPECT_EQ(progress, (std::vector<P>{{512, 1300}, {1024, 1300}, {1300, 1300}}));
}

TEST_F(SimFixture, NoFileNameTouchesNothing) {
    Install(SizedModule(3));
    EXPECT_FALSE(qv::ProgramDevice(kDescription, ""));
    EXPECT_EQ(statuses, std::vector<std::string>{qv::kOutcomeNoFile});
    EXPECT_TRUE(module->trace().empty());
    EXPECT_TRUE(errors.empty());
}

TEST_F(SimFixture, UnknownModuleFailsInTheFirstQueryAndOpensNoFile) {
    Install(SizedModule(3));
    TempDir dir;  // the file does not even exist: it must not be looked at
    EXPECT_FALSE(qv::ProgramDevice("Some Other Module", dir.path() + "/x.rbf"));
    EXPECT_EQ(errors, std::vector<std::string>{"FT_GetQueueStatus - Invalid Handle..."});
    EXPECT_TRUE(statuses.empty());
    EXPECT_TRUE(module->trace().empty());
    EXPECT_EQ(qv::DeviceHandle, nullptr);
}

TEST_F(SimFixture, SilentEngineFailsSynchronisationInModelledTime) {
    qv::sim::ModuleConfig config = SizedModule(3);
    config.faults.no_answer = true;
    Install(config);
    TempFile file(PatternBytes(3));
    const std::int64_t start_ns = qv::sim::CurrentBench().now_ns();
    EXPECT_FALSE(qv::ProgramDevice(kDescription, file.path()));
    EXPECT_GE(qv::sim::CurrentBench().now_ns() - start_ns, 1000 * 1000000LL);
    EXPECT_TRUE(OrderEqual({"open", "reset", "reset", "bitmode mask=0x00 mode=0x02", "AA*", "close"},
                           DeviceOrder()));
    EXPECT_TRUE(statuses.empty());
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(qv::DeviceHandle, nullptr);
}

TEST_F(SimFixture, TwoRunsInARowOpenTheModuleAfresh) {
    Install(SizedModule(3));
    TempFile file(PatternBytes(3));
    for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(qv::DeviceHandle, nullptr);
        EXPECT_TRUE(qv::ProgramDevice(kDescription, file.path())) << "run " << run;
    }
    const auto order = DeviceOrder();
    EXPECT_EQ(std::count(order.begin(), order.end(), "open"), 2);
    EXPECT_EQ(std::count(order.begin(), order.end(), "close"), 2);
    EXPECT_TRUE(errors.empty());
}

// ---- reset run ----

TEST_F(SimFixture, ResetPulsesTheConfiguredDesignOnce) {
    Install(SizedModule(3));
    TempFile file(PatternBytes(3));
    ASSERT_TRUE(qv::ProgramDevice(kDescription, file.path()));
    const std::uint32_t resets_after_programming = module->fpga().design_resets();
    module->clear_trace();
    statuses.clear();

    EXPECT_TRUE(qv::ResetUserDesign(kDescription));
    EXPECT_EQ(module->fpga().design_resets(), resets_after_programming + 1);
    EXPECT_TRUE(OrderEqual({"open", "reset", "reset", "bitmode mask=0x00 mode=0x02", kPinReadHex,
                            "AA*", "AB", kUserResetPulseHex, "close"},
                           DeviceOrder()));
    EXPECT_FALSE(module->is_open());
    EXPECT_EQ(qv::DeviceHandle, nullptr);
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(statuses.empty());
}

TEST_F(SimFixture, ResetOfUnconfiguredFpgaReadsOnePinAndCloses) {
    Install(SizedModule(3));
    EXPECT_FALSE(qv::ResetUserDesign(kDescription));
    EXPECT_TRUE(OrderEqual({"open", "reset", "reset", "bitmode mask=0x00 mode=0x02", kPinReadHex,
                            "close"},
                           DeviceOrder()));
    EXPECT_EQ(module->fpga().design_resets(), 0u);
    EXPECT_FALSE(module->is_open());
    EXPECT_EQ(qv::DeviceHandle, nullptr);
}

TEST_F(SimFixture, ResetOfUnknownModuleTouchesNothing) {
    Install(SizedModule(3));
    EXPECT_FALSE(qv::ResetUserDesign("Some Other Module"));
    EXPECT_TRUE(module->trace().empty());
    EXPECT_TRUE(errors.empty());
}

// ---- synthetic EP4CE6 bitstream on both chips ----

class Ep4ce6Test : public SimFixture, public ::testing::WithParamInterface<Chip> {};

TEST_P(Ep4ce6Test, WholeBitstreamReachesTheFpga) {
    qv::sim::ModuleConfig config;
    config.description = kDescription;
    config.chip = GetParam();
    config.fpga = "EP4CE6";
    Install(config);
    const std::uint64_t size = qv::sim::CatalogueBytes("EP4CE6");
    ASSERT_GT(size, 0u);
    const Bytes data = qv::sim::SyntheticBitstream(size);
    TempFile file(data);

    EXPECT_TRUE(qv::ProgramDevice(kDescription, file.path()));
    EXPECT_EQ(statuses, std::vector<std::string>{qv::kOutcomePassed});
    EXPECT_TRUE(module->fpga().conf_done());
    EXPECT_TRUE(module->fpga().captured() == data) << "captured " << module->fpga().captured().size()
                                                   << " of " << data.size() << " bytes";
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::make_pair(size, size));
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(module->errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Chips, Ep4ce6Test, ::testing::Values(Chip::FullSpeed, Chip::HighSpeed),
                         [](const ::testing::TestParamInfo<Chip>& info) {
                             return info.param == Chip::FullSpeed ? "FullSpeed" : "HighSpeed";
                         });

// ---- a module pulled out after each call of a whole run ----

// A run that configures the FPGA when left alone: two blocks, pin reads,
// extra clocks, the USER_RESET pulse and the close. The high-speed chip's
// short reply latency keeps the polling loops, and so the sweep, short.
constexpr std::size_t kSweepFileBytes = 1000;
// Reports after the module is pulled out, at worst (pulled out just after the
// synchronisation): the clock and pins write, the reset, the baud rate, the
// nCONFIG write, the pin read's queue query (the read gives up there), the
// USER_RESET write and the close. A wait without a bound would report
// without end.
constexpr std::size_t kMaxReportsAfterUnplug = 7;

TEST_F(SimFixture, UnplugAfterEachCallOfARun) {
    const Bytes data = PatternBytes(kSweepFileBytes);
    TempFile file(data);
    // A healthy run first, to list the calls it makes on the module.
    Install(SizedModule(kSweepFileBytes, Chip::HighSpeed));
    ASSERT_TRUE(qv::ProgramDevice(kDescription, file.path()));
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
        for (std::uint64_t i = k > kContext ? k - kContext : 0; i <= k; ++i) stretch += keys[i] + " | ";
        places[stretch].push_back(k);
    }
    std::set<std::uint64_t> positions;
    for (const auto& [stretch, at] : places) {
        positions.insert(at.front());
        if (at.size() > 1) positions.insert(at[1]);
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
        const bool result = qv::ProgramDevice(kDescription, file.path());
        SCOPED_TRACE("unplugged after call " + std::to_string(after) + " of " +
                     std::to_string(calls));
        // True only when CONF_DONE was really seen high before the unplug.
        if (result) {
            EXPECT_TRUE(module->fpga().conf_done());
        }
        if (after >= calls) {
            EXPECT_TRUE(result);
        }
        EXPECT_FALSE(module->is_open());
        EXPECT_FALSE(qv::DeviceIsOpen);
        EXPECT_EQ(qv::DeviceHandle, nullptr);
        EXPECT_EQ(OpenDescriptorCount(), descriptors);
        EXPECT_LE(statuses.size(), 1u);
        EXPECT_LE(errors.size(), kMaxReportsAfterUnplug);
        if (errors.size() > kMaxReportsAfterUnplug) {
            for (const std::string& e : errors) ADD_FAILURE() << e;
        }
        if (errors.size() > most_reports) {
            most_reports = errors.size();
            worst_after = after;
        }
        if (HasFailure()) break;
    }
    RecordProperty("most_reports_after_unplug", static_cast<int>(most_reports));
    std::printf("unplug sweep: %zu positions of %llu calls, at most %zu reports (first after call %llu)\n",
                positions.size(), static_cast<unsigned long long>(calls), most_reports,
                static_cast<unsigned long long>(worst_after));
}

}  // namespace
}  // namespace qvtest
