// The streamed run through a driver that cannot wait for I/O, on the wall
// clock: its writes go out from a writer thread of their own while the run's
// thread reads and checks the answers. Each case runs against the simulated
// module in real pace and, for comparison, on one thread (the modelled clock
// keeps the run on its own thread) in model pace: the bytes on the wire, the
// outcome and the texts must be the same; a failure ends both runs alike, and
// a stop leaves no more on the way than a stop may.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device.h"
#include "modules.h"
#include "run_context.h"
#include "runs.h"
#include "sim.h"
#include "test_files.h"

namespace qvtest {
namespace {

using qv::DriverByte;
using qv::DriverDword;
using qv::DriverHandle;
using qv::DriverStatus;
using qv::sim::Chip;

using Bytes = std::vector<std::uint8_t>;

constexpr const char* kDescription = "Quorvane Sim A";

// A data write of the streamed run: a 0x19 command of the file's bytes
// (larger than any of the run's fixed sequences).
bool IsDataWrite(DriverDword n) {
    return n > 1000;
}

// The simulated module behind a driver of the library's shape (no waiting for
// I/O) that can cut its `shortAt`th data write to half, and hold its
// `holdAt`th data write inside the driver until the run's thread asks for
// its receive queue (at most 5 s): what only a run whose answers are read on
// a thread of their own gets past at once.
class ShapedDriver final : public qv::Driver {
  public:
    explicit ShapedDriver(std::shared_ptr<qv::sim::SimulatedDriver> sim) : sim_(std::move(sim)) {}

    int shortAt = -1;
    int holdAt = -1;
    bool queriedDuringHold = false;

    DriverStatus ListDevices(void* a, void* b, DriverDword f) override {
        return sim_->ListDevices(a, b, f);
    }
    DriverStatus OpenEx(void* a, DriverDword f, DriverHandle* h) override {
        return sim_->OpenEx(a, f, h);
    }
    DriverStatus Close(DriverHandle h) override { return sim_->Close(h); }
    DriverStatus ResetDevice(DriverHandle h) override { return sim_->ResetDevice(h); }
    DriverStatus SetBaudRate(DriverHandle h, DriverDword baud) override {
        return sim_->SetBaudRate(h, baud);
    }
    DriverStatus GetQueueStatus(DriverHandle h, DriverDword* rx) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (holding_) {
                queriedDuringHold = true;
                released_.notify_all();
            }
        }
        return sim_->GetQueueStatus(h, rx);
    }
    DriverStatus Write(DriverHandle h, void* buffer, DriverDword n, DriverDword* written) override {
        const int index = IsDataWrite(n) ? ++dataWrites_ : 0;
        if (index > 0 && index == holdAt) {
            std::unique_lock<std::mutex> lock(mutex_);
            holding_ = true;
            released_.wait_for(lock, std::chrono::seconds(5), [this] { return queriedDuringHold; });
            holding_ = false;
        }
        if (index > 0 && index == shortAt)
            return sim_->Write(h, buffer, n / 2, written);
        return sim_->Write(h, buffer, n, written);
    }
    DriverStatus Read(DriverHandle h, void* buffer, DriverDword n, DriverDword* got) override {
        return sim_->Read(h, buffer, n, got);
    }
    DriverStatus SetBitMode(DriverHandle h, DriverByte mask, DriverByte mode) override {
        return sim_->SetBitMode(h, mask, mode);
    }
    bool CanSetTimeouts() const override { return true; }
    DriverStatus SetTimeouts(DriverHandle h, DriverDword r, DriverDword w) override {
        return sim_->SetTimeouts(h, r, w);
    }
    bool CanSetLatencyTimer() const override { return true; }
    DriverStatus SetLatencyTimer(DriverHandle h, DriverByte ms) override {
        return sim_->SetLatencyTimer(h, ms);
    }

  private:
    std::shared_ptr<qv::sim::SimulatedDriver> sim_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool holding_ = false;
    int dataWrites_ = 0;
};

// One streamed run on a fresh bench of one high-speed module, at 30 MHz.
struct Ran {
    qv::RunResult result;
    std::vector<std::string> errors;
    std::vector<Bytes> writes;  // the module's writes, in order
    bool moduleOpen = true;
    bool queriedDuringHold = false;
};

struct RunSetup {
    qv::sim::Faults faults;
    int shortAt = -1;
    int holdAt = -1;
    bool stopAtFirstProgress = false;
};

// `threaded`: in real pace on the wall clock (the writer thread); else in
// model pace on the module's modelled clock (one thread).
Ran RunOnce(bool threaded, const std::string& path, std::uint64_t bytes, const RunSetup& setup) {
    qv::sim::BenchConfig bench;
    bench.pace = threaded ? qv::sim::Pace::Real : qv::sim::Pace::Model;
    qv::sim::ModuleConfig m;
    m.description = kDescription;
    m.chip = Chip::HighSpeed;
    m.fpga.clear();
    m.config_bits = bytes * 8;
    m.faults = setup.faults;
    bench.modules.push_back(m);
    auto sim = std::make_shared<qv::sim::SimulatedDriver>(bench);
    auto driver = std::make_shared<ShapedDriver>(sim);
    driver->shortAt = setup.shortAt;
    driver->holdAt = setup.holdAt;
    qv::sim::Bench& b = sim->bench();

    Ran out;
    const qv::ErrorReporter reporter = [&out](const std::string& e) { out.errors.push_back(e); };
    qv::Expected<qv::Device> device =
        qv::OpenModule(driver, qv::ModuleName{kDescription}, reporter);
    if (!device) {
        ADD_FAILURE() << device.failure().text;
        return out;
    }
    qv::RunClock clock;
    if (!threaded) {
        clock.now = [&b] { return b.now_ns() / 1000000; };
        clock.yield = [] {};
        clock.sleep = [&b](std::int64_t ms) { b.advance_ns(ms * 1000000); };
    }
    qv::RunContext run(*device, clock);
    run.reporter = reporter;
    if (setup.stopAtFirstProgress)
        run.progress = [&run](std::uint64_t, std::uint64_t) { run.stopRequested = true; };
    qv::RunOptions options;
    options.policy = qv::StreamPolicy::Streamed;
    options.dclkHz = 30000000;
    out.result = qv::ProgramDevice(run, path, options);
    out.writes = b.module(0).writes();
    out.moduleOpen = b.module(0).is_open();
    out.queriedDuringHold = driver->queriedDuringHold;
    return out;
}

// The data writes alone: how many times the synchronisation's 0xAA went out
// before the echo came depends on the pace.
std::vector<Bytes> DataWrites(const std::vector<Bytes>& writes) {
    std::vector<Bytes> out;
    for (const Bytes& w : writes)
        if (IsDataWrite(static_cast<DriverDword>(w.size())))
            out.push_back(w);
    return out;
}

std::uint64_t DataBytesWritten(const std::vector<Bytes>& writes) {
    std::uint64_t n = 0;
    for (const Bytes& w : writes)
        if (IsDataWrite(static_cast<DriverDword>(w.size())))
            n += w.size();
    return n;
}

TEST(WriterThread, SendsTheBytesOfTheRunOnOneThreadAndReadsWhileAWriteIsInTheDriver) {
    constexpr std::uint64_t kBytes = 200000;
    const TempFile file(PatternBytes(kBytes));
    RunSetup held;
    held.holdAt = 2;
    const Ran threaded = RunOnce(true, file.path(), kBytes, held);
    const Ran alone = RunOnce(false, file.path(), kBytes, RunSetup());
    ASSERT_TRUE(alone.result.passed()) << alone.result.text;
    EXPECT_TRUE(threaded.result.passed()) << threaded.result.text;
    EXPECT_EQ(threaded.result.bytesSent, alone.result.bytesSent);
    EXPECT_EQ(threaded.result.blockBytes, alone.result.blockBytes);
    EXPECT_TRUE(threaded.queriedDuringHold)
        << "the run's thread did not ask for its answers while a write was inside the driver";
    EXPECT_EQ(DataWrites(threaded.writes), DataWrites(alone.writes))
        << "the bytes on the wire differ";
    EXPECT_EQ(threaded.writes.back(), alone.writes.back());  // the USER_RESET pulse
    EXPECT_TRUE(threaded.errors.empty());
    EXPECT_FALSE(threaded.moduleOpen);
}

struct FailureCase {
    const char* name;
    RunSetup setup;
    qv::RunOutcome outcome;
    // The writes are the same on both paths up to the failing one (else
    // only the outcome and the texts: how far the writes got when an answer
    // ended the run depends on when it was read).
    bool sameWrites;
    // Where the texts may differ: after this much of them (the bytes a
    // stalled engine took count the synchronisation's writes, whose number
    // depends on the pace); empty: nowhere.
    std::string sameUpTo = {};
};

// `text` up to and with `upTo`, or whole.
std::string Upto(const std::string& text, const std::string& upTo) {
    const std::size_t at = upTo.empty() ? std::string::npos : text.find(upTo);
    return at == std::string::npos ? text : text.substr(0, at + upTo.size());
}

std::vector<std::string> Upto(const std::vector<std::string>& texts, const std::string& upTo) {
    std::vector<std::string> out;
    for (const std::string& t : texts) out.push_back(Upto(t, upTo));
    return out;
}

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

RunSetup WithFaults(const qv::sim::Faults& faults) {
    RunSetup s;
    s.faults = faults;
    return s;
}

qv::sim::Faults Unplugged(std::int64_t afterBytes) {
    qv::sim::Faults f;
    f.unplug_after_bytes = afterBytes;
    return f;
}

qv::sim::Faults LosesBytes() {
    qv::sim::Faults f;
    f.lose_bytes.write = 3;
    f.lose_bytes.at = qv::sim::Faults::Where::Middle;
    return f;
}

// The engine stops taking data: the write waits for its time limit and
// returns short.
qv::sim::Faults Stalls(std::int64_t afterBytes) {
    qv::sim::Faults f;
    f.stall_after_bytes = afterBytes;
    return f;
}

qv::sim::Faults FallsSilent(std::int64_t afterBytes) {
    qv::sim::Faults f;
    f.silent_after_bytes = afterBytes;
    return f;
}

RunSetup ShortAt(int write) {
    RunSetup s;
    s.shortAt = write;
    return s;
}

class WriterThreadFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(WriterThreadFailure, EndsTheRunAsOnOneThread) {
    constexpr std::uint64_t kBytes = 300000;
    const FailureCase& c = GetParam();
    const TempFile file(PatternBytes(kBytes));
    const Ran threaded = RunOnce(true, file.path(), kBytes, c.setup);
    const Ran alone = RunOnce(false, file.path(), kBytes, c.setup);
    EXPECT_EQ(alone.result.outcome, c.outcome) << alone.result.text;
    EXPECT_EQ(threaded.result.outcome, c.outcome) << threaded.result.text;
    EXPECT_EQ(Upto(threaded.result.text, c.sameUpTo), Upto(alone.result.text, c.sameUpTo));
    EXPECT_EQ(Upto(threaded.errors, c.sameUpTo), Upto(alone.errors, c.sameUpTo));
    EXPECT_FALSE(threaded.moduleOpen);
    if (c.sameWrites) {
        // The same writes up to the one that failed, which took as many
        // bytes as the fault let through (counted from the open, the
        // synchronisation's writes with them).
        std::vector<Bytes> a = DataWrites(threaded.writes), b = DataWrites(alone.writes);
        ASSERT_EQ(a.size(), b.size());
        ASSERT_FALSE(a.empty());
        a.pop_back();
        b.pop_back();
        EXPECT_EQ(a, b);
    }
    // Never more on the way than the writes in flight allow.
    EXPECT_LE(DataBytesWritten(threaded.writes),
              threaded.result.bytesSent + qv::StreamShapeFor(30000000).bytesAhead() + 1000);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, WriterThreadFailure,
    ::testing::Values(
        FailureCase{"ShortWrite", ShortAt(3), qv::RunOutcome::DriverError, true},
        FailureCase{"ShortFirstWrite", ShortAt(1), qv::RunOutcome::DriverError, true},
        FailureCase{"DisconnectMidWrite", WithFaults(Unplugged(100000)),
                    qv::RunOutcome::DriverError, true},
        FailureCase{"StallAtTheWriteLimit", WithFaults(Stalls(100000)), qv::RunOutcome::DriverError,
                    false, "the module stopped taking data: FT_Write returned after"},
        FailureCase{"BytesLost", WithFaults(LosesBytes()), qv::RunOutcome::LostStep, false},
        FailureCase{"EngineFallsSilent", WithFaults(FallsSilent(120000)),
                    qv::RunOutcome::EngineNotAnswering, false}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST(WriterThread, StopInTheMiddleSendsNoMoreThanWhatIsOnItsWay) {
    constexpr std::uint64_t kBytes = 600000;
    const TempFile file(PatternBytes(kBytes));
    RunSetup stop;
    stop.stopAtFirstProgress = true;
    const Ran r = RunOnce(true, file.path(), kBytes, stop);
    EXPECT_EQ(r.result.outcome, qv::RunOutcome::Stopped) << r.result.text;
    EXPECT_EQ(r.result.text, qv::kTextStopped);
    EXPECT_GT(r.result.bytesSent, 0u);
    EXPECT_LT(r.result.bytesSent, kBytes);
    // What went out after the stop is at most the writes in flight, and
    // every byte written was answered for.
    const std::uint64_t written = DataBytesWritten(r.writes);
    EXPECT_LE(written, qv::StreamShapeFor(30000000).bytesAhead() + 1000);
    EXPECT_GE(written, r.result.bytesSent);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_FALSE(r.moduleOpen);
}

}  // namespace
}  // namespace qvtest
