// Both configuration runs (exact and streamed) against a scripted module whose
// engine answers at once: failures of the configuration file, progress, the
// outcome when CONF_DONE and nSTATUS disagree, and a module that stops
// answering pin reads. The wire order and the outcome table against a
// modelled FPGA are in run_sim_test.cpp.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "device.h"
#include "device_list.h"
#include "mpsse.h"
#include "reporter.h"
#include "runs.h"
#include "scripted_driver.h"
#include "test_files.h"

namespace qvtest {
namespace {

using qv::RunOutcome;
using qv::StreamPolicy;

const Bytes kExtraClocks = {0x19, 0x01, 0x00, 0x06, 0x06};
const Bytes kUserResetPulse = {0x80, 0x06, 0x87, 0x80, 0x86, 0x87, 0x80, 0x06, 0x87};
const Bytes kPinRead = {0x81, 0x87};
const std::string kName = "Scripted Module";

std::string PolicyName(StreamPolicy p) { return p == StreamPolicy::Exact ? "Exact" : "Streamed"; }

class ScriptedRun : public ::testing::Test {
protected:
    void SetUp() override {
        InstallScripted();
        AttachClock(session);
        session.reporter = [this](const std::string& msg) { errors.push_back(msg); };
        session.status = [this](const std::string& text) { statuses.push_back(text); };
        session.progress = [this](std::uint64_t sent, std::uint64_t total) {
            progress.emplace_back(sent, total);
        };
        m().on_write = [this](ScriptedModule& mod, const Bytes& b) { Answer(mod, b); };
        descriptors_before = OpenDescriptorCount();
    }
    static ScriptedModule& m() { return Scripted(); }

    qv::RunResult Program(const std::string& path) {
        qv::RunOptions options;
        options.policy = policy;
        return qv::ProgramDevice(session, kName, path, options);
    }

    // A tiny FPGA: CONF_DONE rises once conf_after data bytes have arrived;
    // the engine answers pin_answers_left more pin reads (-1: all of them).
    void Answer(ScriptedModule& mod, const Bytes& write) {
        ForEachCommand(write, [&](std::uint8_t op, const Bytes& args) {
            if (op == 0x19) {
                if (args != Bytes{0x01, 0x00, 0x06, 0x06}) data_bytes += args.size() - 2;
            } else if (op == 0xAA || op == 0xAB) {
                mod.rx.push_back(0xFA);
                mod.rx.push_back(op);
            } else if (op == 0x81 && pin_answers_left != 0) {
                if (pin_answers_left > 0) --pin_answers_left;
                mod.rx.push_back(pin_level ? pin_level(data_bytes)
                                           : data_bytes >= conf_after ? 0x18 : 0x08);
            }
        });
    }
    int CountWrites(const Bytes& w) const {
        int n = 0;
        for (const Bytes& b : m().writes) n += b == w;
        return n;
    }
    int DataWrites() const {
        int n = 0;
        for (const Bytes& b : m().writes) n += b[0] == 0x19 && b != kExtraClocks;
        return n;
    }
    // Everything a run holds is given back: module closed and unmarked, the
    // handle restored, no file descriptor left open.
    void ExpectReleased() const {
        EXPECT_FALSE(m().open);
        EXPECT_FALSE(session.DeviceIsOpen);
        EXPECT_EQ(session.DeviceHandle, nullptr);
        EXPECT_EQ(OpenDescriptorCount(), descriptors_before);
    }

    StreamPolicy policy = StreamPolicy::Exact;
    qv::Session session{ScriptedDriver()};
    std::uint64_t conf_after = std::numeric_limits<std::uint64_t>::max();
    int pin_answers_left = -1;
    std::function<std::uint8_t(std::uint64_t data_bytes)> pin_level;  // replaces conf_after
    std::uint64_t data_bytes = 0;
    int descriptors_before = -1;
    std::vector<std::string> errors;
    std::vector<std::string> statuses;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
};

// Each case runs with both policies.
class RunScriptedTest : public ScriptedRun, public ::testing::WithParamInterface<StreamPolicy> {
protected:
    void SetUp() override {
        ScriptedRun::SetUp();
        policy = GetParam();
    }
};

TEST_P(RunScriptedTest, MissingFileIsReportedAndEverythingReleased) {
    TempDir dir;
    const std::string path = dir.path() + "/missing.rbf";
    const qv::RunResult r = Program(path);
    EXPECT_EQ(r.outcome, RunOutcome::FileError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(r.text, errors[0]);
    EXPECT_NE(errors[0].find(path), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(std::strerror(ENOENT)), std::string::npos) << errors[0];
    EXPECT_TRUE(statuses.empty());
    EXPECT_EQ(CountWrites(kUserResetPulse), 0);
    EXPECT_EQ(m().calls.back(), "FT_Close");
    ExpectReleased();
}

#if !defined(_WIN32)
// Anything but a regular file is refused when the run opens it, without
// waiting for it and before any data is sent: a FIFO that nobody writes to
// must not hang the run, nor one fed once lose its data to a check.
struct FileKindCase {
    const char* name;
    std::function<std::string(const std::string& dir)> make;  // returns the path
    const char* reason;  // in the message
};

class FileKindTest : public ScriptedRun, public ::testing::WithParamInterface<FileKindCase> {};

TEST_P(FileKindTest, IsRefusedWithItsReasonAndEverythingReleased) {
    const FileKindCase& c = GetParam();
    TempDir dir;
    const std::string path = c.make(dir.path());
    const qv::RunResult r = Program(path);
    EXPECT_EQ(r.outcome, RunOutcome::FileError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(r.text, errors[0]);
    EXPECT_NE(errors[0].find(path), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(c.reason), std::string::npos) << errors[0];
    EXPECT_TRUE(statuses.empty());
    EXPECT_EQ(DataWrites(), 0);
    EXPECT_EQ(CountWrites(kUserResetPulse), 0);
    EXPECT_EQ(CountWrites(kExtraClocks), 0);
    ExpectReleased();
}

std::string MakeFifo(const std::string& dir) {
    const std::string path = dir + "/design.rbf";
    if (mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo: " << std::strerror(errno);
    return path;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FileKindTest,
    ::testing::Values(
        FileKindCase{"Folder", [](const std::string& dir) { return dir; }, "a folder"},
        FileKindCase{"FifoWithoutWriter", MakeFifo, "a FIFO"},
        FileKindCase{"CharacterDevice", [](const std::string&) { return std::string("/dev/zero"); },
                     "a character device"},
        FileKindCase{"Missing", [](const std::string& dir) { return dir + "/missing.rbf"; },
                     std::strerror(ENOENT)}),
    [](const ::testing::TestParamInfo<FileKindCase>& info) { return std::string(info.param.name); });

TEST_F(ScriptedRun, FifoFedByAWriterIsRefusedAndKeepsItsData) {
    TempDir dir;
    const std::string path = MakeFifo(dir.path());
    // Held open for reading and writing, the FIFO holds data a writer put in
    // (and opening it this way does not wait for anybody).
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const Bytes data = PatternBytes(1000);
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));

    const qv::RunResult r = Program(path);
    EXPECT_EQ(r.outcome, RunOutcome::FileError);
    EXPECT_NE(r.text.find("a FIFO"), std::string::npos) << r.text;
    EXPECT_EQ(DataWrites(), 0);
    // Nothing of the writer's data was taken.
    Bytes left(2000);
    EXPECT_EQ(::read(fd, left.data(), left.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
    ExpectReleased();
}

TEST_P(RunScriptedTest, FileRewrittenWhileItIsSentFailsTheRun) {
    // A build tool writes the file anew in place while it goes out: the run
    // must not report a mix of two versions as passed.
    TempFile file(PatternBytes(30000));
    conf_after = 30000;
    bool rewritten = false;
    m().on_write = [&](ScriptedModule& mod, const Bytes& b) {
        Answer(mod, b);
        if (!rewritten && b[0] == 0x19 && b != kExtraClocks) {
            rewritten = true;
            std::ofstream out(file.path(), std::ios::binary | std::ios::trunc);
            const Bytes other(30000, 0x5A);
            out.write(reinterpret_cast<const char*>(other.data()),
                      static_cast<std::streamsize>(other.size()));
            out.close();
            // Make sure the time stamp moves, whatever its granularity.
            timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 5, 0}};
            ::utimensat(AT_FDCWD, file.path().c_str(), times, 0);
        }
    };
    const qv::RunResult r = Program(file.path());
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(r.outcome, RunOutcome::FileError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("changed while it was being sent"), std::string::npos) << errors[0];
    EXPECT_TRUE(statuses.empty() || statuses.back() != qv::kOutcomePassed);
    ExpectReleased();
}
#endif

TEST_P(RunScriptedTest, ProgressFollowsEachBlock) {
    TempFile file(PatternBytes(1000));
    const qv::RunResult r = Program(file.path());
    EXPECT_EQ(r.outcome, RunOutcome::RanOutOfFile);
    EXPECT_EQ(r.bytesSent, 1000u);
    using P = std::pair<std::uint64_t, std::uint64_t>;
    EXPECT_EQ(progress, (std::vector<P>{{512, 1000}, {1000, 1000}}));
    EXPECT_EQ(statuses, std::vector<std::string>{qv::kOutcomeRanOut});
}

TEST_P(RunScriptedTest, ProgressStopsWhereConfDoneRises) {
    TempFile file(PatternBytes(1600));
    conf_after = 512;
    const qv::RunResult r = Program(file.path());
    EXPECT_EQ(r.outcome, RunOutcome::Passed);
    EXPECT_EQ(r.bytesSent, 512u);
    EXPECT_EQ(r.fileBytes, 1600u);
    using P = std::pair<std::uint64_t, std::uint64_t>;
    EXPECT_EQ(progress, (std::vector<P>{{512, 1600}}));
    EXPECT_EQ(statuses, std::vector<std::string>{qv::kOutcomePassed});
    EXPECT_TRUE(errors.empty());
    ExpectReleased();
}

TEST_P(RunScriptedTest, EmptyFileReportsNoProgress) {
    // An empty regular file is no error of the file: nCONFIG is not pulsed,
    // no data goes out, and the run ends as running out of file.
    TempFile file({});
    EXPECT_EQ(Program(file.path()).outcome, RunOutcome::RanOutOfFile);
    EXPECT_TRUE(progress.empty());
    EXPECT_EQ(DataWrites(), 0);
    EXPECT_EQ(statuses, std::vector<std::string>{qv::kOutcomeRanOut});
    EXPECT_TRUE(errors.empty());
}

TEST_P(RunScriptedTest, ConfDoneHighWithNStatusLowOnTheSamePassPasses) {
    // The simulated FPGA cannot show both at once; the pins here can.
    TempFile file(PatternBytes(1600));
    pin_level = [](std::uint64_t data) -> std::uint8_t { return data >= 512 ? 0x10 : 0x08; };
    const qv::RunResult r = Program(file.path());
    EXPECT_EQ(r.outcome, RunOutcome::Passed);
    EXPECT_EQ(r.bytesSent, 512u);
    if (policy == StreamPolicy::Exact) {
        EXPECT_EQ(DataWrites(), 1);
    }
    EXPECT_EQ(statuses, std::vector<std::string>{qv::kOutcomePassed});
    EXPECT_EQ(CountWrites(kExtraClocks), 1);
    ExpectReleased();
}

TEST_P(RunScriptedTest, FailingWriteMakesTheRunADriverError) {
    // Data that never reaches the module: whatever the pins then say, the
    // driver's failure is the run's outcome, not the FPGA's.
    TempFile file(PatternBytes(1000));
    m().write_status = [](const Bytes& b) {
        return b[0] == 0x19 && b != kExtraClocks ? qv::kStatusFailedToWrite : qv::kStatusOk;
    };
    const qv::RunResult r = Program(file.path());
    EXPECT_EQ(r.outcome, RunOutcome::DriverError);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0], "FT_Write - Failed to write ...");
    EXPECT_EQ(r.text, errors[0]);
    EXPECT_EQ(statuses, std::vector<std::string>{qv::kOutcomeRanOut});
    ExpectReleased();
}

// The engine stops answering pin reads after `answers` of them: the read
// that gets no answer gives up after the time limit, the stream stops, and the
// run ends as the engine not answering, not as an FPGA failure (no extra
// clocks, the USER_RESET pulse, the module closed).
struct SilenceCase {
    const char* name;
    int answers;
    int blocks;     // data blocks sent by the exact run
    int pin_reads;  // 0x81 0x87 sequences sent by the exact run
};

class PinSilenceTest : public RunScriptedTest {
protected:
    void Check(const SilenceCase& c) {
        SCOPED_TRACE(c.name);
        SetUp();
        TempFile file(PatternBytes(3000));
        pin_answers_left = c.answers;
        const std::int64_t start = m().now_ms;
        const qv::RunResult r = Program(file.path());
        EXPECT_EQ(r.outcome, RunOutcome::EngineNotAnswering);
        EXPECT_EQ(r.text, qv::kOutcomeNotAnswering);
        if (policy == StreamPolicy::Exact) {
            EXPECT_EQ(DataWrites(), c.blocks) << DescribeWrites(m().writes);
            EXPECT_EQ(CountWrites(kPinRead), c.pin_reads) << DescribeWrites(m().writes);
        }
        EXPECT_EQ(CountWrites(kExtraClocks), 0);
        EXPECT_EQ(statuses, std::vector<std::string>{qv::kOutcomeNotAnswering});
        EXPECT_TRUE(BytesEqual(kUserResetPulse, m().writes.back()));
        EXPECT_GE(m().now_ms - start, qv::kTimeoutMs);
        EXPECT_TRUE(errors.empty());  // silence is not a driver failure
        ExpectReleased();
        statuses.clear();
    }
};

TEST_P(PinSilenceTest, RunStopsAsNotAnsweringAndReleasesTheModule) {
    for (const SilenceCase& c : {SilenceCase{"AfterNConfigPulse", 0, 0, 1},
                                 SilenceCase{"ConfDoneReadOfFirstBlock", 1, 1, 2},
                                 SilenceCase{"NStatusReadOfFirstBlock", 2, 1, 3},
                                 SilenceCase{"ConfDoneReadOfSecondBlock", 3, 2, 4}})
        Check(c);
}

TEST_F(ScriptedRun, StreamedRunSleepsWhileNoAnswerIsWaiting) {
    // Answers take 20 modelled ms and a queue query takes no time at all: the
    // run gets there by sleeping, not by asking the driver over and over.
    policy = StreamPolicy::Streamed;
    TempFile file(PatternBytes(3000));
    conf_after = 3000;
    m().idle.advance_ms = 0;
    m().on_write = [this](ScriptedModule& mod, const Bytes& b) {
        Answer(mod, b);
        if (b.size() > 100) {  // the streamed write: its answers come later
            mod.answer_delay_ms = 20;
            Deliver(mod, mod.rx);
            mod.rx.clear();
            mod.answer_delay_ms = 0;
        }
    };
    EXPECT_EQ(Program(file.path()).outcome, RunOutcome::Passed);
    EXPECT_GE(m().sleeps, 20);
    EXPECT_LE(m().queries, m().sleeps + 30);  // one query per sleep, a few more around them
}

INSTANTIATE_TEST_SUITE_P(Policies, RunScriptedTest,
                         ::testing::Values(StreamPolicy::Exact, StreamPolicy::Streamed),
                         [](const ::testing::TestParamInfo<StreamPolicy>& info) {
                             return PolicyName(info.param);
                         });
INSTANTIATE_TEST_SUITE_P(Policies, PinSilenceTest,
                         ::testing::Values(StreamPolicy::Exact, StreamPolicy::Streamed),
                         [](const ::testing::TestParamInfo<StreamPolicy>& info) {
                             return PolicyName(info.param);
                         });

}  // namespace
}  // namespace qvtest
