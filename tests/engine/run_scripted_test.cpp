// Both configuration runs (exact and streamed) against a scripted module whose
// engine answers at once: failures of the configuration file, progress, the
// outcome when CONF_DONE and nSTATUS disagree, a module that stops answering
// pin reads, writes that fail or are short, answers out of step with the
// commands, nSTATUS late after nCONFIG, and the reset run's checks. The wire
// order and the outcome table against a modelled FPGA are in run_sim_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "../support/missing_file_text.h"
#include "device.h"
#include "mpsse.h"
#include "reporter.h"
#include "runs.h"
#include "scripted_module.h"
#include "test_files.h"

namespace qvtest {
namespace {

using qv::RunOutcome;
using qv::StreamPolicy;

const Bytes kExtraClocks = {0x19, 0x01, 0x00, 0x06, 0x06};
const Bytes kUserResetPulse = {0x80, 0x06, 0x87, 0x80, 0x86, 0x87, 0x80, 0x06, 0x87};
// nCONFIG low while 16 clocks go out (at the default 6 MHz), then high.
const Bytes kNConfigPulse = {0x80, 0x06, 0x87, 0x80, 0x02, 0x87, 0x19,
                             0x01, 0x00, 0xFF, 0xFF, 0x80, 0x06, 0x87};
const Bytes kPinRead = {0x81, 0x87};

std::string PolicyName(StreamPolicy p) {
    return p == StreamPolicy::Exact ? "Exact" : "Streamed";
}

class ScriptedRun : public ::testing::Test {
  protected:
    // Also between the cases of a table: everything as at the start.
    void SetUp() override {
        device.reset();
        InstallScripted();
        conf_after = std::numeric_limits<std::uint64_t>::max();
        pin_answers_left = -1;
        pin_level = nullptr;
        pin_answer = nullptr;
        marker_echo = nullptr;
        pin_reads = 0;
        markers = 0;
        data_bytes = 0;
        errors.clear();
        statuses.clear();
        progress.clear();
        m().on_write = [this](ScriptedModule& mod, const Bytes& b) { Answer(mod, b); };
        descriptors_before = OpenDescriptorCount();
    }
    static ScriptedModule& m() { return Scripted(); }

    // Opens the module as a run's caller does, makes the run's context with
    // the modelled clock and recording sinks, and hands it to `body`.
    qv::RunResult Run(const std::function<qv::RunResult(qv::RunContext&)>& body) {
        qv::Expected<qv::Device> opened =
            OpenScripted([this](const std::string& msg) { errors.push_back(msg); });
        if (!opened) {
            ADD_FAILURE() << "the scripted module did not open: " << opened.failure().text;
            return qv::RunResult();
        }
        device.emplace(std::move(*opened));
        qv::RunContext run(*device, ScriptedClock());
        run.reporter = [this](const std::string& msg) { errors.push_back(msg); };
        run.status = [this](const std::string& text) { statuses.push_back(text); };
        run.progress = [this](std::uint64_t sent, std::uint64_t total) {
            progress.emplace_back(sent, total);
        };
        return body(run);
    }
    qv::RunResult Program(const std::string& path) {
        qv::RunOptions options;
        options.policy = policy;
        return Run([&](qv::RunContext& run) { return qv::ProgramDevice(run, path, options); });
    }
    qv::RunResult Reset() {
        return Run([](qv::RunContext& run) { return qv::ResetUserDesign(run); });
    }

    // A tiny FPGA behind an engine: CONF_DONE rises once conf_after data
    // bytes have arrived; a pin answer shows the outputs as the commands
    // left them. The engine answers pin_answers_left more pin reads (-1: all
    // of them) and then falls silent.
    void Answer(ScriptedModule& mod, const Bytes& write) {
        ForEachCommand(write, [&](std::uint8_t op, const Bytes& args) {
            FollowOutputs(mod, op, args);
            if (op == 0x19) {
                if (args != Bytes{0x01, 0x00, 0x06, 0x06})
                    data_bytes += args.size() - 2;
                return;
            }
            // Silent: no pin answers, and no marker echoes once data flows.
            if (pin_answers_left == 0 && (op == 0x81 || data_bytes > 0))
                return;
            if (op == 0xAA || (op == 0xAB && data_bytes == 0)) {
                mod.rx.insert(mod.rx.end(), {0xFA, op});
            } else if (op == 0xAB) {  // a streamed write's end marker
                const Bytes echo = marker_echo ? marker_echo(markers) : Bytes{0xFA, 0xAB};
                ++markers;
                mod.rx.insert(mod.rx.end(), echo.begin(), echo.end());
            } else if (op == 0x81) {
                if (pin_answers_left > 0)
                    --pin_answers_left;
                const std::uint8_t inputs = pin_level                  ? pin_level(data_bytes)
                                            : data_bytes >= conf_after ? 0x18
                                                                       : 0x08;
                const std::uint8_t level =
                    static_cast<std::uint8_t>(DrivenOutputs(mod) | (inputs & 0x18));
                const Bytes answer = pin_answer ? pin_answer(pin_reads, level) : Bytes{level};
                ++pin_reads;
                mod.rx.insert(mod.rx.end(), answer.begin(), answer.end());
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
    // Where the first data write is in the list of writes (-1: none).
    int FirstDataWrite() const {
        for (std::size_t i = 0; i < m().writes.size(); ++i)
            if (m().writes[i][0] == 0x19 && m().writes[i] != kExtraClocks)
                return static_cast<int>(i);
        return -1;
    }
    // Everything a run holds is given back: the module closed, the device no
    // longer open, no file descriptor left open.
    void ExpectReleased() const {
        EXPECT_FALSE(m().open);
        ASSERT_TRUE(device.has_value());
        EXPECT_FALSE(device->isOpen());
        EXPECT_EQ(device->handle(), nullptr);
        EXPECT_EQ(OpenDescriptorCount(), descriptors_before);
    }

    StreamPolicy policy = StreamPolicy::Exact;
    std::optional<qv::Device> device;  // the module of the latest run
    std::uint64_t conf_after = std::numeric_limits<std::uint64_t>::max();
    int pin_answers_left = -1;
    std::function<std::uint8_t(std::uint64_t data_bytes)> pin_level;  // replaces conf_after
    // The bytes the engine sends for pin read `index` (0: the one after the
    // nCONFIG pulse), given the proper answer; replaces that answer.
    std::function<Bytes(int index, std::uint8_t proper)> pin_answer;
    // The echo of streamed write `index`'s end marker; 0xFA 0xAB otherwise.
    std::function<Bytes(int index)> marker_echo;
    int pin_reads = 0;
    int markers = 0;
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
    EXPECT_NE(errors[0].find(MissingFileText()), std::string::npos) << errors[0];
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
    std::string reason;                                       // in the message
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
    if (mkfifo(path.c_str(), 0600) != 0)
        ADD_FAILURE() << "mkfifo: " << std::strerror(errno);
    return path;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FileKindTest,
    ::testing::Values(
        FileKindCase{"Folder", [](const std::string& dir) { return dir; }, "a folder"},
        FileKindCase{"FifoWithoutWriter", MakeFifo, "a FIFO"},
        FileKindCase{"CharacterDevice", [](const std::string&) { return std::string("/dev/zero"); },
                     "a character device"},
        FileKindCase {
            "Missing", [](const std::string& dir) { return dir + "/missing.rbf"; },
                MissingFileText()
        }
#if defined(__linux__)
        // A regular file by its mode, whose size says nothing of what it holds.
        ,
        FileKindCase{"KernelFile",
                     [](const std::string&) { return std::string("/proc/self/status"); },
                     "it is not a regular file of known size (a file of the kernel's procfs)"}
#endif
        ),
    [](const ::testing::TestParamInfo<FileKindCase>& info) {
        return std::string(info.param.name);
    });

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

// A change that puts the size and the modification time back (4 bytes
// rewritten in place, another file renamed over it, the file removed) while
// the first blocks are on the wire fails the run as a changed file: the FPGA
// would hold a mix of two versions, or a file the person no longer has.
TEST_P(RunScriptedTest, FileChangedWithItsTimesPutBackFailsTheRun) {
    for (const Tampering how : {Tampering::InPlace, Tampering::RenamedOver, Tampering::Removed}) {
        SCOPED_TRACE(TamperingName(how));
        SetUp();
        TempFile file(PatternBytes(60000));  // two streamed writes
        conf_after = 60000;
        bool tampered = false;
        m().on_write = [&](ScriptedModule& mod, const Bytes& b) {
            Answer(mod, b);
            if (!tampered && b[0] == 0x19 && b != kExtraClocks && b.size() > 16) {
                tampered = true;
                ASSERT_TRUE(Tamper(file.path(), how, 100));
            }
        };
        const qv::RunResult r = Program(file.path());
        ASSERT_TRUE(tampered);
        EXPECT_EQ(r.outcome, RunOutcome::FileError) << r.text;
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find(how == Tampering::InPlace ? "changed while it was being sent"
                                                           : "was replaced or removed"),
                  std::string::npos)
            << errors[0];
        EXPECT_LT(r.bytesSent, 60000u);
        EXPECT_TRUE(statuses.empty() || statuses.back() != qv::kOutcomePassed);
        ExpectReleased();
    }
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

// ---- writes that fail or are short ----

// Each kind of write a configuration run makes.
enum class Where {
    Sync,
    SetUp,
    NConfigPulse,
    PinRead,
    FirstData,
    SecondData,
    ExtraClocks,
    UserReset
};

struct WhereCase {
    const char* name;
    Where where;
    bool before_data;  // the run ends before the data stage: no outcome text
};

bool IsDataWrite(const Bytes& b) {
    return b[0] == 0x19 && b != kExtraClocks;
}

bool IsWrite(Where where, const Bytes& b) {
    switch (where) {
        case Where::Sync:
            return b[0] == 0xAA;
        case Where::SetUp:
            return b[0] == 0x86;
        case Where::NConfigPulse:
            return b == kNConfigPulse;
        case Where::PinRead:
            return b == kPinRead;
        case Where::FirstData:
        case Where::SecondData:
            return IsDataWrite(b);
        case Where::ExtraClocks:
            return b == kExtraClocks;
        case Where::UserReset:
            return b == kUserResetPulse;
    }
    return false;
}

// How it goes wrong: the driver says it failed and took nothing; it took
// half and says all is well; it took half and says it failed.
struct HowCase {
    const char* name;
    qv::DriverStatus status;
    bool half;
};

class WriteFailureTest : public RunScriptedTest {};

TEST_P(WriteFailureTest, EndsTheRunAtOnceAsTheModulesFailure) {
    const WhereCase wheres[] = {{"Sync", Where::Sync, true},
                                {"SetUp", Where::SetUp, true},
                                {"NConfigPulse", Where::NConfigPulse, false},
                                {"PinRead", Where::PinRead, false},
                                {"FirstData", Where::FirstData, false},
                                {"SecondData", Where::SecondData, false},
                                {"ExtraClocks", Where::ExtraClocks, false},
                                // After CONF_DONE rose: still the module's failure.
                                {"UserReset", Where::UserReset, false}};
    const HowCase hows[] = {{"Fails", qv::kStatusIoError, false},
                            {"ShortWithStatusOk", qv::kStatusOk, true},
                            {"ShortAndFails", qv::kStatusIoError, true}};
    for (const HowCase& how : hows) {
        for (const WhereCase& where : wheres) {
            SCOPED_TRACE(std::string(how.name) + " at " + where.name);
            SetUp();
            TempFile file(PatternBytes(60000));  // two streamed writes
            conf_after = 60000;
            int seen = 0;
            m().write_fault = [&](const Bytes& b) -> std::optional<ScriptedModule::WriteFault> {
                if (!IsWrite(where.where, b) ||
                    ++seen != (where.where == Where::SecondData ? 2 : 1))
                    return std::nullopt;
                return ScriptedModule::WriteFault{how.status, how.half ? b.size() / 2 : 0};
            };
            const qv::RunResult r = Program(file.path());
            EXPECT_EQ(r.outcome, RunOutcome::DriverError) << r.text;
            EXPECT_EQ(m().failed_writes, 1);
            EXPECT_EQ(m().writes_after_failure, 0) << DescribeWrites(m().writes);
            ASSERT_FALSE(errors.empty());
            EXPECT_EQ(r.text, errors[0]);
            if (how.status == qv::kStatusOk) {
                EXPECT_EQ(
                    errors[0].rfind("the module stopped taking data: FT_Write returned after ", 0),
                    0u)
                    << errors[0];
            } else {
                EXPECT_EQ(errors[0], "FT_Write - General IO Error...");
            }
            EXPECT_EQ(statuses, where.before_data
                                    ? std::vector<std::string>{}
                                    : std::vector<std::string>{qv::kOutcomeDriverError});
            ExpectReleased();
        }
    }
}

TEST_P(RunScriptedTest, ShortDataWriteFollowedByGarbageIsNeverAPass) {
    // The write of the second data block ends part-way. An engine left inside
    // its 0x19 would take what follows as data, then run the rest as
    // commands and answer 0xFF. The runs used to read the pins after such a
    // write and take 0xFF for CONF_DONE high: passed, with most of the file
    // never sent. Now nothing follows the write.
    TempFile file(PatternBytes(60000));  // two streamed writes
    conf_after = 60000;
    bool cut = false;
    int data = 0;
    m().write_fault = [&](const Bytes& b) -> std::optional<ScriptedModule::WriteFault> {
        if (!IsDataWrite(b) || ++data != 2)
            return std::nullopt;
        cut = true;
        return ScriptedModule::WriteFault{qv::kStatusIoError, b.size() / 2};
    };
    pin_answer = [&cut](int, std::uint8_t proper) { return cut ? Bytes{0xFF} : Bytes{proper}; };
    const qv::RunResult r = Program(file.path());
    ASSERT_TRUE(cut);
    EXPECT_EQ(r.outcome, RunOutcome::DriverError);
    EXPECT_EQ(statuses, std::vector<std::string>{qv::kOutcomeDriverError});
    EXPECT_EQ(m().writes_after_failure, 0);
    EXPECT_EQ(CountWrites(kExtraClocks), 0);
    ExpectReleased();
}

TEST_P(RunScriptedTest, ModuleUnpluggedDuringTheDataIsTheModulesFailure) {
    // The queue query after the first data write (the streamed run's only
    // one) fails: the module went away, its answers with it. Neither the
    // FPGA (nSTATUS) nor the file is to blame, and nothing more is written to
    // a module that is gone.
    TempFile file(PatternBytes(20000));
    conf_after = 20000;
    m().on_write = [this](ScriptedModule& mod, const Bytes& b) {
        Answer(mod, b);
        if (IsDataWrite(b)) {
            mod.unplugged = true;
            mod.rx.clear();
        }
    };
    const qv::RunResult r = Program(file.path());
    EXPECT_EQ(r.outcome, RunOutcome::DriverError);
    EXPECT_EQ(r.text, "FT_GetQueueStatus - General IO Error...");
    EXPECT_EQ(statuses, std::vector<std::string>{qv::kOutcomeDriverError});
    EXPECT_EQ(m().failed_writes, 0);  // no write was tried after the failed query
    EXPECT_EQ(DataWrites(), 1);
    ExpectReleased();
}

// ---- answers out of step with the commands ----

struct StepCase {
    const char* name;
    int read;  // the pin read answered wrongly (0: the one after the nCONFIG pulse)
    std::function<Bytes(std::uint8_t proper)> answer;
};

void PrintTo(const StepCase& c, std::ostream* os) {
    *os << c.name;
}

class OutOfStepTest : public ScriptedRun,
                      public ::testing::WithParamInterface<std::tuple<StreamPolicy, StepCase>> {
  protected:
    void SetUp() override {
        ScriptedRun::SetUp();
        policy = std::get<0>(GetParam());
    }
};

TEST_P(OutOfStepTest, EndsTheRunAsALostStepAndNeverAsAPass) {
    const StepCase& c = std::get<1>(GetParam());
    TempFile file(PatternBytes(3000));
    conf_after = 1024;  // CONF_DONE rises after the second block
    pin_answer = [&c](int index, std::uint8_t proper) {
        return index == c.read ? c.answer(proper) : Bytes{proper};
    };
    const qv::RunResult r = Program(file.path());
    EXPECT_EQ(r.outcome, RunOutcome::LostStep);
    EXPECT_EQ(r.text, qv::kTextLostStep);
    EXPECT_EQ(statuses, std::vector<std::string>{qv::kOutcomeLostStep});
    EXPECT_TRUE(errors.empty());
    // Nothing more for an engine out of step: no extra clocks, no pulse.
    EXPECT_EQ(CountWrites(kExtraClocks), 0);
    EXPECT_EQ(CountWrites(kUserResetPulse), 0);
    ExpectReleased();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, OutOfStepTest,
    ::testing::Combine(
        ::testing::Values(StreamPolicy::Exact, StreamPolicy::Streamed),
        ::testing::Values(
            StepCase{"FFAfterNConfig", 0, [](std::uint8_t) { return Bytes{0xFF}; }},
            StepCase{"Data0LowAfterNConfig", 0,
                     [](std::uint8_t p) { return Bytes{static_cast<std::uint8_t>(p & ~0x02)}; }},
            StepCase{"TwoBytesAfterNConfig", 0,
                     [](std::uint8_t p) {
                         return Bytes{p, p};
                     }},
            // 0xFF and 0xFA read as CONF_DONE high and nSTATUS high.
            StepCase{"FF", 1, [](std::uint8_t) { return Bytes{0xFF}; }},
            StepCase{"FA", 1, [](std::uint8_t) { return Bytes{0xFA}; }},
            StepCase{"UserResetHigh", 1,
                     [](std::uint8_t p) { return Bytes{static_cast<std::uint8_t>(p | 0x80)}; }},
            StepCase{"NConfigLow", 1,
                     [](std::uint8_t p) { return Bytes{static_cast<std::uint8_t>(p & ~0x04)}; }},
            StepCase{"DclkHigh", 1,
                     [](std::uint8_t p) { return Bytes{static_cast<std::uint8_t>(p | 0x01)}; }},
            StepCase{"TwoBytesForOneRead", 1, [](std::uint8_t p) { return Bytes{p, p}; }})),
    [](const auto& info) {
        return PolicyName(std::get<0>(info.param)) + std::get<1>(info.param).name;
    });

TEST_F(ScriptedRun, StreamedAnswerOutOfStepAfterConfDoneIsNoPass) {
    // CONF_DONE rises with the second block; the answers still outstanding
    // are checked too, and one of them is garbage.
    policy = StreamPolicy::Streamed;
    TempFile file(PatternBytes(3000));
    conf_after = 1024;
    pin_answer = [](int index, std::uint8_t proper) {
        return index == 5 ? Bytes{0xFF} : Bytes{proper};
    };
    EXPECT_EQ(Program(file.path()).outcome, RunOutcome::LostStep);
    EXPECT_EQ(statuses, std::vector<std::string>{qv::kOutcomeLostStep});
    ExpectReleased();
}

// ---- the streamed run's end markers ----

TEST_F(ScriptedRun, StreamedWritesEndWithTheMarkerAndASendImmediate) {
    policy = StreamPolicy::Streamed;
    TempFile file(PatternBytes(90000));  // three writes
    conf_after = 90000;
    EXPECT_EQ(Program(file.path()).outcome, RunOutcome::Passed);
    std::vector<std::size_t> blocks;
    for (const Bytes& b : m().writes) {
        if (!IsDataWrite(b))
            continue;
        std::size_t reads = 0;
        ForEachCommand(b, [&reads](std::uint8_t op, const Bytes&) { reads += op == 0x81; });
        blocks.push_back(reads);
        EXPECT_TRUE(BytesEqual({0x81, 0xAB, 0x87}, Bytes(b.end() - 3, b.end())));
    }
    // One data command a write, but in the file's tail (its last 8,592
    // bytes, from the block boundary before the last 8 KiB): 512-byte ones.
    EXPECT_EQ(blocks, (std::vector<std::size_t>{1, 1, 1 + 17}));
    EXPECT_EQ(markers, 3);
}

struct MarkerCase {
    const char* name;
    int write;  // the write whose marker is echoed wrongly (of three)
    Bytes echo;
    RunOutcome outcome;
};

void PrintTo(const MarkerCase& c, std::ostream* os) {
    *os << c.name;
}

class MarkerTest : public ScriptedRun, public ::testing::WithParamInterface<MarkerCase> {};

TEST_P(MarkerTest, EchoMustFollowTheWritesPinAnswers) {
    const MarkerCase& c = GetParam();
    policy = StreamPolicy::Streamed;
    TempFile file(PatternBytes(90000));  // three writes
    conf_after = 90000;
    marker_echo = [&c](int index) { return index == c.write ? c.echo : Bytes{0xFA, 0xAB}; };
    const qv::RunResult r = Program(file.path());
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_FALSE(r.passed());
    EXPECT_EQ(statuses.size(), 1u);
    EXPECT_NE(statuses.front(), qv::kOutcomePassed);
    EXPECT_TRUE(errors.empty());
    ExpectReleased();
}

INSTANTIATE_TEST_SUITE_P(
    Echoes, MarkerTest,
    ::testing::Values(
        // The next write's pin answers arrive where the echo belongs.
        MarkerCase{"Missing", 0, {}, RunOutcome::LostStep},
        MarkerCase{"Wrong", 0, {0xFA, 0xAA}, RunOutcome::LostStep},
        MarkerCase{"WithoutItsFA", 0, {0xAB}, RunOutcome::LostStep},
        MarkerCase{"Twice", 1, {0xFA, 0xAB, 0xFA, 0xAB}, RunOutcome::LostStep},
        // Nothing at all after the last write's answers, CONF_DONE high
        // among them: the engine stopped answering, and that is no pass.
        MarkerCase{"MissingAfterTheLastWrite", 2, {}, RunOutcome::EngineNotAnswering}),
    [](const ::testing::TestParamInfo<MarkerCase>& info) { return std::string(info.param.name); });

// ---- nSTATUS after nCONFIG ----

struct LateCase {
    const char* name;
    StreamPolicy policy;
    int low_reads;  // pin reads from the one after the nCONFIG pulse on that show nSTATUS low
    RunOutcome outcome;
    const char* status;
    int reads_before_data;  // -1: no data is sent
    int first_low = 0;      // the first of those reads (0: the one after the pulse)
};

void PrintTo(const LateCase& c, std::ostream* os) {
    *os << c.name;
}

class LateNStatusTest : public ScriptedRun, public ::testing::WithParamInterface<LateCase> {};

TEST_P(LateNStatusTest, BothRunsWaitForItWithABound) {
    const LateCase& c = GetParam();
    policy = c.policy;
    TempFile file(PatternBytes(3000));
    conf_after = 3000;
    pin_answer = [&c](int index, std::uint8_t proper) {
        const bool low = index >= c.first_low && index < c.first_low + c.low_reads;
        return Bytes{low ? static_cast<std::uint8_t>(proper & ~0x08) : proper};
    };
    std::int64_t pulse_at = -1;
    m().on_write = [&](ScriptedModule& mod, const Bytes& b) {
        if (b == kNConfigPulse)
            pulse_at = mod.now_ms;
        Answer(mod, b);
    };
    const qv::RunResult r = Program(file.path());
    EXPECT_EQ(r.outcome, c.outcome) << r.text;
    EXPECT_EQ(statuses, std::vector<std::string>{c.status});
    const int first_data = FirstDataWrite();
    if (c.reads_before_data < 0) {
        EXPECT_EQ(first_data, -1) << DescribeWrites(m().writes);
    } else {
        ASSERT_GE(first_data, 0);
        const auto before = m().writes.begin() + first_data;
        EXPECT_EQ(std::count(m().writes.begin(), before, kPinRead), c.reads_before_data);
    }
    if (c.outcome == RunOutcome::NStatusStayedLow) {
        EXPECT_EQ(r.text, qv::kTextNStatusStayedLow);
        // Given up on a read made 20 ms after the pulse, not much later.
        EXPECT_GE(m().now_ms - pulse_at, qv::kNStatusWaitMs);
        EXPECT_LE(m().now_ms - pulse_at, qv::kNStatusWaitMs + 10);
        EXPECT_TRUE(BytesEqual(kUserResetPulse, m().writes.back()));
        EXPECT_TRUE(errors.empty());
    }
    ExpectReleased();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LateNStatusTest,
    ::testing::Values(LateCase{"StreamedWaits", StreamPolicy::Streamed, 3, RunOutcome::Passed,
                               qv::kOutcomePassed, 4},
                      LateCase{"StreamedWaitsLong", StreamPolicy::Streamed, 8, RunOutcome::Passed,
                               qv::kOutcomePassed, 9},
                      LateCase{"StreamedGivesUp", StreamPolicy::Streamed, 1000000,
                               RunOutcome::NStatusStayedLow, qv::kOutcomeNStatusStayedLow, -1},
                      // The exact run keeps its wire order when nSTATUS is high at the
                      // read after the pulse: that read, then data. Only a low one is
                      // read again.
                      LateCase{"ExactNeedsNoWait", StreamPolicy::Exact, 0, RunOutcome::Passed,
                               qv::kOutcomePassed, 1},
                      LateCase{"ExactWaits", StreamPolicy::Exact, 1, RunOutcome::Passed,
                               qv::kOutcomePassed, 2},
                      LateCase{"ExactWaitsLong", StreamPolicy::Exact, 8, RunOutcome::Passed,
                               qv::kOutcomePassed, 9},
                      LateCase{"ExactGivesUp", StreamPolicy::Exact, 1000000,
                               RunOutcome::NStatusStayedLow, qv::kOutcomeNStatusStayedLow, -1},
                      // nSTATUS low after it was seen high is the FPGA's error.
                      LateCase{"ExactSeesNStatusFallAfterItRose", StreamPolicy::Exact, 1000000,
                               RunOutcome::NStatus, qv::kOutcomeNStatus, 1, 1}),
    [](const ::testing::TestParamInfo<LateCase>& info) { return std::string(info.param.name); });

// ---- writes that block ----

TEST_F(ScriptedRun, StreamedRunWaitsOutWritesThatBlockLongerThanTheTimeLimit) {
    // A write returns once the chip has taken its bytes: at a slow DCLK a
    // streamed write takes seconds, and its answers trail its return. The
    // time limit runs from the write's return, not from before it.
    policy = StreamPolicy::Streamed;
    TempFile file(PatternBytes(120000));  // five writes
    conf_after = 120000;
    m().on_write = [this](ScriptedModule& mod, const Bytes& b) {
        const std::size_t before = mod.rx.size();
        Answer(mod, b);
        if (!IsDataWrite(b))
            return;
        mod.now_ms += 2500;
        const Bytes fresh(mod.rx.begin() + static_cast<std::ptrdiff_t>(before), mod.rx.end());
        mod.rx.resize(before);
        mod.answer_delay_ms = 300;
        Deliver(mod, fresh);
        mod.answer_delay_ms = 0;
    };
    const qv::RunResult r = Program(file.path());
    EXPECT_EQ(r.outcome, RunOutcome::Passed) << r.text;
    EXPECT_EQ(r.bytesSent, 120000u);
    EXPECT_EQ(statuses, std::vector<std::string>{qv::kOutcomePassed});
}

// ---- the reset run ----

struct ResetCase {
    const char* name;
    Bytes first_answer;  // the answer to the CONF_DONE read; empty: the proper one
    Bytes failing;       // the write that goes wrong; empty: none
    std::size_t taken;   // of its bytes
    qv::DriverStatus status;
    RunOutcome outcome;
    int pulses;
};

void PrintTo(const ResetCase& c, std::ostream* os) {
    *os << c.name;
}

class ResetRunTest : public ScriptedRun, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ResetRunTest, PassesOnlyWhenThePulseReachesTheModule) {
    const ResetCase& c = GetParam();
    conf_after = 0;  // configured
    if (!c.first_answer.empty())
        pin_answer = [&c](int index, std::uint8_t proper) {
            return index == 0 ? c.first_answer : Bytes{proper};
        };
    if (!c.failing.empty())
        m().write_fault = [&c](const Bytes& b) -> std::optional<ScriptedModule::WriteFault> {
            if (b != c.failing)
                return std::nullopt;
            return ScriptedModule::WriteFault{c.status, c.taken};
        };
    const qv::RunResult r = Reset();
    EXPECT_EQ(r.outcome, c.outcome) << r.text;
    EXPECT_EQ(CountWrites(kUserResetPulse), c.pulses);
    EXPECT_EQ(m().writes_after_failure, 0);
    if (c.outcome == RunOutcome::DriverError) {
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(r.text, errors[0]);
    }
    EXPECT_TRUE(statuses.empty());
    ExpectReleased();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResetRunTest,
    ::testing::Values(
        ResetCase{"Pulses", {}, {}, 0, qv::kStatusOk, RunOutcome::Passed, 1},
        // Read before the pins are set up: the outputs it shows are not
        // checked (0xFF shows USER_RESET high), only that one byte came.
        ResetCase{"FirstReadIsNotChecked", {0xFF}, {}, 0, qv::kStatusOk, RunOutcome::Passed, 1},
        ResetCase{
            "TwoBytesForTheFirstRead", {0x18, 0x18}, {}, 0, qv::kStatusOk, RunOutcome::LostStep, 0},
        ResetCase{"PulseWriteFails",
                  {},
                  kUserResetPulse,
                  0,
                  qv::kStatusIoError,
                  RunOutcome::DriverError,
                  0},
        ResetCase{
            "PulseWriteShort", {}, kUserResetPulse, 4, qv::kStatusOk, RunOutcome::DriverError, 0},
        ResetCase{"SyncWriteFails", {}, {0xAA}, 0, qv::kStatusIoError, RunOutcome::DriverError, 0}),
    [](const ::testing::TestParamInfo<ResetCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Policies, RunScriptedTest,
                         ::testing::Values(StreamPolicy::Exact, StreamPolicy::Streamed),
                         [](const ::testing::TestParamInfo<StreamPolicy>& info) {
                             return PolicyName(info.param);
                         });
INSTANTIATE_TEST_SUITE_P(Policies, WriteFailureTest,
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
