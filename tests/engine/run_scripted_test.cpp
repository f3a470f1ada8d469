// The configuration run against a scripted module whose engine answers at
// once: failures of the configuration file, progress, and a module that stops
// answering pin reads. The exact wire order and the outcome table are shown
// against the simulated module (run_sim_test.cpp).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "device.h"
#include "device_list.h"
#include "mpsse.h"
#include "reporter.h"
#include "runs.h"
#include "scripted_driver.h"
#include "test_files.h"

namespace qvtest {
namespace {

const Bytes kExtraClocks = {0x19, 0x01, 0x00, 0x06, 0x06};
const Bytes kUserResetPulse = {0x80, 0x06, 0x87, 0x80, 0x86, 0x87, 0x80, 0x06, 0x87};
const Bytes kPinRead = {0x81, 0x87};
const std::string kName = "Scripted Module";

class RunScriptedTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallScripted();
        qv::DeviceHandle = nullptr;
        qv::SetErrorReporter([this](const std::string& msg) { errors.push_back(msg); });
        qv::SetStatusSink([this](const std::string& text) { statuses.push_back(text); });
        qv::SetProgressSink([this](std::uint64_t sent, std::uint64_t total) {
            progress.emplace_back(sent, total);
        });
        m().on_write = [this](ScriptedModule& mod, const Bytes& b) { Answer(mod, b); };
        descriptors_before = OpenDescriptorCount();
    }
    void TearDown() override {
        UninstallScripted();
        qv::SetErrorReporter({});
        qv::SetStatusSink({});
        qv::SetProgressSink({});
    }
    static ScriptedModule& m() { return Scripted(); }

    // A tiny FPGA: CONF_DONE rises once conf_after data bytes have arrived;
    // the engine answers pin_answers_left more pin reads (-1: all of them).
    void Answer(ScriptedModule& mod, const Bytes& b) {
        if (b[0] == 0x19) {
            if (b != kExtraClocks) data_bytes += b.size() - 3;
            return;
        }
        for (std::uint8_t x : b) {
            if (x == 0xAA || x == 0xAB) {
                mod.rx.push_back(0xFA);
                mod.rx.push_back(x);
            } else if (x == 0x81 && pin_answers_left != 0) {
                if (pin_answers_left > 0) --pin_answers_left;
                mod.rx.push_back(pin_level ? pin_level(data_bytes)
                                           : data_bytes >= conf_after ? 0x18 : 0x08);
            }
        }
    }
    int CountWrites(const Bytes& w) const {
        int n = 0;
        for (const Bytes& b : m().writes) n += b == w;
        return n;
    }
    int DataBlocks() const {
        int n = 0;
        for (const Bytes& b : m().writes) n += b[0] == 0x19 && b != kExtraClocks;
        return n;
    }
    // Everything a run holds is given back: module closed and unmarked, the
    // handle restored, no file descriptor left open.
    void ExpectReleased() const {
        EXPECT_FALSE(m().open);
        EXPECT_FALSE(qv::DeviceIsOpen);
        EXPECT_EQ(qv::DeviceHandle, nullptr);
        EXPECT_EQ(OpenDescriptorCount(), descriptors_before);
    }

    std::uint64_t conf_after = std::numeric_limits<std::uint64_t>::max();
    int pin_answers_left = -1;
    std::function<std::uint8_t(std::uint64_t data_bytes)> pin_level;  // replaces conf_after
    std::uint64_t data_bytes = 0;
    int descriptors_before = -1;
    std::vector<std::string> errors;
    std::vector<std::string> statuses;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
};

TEST_F(RunScriptedTest, MissingFileIsReportedAndEverythingReleased) {
    TempDir dir;
    const std::string path = dir.path() + "/missing.rbf";
    EXPECT_FALSE(qv::ProgramDevice(kName, path));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(path), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(std::strerror(ENOENT)), std::string::npos) << errors[0];
    EXPECT_TRUE(statuses.empty());
    EXPECT_EQ(CountWrites(kUserResetPulse), 0);
    EXPECT_EQ(m().calls.back(), "FT_Close");
    ExpectReleased();
}

TEST_F(RunScriptedTest, UnreadableFileIsReportedAndEverythingReleased) {
    // A directory opens for reading but cannot be read (on some file systems
    // it cannot even be sized; Windows refuses to open it at all); every such
    // failure ends the run the same way.
    TempDir dir;
    EXPECT_FALSE(qv::ProgramDevice(kName, dir.path()));
    ASSERT_EQ(errors.size(), 1u);
    const std::string& e = errors[0];
    EXPECT_NE(e.find(dir.path()), std::string::npos) << e;
    const bool read_failed = e.rfind("Cannot read", 0) == 0;
    const bool size_failed = e.rfind("Cannot find the size of", 0) == 0;
#if defined(_WIN32)
    const bool open_failed = e.rfind("Cannot open", 0) == 0;
#else
    const bool open_failed = false;
#endif
    EXPECT_TRUE(read_failed || size_failed || open_failed) << e;
    if (read_failed) {
        EXPECT_NE(e.find(std::strerror(EISDIR)), std::string::npos) << e;
    }
    EXPECT_TRUE(statuses.empty());
    EXPECT_EQ(DataBlocks(), 0);
    EXPECT_EQ(CountWrites(kUserResetPulse), 0);
    EXPECT_EQ(CountWrites(kExtraClocks), 0);
    ExpectReleased();
}

TEST_F(RunScriptedTest, ProgressFollowsEachBlock) {
    TempFile file(PatternBytes(1000));
    EXPECT_FALSE(qv::ProgramDevice(kName, file.path()));
    using P = std::pair<std::uint64_t, std::uint64_t>;
    EXPECT_EQ(progress, (std::vector<P>{{512, 1000}, {1000, 1000}}));
    EXPECT_EQ(statuses, std::vector<std::string>{qv::kOutcomeRanOut});
}

TEST_F(RunScriptedTest, ProgressStopsWhereConfDoneRises) {
    TempFile file(PatternBytes(1600));
    conf_after = 512;
    EXPECT_TRUE(qv::ProgramDevice(kName, file.path()));
    using P = std::pair<std::uint64_t, std::uint64_t>;
    EXPECT_EQ(progress, (std::vector<P>{{512, 1600}}));
    EXPECT_EQ(statuses, std::vector<std::string>{qv::kOutcomePassed});
    EXPECT_TRUE(errors.empty());
    ExpectReleased();
}

TEST_F(RunScriptedTest, EmptyFileReportsNoProgress) {
    TempFile file({});
    EXPECT_FALSE(qv::ProgramDevice(kName, file.path()));
    EXPECT_TRUE(progress.empty());
    EXPECT_EQ(statuses, std::vector<std::string>{qv::kOutcomeRanOut});
}

TEST_F(RunScriptedTest, ConfDoneHighWithNStatusLowOnTheSamePassPasses) {
    // The simulated FPGA cannot show both at once; the pins here can.
    TempFile file(PatternBytes(1600));
    pin_level = [](std::uint64_t data) -> std::uint8_t { return data >= 512 ? 0x10 : 0x08; };
    EXPECT_TRUE(qv::ProgramDevice(kName, file.path()));
    EXPECT_EQ(DataBlocks(), 1);
    EXPECT_EQ(statuses, std::vector<std::string>{qv::kOutcomePassed});
    EXPECT_EQ(CountWrites(kExtraClocks), 1);
    ExpectReleased();
}

// The engine stops answering pin reads after `answers` of them: the read
// that gets no answer gives up after the time limit, the stream stops after
// that block, and the run fails as a failed nSTATUS does (no extra clocks).
struct SilenceCase {
    const char* name;
    int answers;
    int blocks;     // data blocks sent
    int pin_reads;  // 0x81 0x87 sequences sent
};

class PinSilenceTest : public RunScriptedTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(PinSilenceTest, RunStopsAndReleasesTheModule) {
    const SilenceCase& c = GetParam();
    TempFile file(PatternBytes(3000));
    pin_answers_left = c.answers;
    const std::int64_t start = m().now_ms;
    EXPECT_FALSE(qv::ProgramDevice(kName, file.path()));
    EXPECT_EQ(DataBlocks(), c.blocks) << DescribeWrites(m().writes);
    EXPECT_EQ(CountWrites(kPinRead), c.pin_reads) << DescribeWrites(m().writes);
    EXPECT_EQ(CountWrites(kExtraClocks), 0);
    EXPECT_EQ(statuses, std::vector<std::string>{qv::kOutcomeNStatus});
    EXPECT_TRUE(BytesEqual(kUserResetPulse, m().writes.back()));
    EXPECT_GE(m().now_ms - start, qv::kTimeoutMs);
    EXPECT_TRUE(errors.empty());  // silence is not a driver failure
    ExpectReleased();
}

INSTANTIATE_TEST_SUITE_P(
    Silence, PinSilenceTest,
    ::testing::Values(SilenceCase{"AfterNConfigPulse", 0, 0, 1},
                      SilenceCase{"ConfDoneReadOfFirstBlock", 1, 1, 2},
                      SilenceCase{"NStatusReadOfFirstBlock", 2, 1, 3},
                      SilenceCase{"ConfDoneReadOfSecondBlock", 3, 2, 4}),
    [](const ::testing::TestParamInfo<SilenceCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qvtest
