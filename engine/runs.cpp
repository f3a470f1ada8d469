#include "runs.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include "config_file.h"

namespace qv {
namespace {

// Ends each streamed write: an invalid opcode, which the engine answers
// 0xFA 0xAB right after the write's pin answers.
constexpr std::uint8_t kWriteMarker = mpsse::kBadCommandProbe;

// Gives back what a run has taken, on every path: the configuration file,
// and the module, closed when the run ends (the close's failure counts as a
// tolerated one where the outcome is still open, see Finish).
class RunScope {
  public:
    explicit RunScope(RunContext& run) : run_(run) {}
    ~RunScope() {
        (void)file.Close();
        run_.device.Close();
    }
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;

    ConfigurationFile file;

  private:
    RunContext& run_;
};

RunResult Result(RunOutcome outcome, std::string text) {
    RunResult r;
    r.outcome = outcome;
    r.text = std::move(text);
    return r;
}

// A driver call failed: the module or its driver, not the FPGA, is at fault.
// The text is the message of the first call that failed: one the run went on
// after, else `ending`, the one that ended it.
RunResult DriverFailed(const RunContext& run, const std::optional<Failure>& ending) {
    const std::optional<Failure>& first = run.tolerated() ? run.tolerated() : ending;
    RunResult r = Result(RunOutcome::DriverError,
                         first ? first->text : std::string("the module or its driver failed"));
    if (first)
        r.driverStatus = first->driverStatus;
    return r;
}

RunResult DriverFailed(const RunContext& run, const CallResult& ending) {
    return DriverFailed(run, ending.ok() ? std::nullopt : std::optional<Failure>(ending.failure()));
}

// A run that did not pass after a driver call failed says so, whatever the
// FPGA-side outcome looked like: the module, not the FPGA, is at fault. (A
// driver error says already which call failed first.)
RunResult Classified(const RunContext& run, RunResult r) {
    if (!r.passed() && r.outcome != RunOutcome::FileError && r.outcome != RunOutcome::DriverError &&
        run.tolerated()) {
        r.outcome = RunOutcome::DriverError;
        r.text = run.tolerated()->text;
        r.driverStatus = run.tolerated()->driverStatus;
    }
    return r;
}

// What a configuration run hands to the status sink for its outcome.
const char* StatusText(RunOutcome outcome) {
    switch (outcome) {
        case RunOutcome::Passed:
            return kOutcomePassed;
        case RunOutcome::NStatus:
            return kOutcomeNStatus;
        case RunOutcome::NStatusStayedLow:
            return kOutcomeNStatusStayedLow;
        case RunOutcome::RanOutOfFile:
            return kOutcomeRanOut;
        case RunOutcome::EngineNotAnswering:
            return kOutcomeNotAnswering;
        case RunOutcome::LostStep:
            return kOutcomeLostStep;
        case RunOutcome::DriverError:
            return kOutcomeDriverError;
        case RunOutcome::NoFile:
            return kOutcomeNoFile;
        case RunOutcome::NotConfigured:
        case RunOutcome::NoResetLine:
        case RunOutcome::ClockNotSupported:
        case RunOutcome::FileError:
        case RunOutcome::Stopped:
            break;
    }
    return nullptr;
}

// Reports a failure of the configuration file (its name and the reason are
// in the message) and returns the message.
std::string ReportFileError(const RunContext& run, const Failure& failure) {
    run.Report(failure.text);
    return failure.text;
}

// The USER_RESET pulse, and the wait until the chip has taken it (and all
// before it): a driver that writes ahead may have it on its way still.
CallResult PulseDelivered(RunContext& run) {
    const CallResult pulse = PulseUserReset(run);
    if (!pulse.ok())
        return pulse;
    return WrittenBytesDelivered(run, kTimeoutMs);
}

// Stopped before the nCONFIG pulse: the FPGA holds what it held.
RunResult StoppedUntouched() {
    return Result(RunOutcome::Stopped, kTextStoppedUntouched);
}

// The reset run's and the look's synchronisation: none when the engine is
// synchronised and the run not asked to stop; else how the run ends, a stop
// with `stoppedText`.
std::optional<RunResult> NotSynchronised(const RunContext& run, const SyncOutcome& sync,
                                         const char* stoppedText) {
    if (sync == SyncResult::Stopped || (sync == SyncResult::Synchronised && run.ShouldStop()))
        return Result(RunOutcome::Stopped, stoppedText);
    if (sync == SyncResult::TimedOut)
        return Result(RunOutcome::EngineNotAnswering, kTextEngineSilent);
    if (sync != SyncResult::Synchronised)
        return DriverFailed(run, sync.failure);
    return std::nullopt;
}

// How the reset run or the look ends on a pin read that was not answered:
// out of step with `lostStepText`, a stop with `stoppedText`.
RunResult UnansweredRead(const RunContext& run, const PinRead& read, const char* lostStepText,
                         const char* stoppedText) {
    switch (read.result) {
        case PinRead::Result::NoAnswer:
            return Result(RunOutcome::EngineNotAnswering, kTextEngineSilent);
        case PinRead::Result::OutOfStep:
            return Result(RunOutcome::LostStep, lostStepText);
        case PinRead::Result::Stopped:
            return Result(RunOutcome::Stopped, stoppedText);
        default:
            return DriverFailed(run, read.failure);
    }
}

// ---- the data ----

// How the data stage ended.
enum class DataEnd {
    ConfDone,          // a checked answer showed CONF_DONE high
    NStatus,           // a checked answer showed nSTATUS low
    NStatusStayedLow,  // nSTATUS did not rise after the nCONFIG pulse
    RanOut,            // the file ended, or configuration did not start, with CONF_DONE low
    NoAnswer,          // the engine did not answer within the time limit
    LostStep,          // the engine answered out of step with the commands
    DriverFailed,      // a write failed or was short, or a queue query or read failed
    Stopped,           // asked to stop
    FileError,         // a read of the file failed
};

struct StreamEnd {
    DataEnd how = DataEnd::RanOut;
    std::uint64_t sent = 0;                // bytes up to the block after which the FPGA signalled
    std::uint64_t block = 0;               // the bytes of that block (0: none was sent)
    std::string fileError;                 // DataEnd::FileError: the message
    std::optional<Failure> driverFailure;  // DataEnd::DriverFailed: the call that failed
    bool pulsed = false;                   // the nCONFIG pulse was sent (or its write tried)
    // The stop request was seen while the outcome was still open.
    bool stopBeforeOutcome = false;

    void DriverFailedWith(const CallResult& call) {
        how = DataEnd::DriverFailed;
        if (!call.ok())
            driverFailure = call.failure();
    }
};

// Why a pin read was not answered, as an end of the data stage.
void Unanswered(const PinRead& read, StreamEnd& end) {
    switch (read.result) {
        case PinRead::Result::NoAnswer:
            end.how = DataEnd::NoAnswer;
            return;
        case PinRead::Result::OutOfStep:
            end.how = DataEnd::LostStep;
            return;
        case PinRead::Result::Stopped:
            end.how = DataEnd::Stopped;
            return;
        case PinRead::Result::QueryFailed:
        case PinRead::Result::WriteFailed:
        case PinRead::Result::Answered:
            break;
    }
    end.how = DataEnd::DriverFailed;
    end.driverFailure = read.failure;
}

// Both runs' start: the nCONFIG pulse, then pin reads with the pins at idle
// until nSTATUS is high. The FPGA holds nSTATUS low for a while after nCONFIG
// is released (its tCF2ST1: up to 230 us on Cyclone IV E and Cyclone 10 LP,
// some milliseconds on the larger parts) and takes no data until it has
// risen: bits clocked before are lost. The first read is the one the exact
// run's wire order has after the pulse, so an nSTATUS already high there
// costs no command more; only a low one is read again, until it rises or
// kNStatusWaitMs after the release has passed. The first rising DCLK edge
// must follow nSTATUS high by the family's tST2CK (2 us on Cyclone 10 LP,
// 10 us on the larger parts): the data goes out only after the answer that
// showed nSTATUS high has come back to the host, a USB round trip (125 us on
// a high-speed chip, about 1 ms on a full-speed one) after the engine read
// the pin. True when the data may follow.
bool AwaitNStatus(RunContext& run, std::uint32_t dclkHz, StreamEnd& end) {
    end.pulsed = true;
    if (const CallResult pulse = PulseNConfig(run, dclkHz); !pulse.ok()) {
        end.DriverFailedWith(pulse);
        return false;
    }
    const std::int64_t released = run.clock.NowMs();
    for (;;) {
        // Given up only on a low nSTATUS read that began after the limit.
        const std::int64_t readAt = run.clock.NowMs();
        const PinRead pins = ReadPins(run, DrivenPins::Idle);
        if (!pins.answered()) {
            Unanswered(pins, end);
            return false;
        }
        if (pins.confDone()) {
            end.how = DataEnd::RanOut;  // configuration did not start
            return false;
        }
        if (pins.nStatus())
            return true;
        if (TimeElapsed(kNStatusWaitMs, released, readAt)) {
            end.how = DataEnd::NStatusStayedLow;
            return false;
        }
        // Looked at between reads: the read itself ends its wait at once when
        // the run is asked to stop.
        if (run.ShouldStop()) {
            end.how = DataEnd::Stopped;
            return false;
        }
    }
}

// The exact policy: the nCONFIG pulse and the wait for nSTATUS
// (AwaitNStatus), then one write per block, both pins read after every block
// and once more after the read that finds the end of the file. With nSTATUS
// high at the read after the pulse nothing is waited for between the pulse,
// that read and the first block: this is the documented wire order, but for
// the clocks that hold nCONFIG low for the FPGA's tCFG (PulseNConfig).
//
// nSTATUS has been seen high before the first block, so nSTATUS low after a
// block is the FPGA's error.
//
// A block whose write failed or was short ends the run here: an engine left
// inside the cut block's command would take the next commands for its data,
// and an answer from it could read as CONF_DONE high with data missing (see
// the test ShortDataWriteFollowedByGarbageIsNeverAPass).
void StreamExact(RunContext& run, ConfigurationFile& file, std::uint64_t total,
                 std::uint32_t dclkHz, StreamEnd& end) {
    if (!AwaitNStatus(run, dclkHz, end))
        return;
    std::uint8_t chunk[kChunkSize];
    for (;;) {
        if (run.ShouldStop()) {
            end.how = DataEnd::Stopped;
            return;
        }
        const Expected<std::size_t> block = file.Read(chunk, kChunkSize);
        if (!block) {
            end.how = DataEnd::FileError;
            end.fileError = ReportFileError(run, block.failure());
            return;
        }
        const std::size_t got = *block;
        if (got > 0) {
            if (const CallResult sent = ClockOutChunk(run, chunk, static_cast<std::uint32_t>(got));
                !sent.ok())
                return end.DriverFailedWith(sent);
            end.sent += got;
            end.block = got;
            run.Progress(end.sent, total);
        }
        // A stop asked for by now came before this block's answer.
        const bool stopAsked = run.ShouldStop();
        const PinRead confDone = ReadConfDone(run, DrivenPins::Data);
        if (!confDone.answered())
            return Unanswered(confDone, end);
        const PinRead nStatus = ReadNStatus(run, DrivenPins::Data);
        if (!nStatus.answered())
            return Unanswered(nStatus, end);
        if (confDone.confDone()) {
            end.how = DataEnd::ConfDone;
            end.stopBeforeOutcome = stopAsked;
            return;
        }
        if (!nStatus.nStatus()) {
            end.how = DataEnd::NStatus;
            return;
        }
        if (got == 0) {
            end.how = DataEnd::RanOut;
            return;
        }
    }
}

// Where the streamed run's tail begins in a file of `total` bytes: the block
// boundary (a multiple of kChunkSize) kStreamTailBytes or a little more
// before the end, so that the tail's blocks are the exact run's blocks
// (writes of whole blocks begin on them too) and the block after which
// CONF_DONE rose there is the same in both runs.
std::uint64_t StreamTailStart(std::uint64_t total) {
    if (total <= kStreamTailBytes)
        return 0;
    return (total - kStreamTailBytes) / kChunkSize * kChunkSize;
}

// The file's bytes of the streamed run's data command that begins at file
// offset `at`, with `left` bytes of its write still to stage: the rest of the
// write in the bulk, but never past `tailStart`; in the tail, at most
// `tailBlockBytes`.
std::uint64_t CommandBytes(std::uint64_t at, std::uint64_t left, std::uint64_t tailStart,
                           std::size_t tailBlockBytes) {
    return std::min<std::uint64_t>(left, at < tailStart ? tailStart - at : tailBlockBytes);
}

// The streamed run's writes through a driver that cannot wait for I/O (the
// driver library's FT_Write is one synchronous transfer that returns once
// the chip holds at most its own buffer): a thread of its own makes them, so
// that the next write is staged and handed over while the current one is
// inside the driver, and the chip's buffer never runs dry while the run's
// thread reads and checks the answers. Two staging buffers: one inside the
// driver, one staged. The first write that fails or is short ends the thread
// and nothing more is written; its result, with the message not yet
// reported, waits for the run's thread (Failure). Every wait is bounded: the
// thread's for work by the owner, which always ends it (the destructor), and
// the owner's for the thread by the driver's write time limit.
class StreamWriter {
  public:
    explicit StreamWriter(RunContext& run) : run_(run) {
        for (std::vector<std::uint8_t>& b : buffers_) b.resize(kOutBufferSize);
    }
    ~StreamWriter() { (void)Finish(); }
    // Ends the thread (a write inside the driver returns first) and gives
    // the write that failed or was short, if one did.
    std::optional<WriteResult> Finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
        return failed_;
    }
    StreamWriter(const StreamWriter&) = delete;
    StreamWriter& operator=(const StreamWriter&) = delete;

    // Starts the thread; false when the system cannot (the run then writes
    // from its own thread).
    bool Start() {
        try {
            thread_ = std::thread([this] { Loop(); });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

    // The buffer to stage the next write in, when none is staged (the other
    // may be inside the driver); null otherwise, or once a write failed.
    std::uint8_t* Free() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (staged_ >= 0 || failed_ || quit_)
            return nullptr;
        next_ = writing_ == 0 ? 1 : 0;
        return buffers_[next_].data();
    }
    // Hands over the `n` bytes staged in the buffer Free() gave.
    void Submit(std::uint32_t n) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            staged_ = next_;
            stagedBytes_ = n;
        }
        wake_.notify_all();
    }
    // Takes back the staged write if the thread has not begun it: true then.
    bool Withdraw() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (staged_ < 0)
            return false;
        staged_ = -1;
        return true;
    }
    // The write that failed or was short, once the thread has ended on it.
    std::optional<WriteResult> Failure() {
        std::lock_guard<std::mutex> lock(mutex_);
        return failed_;
    }
    // A write is inside the driver, or staged for it.
    bool Busy() {
        std::lock_guard<std::mutex> lock(mutex_);
        return writing_ >= 0 || staged_ >= 0;
    }
    // The run clock's time at which the latest write returned; `since` when
    // none has returned since.
    std::int64_t ReturnedAt(std::int64_t since) {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::max(since, returnedAt_);
    }

  private:
    void Loop() {
#if defined(__linux__)
        // The thread's waits end as close to their time as the kernel can
        // make them.
        (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait_for(lock, std::chrono::milliseconds(kTimeoutMs),
                           [this] { return quit_ || staged_ >= 0; });
            if (quit_)
                return;
            if (staged_ < 0)
                continue;
            writing_ = staged_;
            staged_ = -1;
            const std::uint8_t* data = buffers_[writing_].data();
            const std::uint32_t n = stagedBytes_;
            lock.unlock();
            const WriteResult w = run_.channel.Write(data, n, false);
            const std::int64_t now = run_.clock.NowMs();
            lock.lock();
            writing_ = -1;
            returnedAt_ = now;
            if (!w.complete()) {
                failed_ = w;
                return;
            }
        }
    }

    RunContext& run_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    // Guarded by mutex_: the buffer staged and the one inside the driver
    // (-1: none), the staged write's bytes, and what the writes came to.
    std::vector<std::uint8_t> buffers_[2];
    int staged_ = -1;
    int writing_ = -1;
    int next_ = 0;  // the buffer Free() gave
    std::uint32_t stagedBytes_ = 0;
    bool quit_ = false;
    std::optional<WriteResult> failed_;
    std::int64_t returnedAt_ = 0;
};

// The streamed policy's writes and the answers they await.
//
// Writes shaped for the DCLK rate (StreamShapeFor), each holding one data
// command of the shape's write bytes in the bulk of the file and commands of
// its tail block bytes in the file's tail (StreamTailStart: a command never
// spans the tail's start), each command followed by a pin read and each
// write by the marker 0xAB and one send-immediate: some 6 command bytes per
// write in the bulk. Up to the shape's writes in flight await their answers
// while the next goes out, so that what is queued ahead of DCLK, and what a
// stop still lets out, stays short at any rate.
// The answers must come exactly as asked for: each write's pin answers (each
// showing the outputs as driven), then the marker's echo 0xFA 0xAB. Anything
// else means bytes were lost on the way and the engine took data for
// commands or commands for data: the run ends as a lost step. Sending stops
// at the first answer with CONF_DONE high or nSTATUS low; the answers still
// outstanding are then collected and checked, each within the time limit. A
// stop request ends the sending too: the answers to what was sent are still
// collected, since one of them may show that the FPGA took its last byte
// (then the run ends as if nothing had been asked), and only when none does
// is the run stopped.
class StreamedWrites {
  public:
    StreamedWrites(RunContext& run, ConfigurationFile& file, std::uint64_t total,
                   std::uint32_t dclkHz, StreamEnd& end)
        : run_(run),
          file_(file),
          total_(total),
          end_(end),
          shape_(StreamShapeFor(dclkHz)),
          tailStart_(StreamTailStart(total)),
          data_(shape_.writeBytes),
          lastProgressAt_(run.clock.NowMs()),
          status_(StatusPinsOf(run.board)),
          readCommands_(status_.ReadCommands()),
          // The driver's wait is in real time: a run on a modelled clock
          // passes its waits through that clock's sleep instead.
          canWait_(run.device.CanWait() && !run.clock.modelled()) {
        // A driver that cannot wait writes synchronously: a writer thread
        // keeps the chip fed (on a modelled clock, whose time moves by the
        // run's own calls, the run stays on one thread).
        if (!run.device.CanWait() && !run.clock.modelled()) {
            writer_.emplace(run);
            if (!writer_->Start())
                writer_.reset();
        }
        if (writer_) {
            // The run's own driver calls report their failures once the
            // writer thread has ended: a module pulled out while a write is
            // inside the driver fails that write first, and only that
            // failure is said, as on one thread.
            reporter_ = run.device.ExchangeReporter(
                [this](const std::string& message) { held_.push_back(message); });
        } else {
            staging_.resize(kOutBufferSize);
        }
    }
    ~StreamedWrites() { EndWriter(); }
    StreamedWrites(const StreamedWrites&) = delete;
    StreamedWrites& operator=(const StreamedWrites&) = delete;

    void Run() {
        for (;;) {
            if (!WriterHealthy())
                return;
            if (decided_ || stopping_)
                SendNoMore();
            if (!SendWrites())
                return;
            if (!stopping_ && run_.ShouldStop())
                Stopping();
            if (flight_.empty()) {
                if (!decided_)
                    end_.how = stopping_ ? DataEnd::Stopped : DataEnd::RanOut;
                return;
            }
            if (!CollectAnswers())
                return;
        }
    }

  private:
    struct InFlight {
        std::vector<std::uint64_t> blockEnds;  // file offset after each data command
        std::size_t answered = 0;              // pin answers taken
        bool markerStarted = false;            // the marker echo's 0xFA taken
    };

    // Sends writes while the answers to be awaited leave room for them, the
    // outcome is open and the file goes on (with a writer thread: hands them
    // over while it has a buffer free). False when the run ends here.
    bool SendWrites() {
        while (!decided_ && !stopping_ && !endOfFile_ && flight_.size() < shape_.writesInFlight) {
            if (run_.ShouldStop()) {
                Stopping();
                break;
            }
            std::uint8_t* out = writer_ ? writer_->Free() : staging_.data();
            if (!out)
                break;
            const Expected<std::size_t> blocks = file_.Read(data_.data(), data_.size());
            if (!blocks) {
                end_.how = DataEnd::FileError;
                end_.fileError = ReportFileError(run_, blocks.failure());
                return false;
            }
            const std::size_t got = *blocks;
            if (got < data_.size())
                endOfFile_ = true;
            if (got == 0)
                break;
            InFlight w;
            const std::uint32_t n = Stage(out, got, w);
            if (writer_) {
                writer_->Submit(n);
            } else {
                if (const WriteResult sent = run_.channel.Write(out, n); !sent.complete()) {
                    end_.DriverFailedWith(sent);
                    return false;
                }
                lastProgressAt_ = run_.clock.NowMs();
            }
            flight_.push_back(std::move(w));
        }
        return true;
    }

    // Stages the write of the `got` bytes read into data_ at `out`, block
    // copies behind each prepared command header: each data command (0x19,
    // its length less one, its bytes) and its pin read, then the marker and
    // a send-immediate. Returns the write's bytes; `w` gets its block ends.
    std::uint32_t Stage(std::uint8_t* out, std::size_t got, InFlight& w) {
        std::uint8_t* o = out;
        for (std::size_t at = 0, n = 0; at < got; at += n) {
            n = static_cast<std::size_t>(
                CommandBytes(read_, got - at, tailStart_, shape_.tailBlockBytes));
            const std::size_t length = n - 1;  // the engine clocks out length + 1 bytes
            o[0] = mpsse::kClockBytesOutFallingLsb;
            o[1] = static_cast<std::uint8_t>(length & 0xFF);
            o[2] = static_cast<std::uint8_t>(length >> 8);
            std::memcpy(o + 3, data_.data() + at, n);
            o += n + 3;
            // The board's status read: one or two pin reads.
            for (const std::uint8_t command : readCommands_) *o++ = command;
            read_ += n;
            w.blockEnds.push_back(read_);
        }
        o[0] = kWriteMarker;
        o[1] = mpsse::kSendImmediate;
        o += 2;
        return static_cast<std::uint32_t>(o - out);
    }

    // With a writer thread: false once its write failed or was short, and
    // the run ended by that failure.
    bool WriterHealthy() {
        if (!writer_)
            return true;
        const std::optional<WriteResult> failed = writer_->Failure();
        if (!failed)
            return true;
        end_.DriverFailedWith(*failed);
        return false;
    }

    // A driver call of the run's own thread failed: the run ends by it, or,
    // with a writer thread whose write failed too (the module went while
    // the write was inside the driver), by the write's failure.
    void RunCallFailed(const CallResult& call) {
        if (writer_) {
            if (const std::optional<WriteResult> failed = writer_->Finish()) {
                end_.DriverFailedWith(*failed);
                return;
            }
        }
        end_.DriverFailedWith(call);
    }

    // Ends the writer thread and gives the device its reporter back, then
    // says what failed: the failed write, else the run's own calls.
    void EndWriter() {
        if (!writer_)
            return;
        const std::optional<WriteResult> failed = writer_->Finish();
        writer_.reset();
        run_.device.ExchangeReporter(std::move(reporter_));
        if (failed) {
            run_.device.Report(*failed);
            return;
        }
        for (const std::string& message : held_) run_.device.Report(CallResult{0, message});
    }

    // Nothing more is sent: a write staged for the writer thread and not
    // begun yet is taken back, so only what is already inside the driver
    // goes out. (The staged write is always the latest one.)
    void SendNoMore() {
        if (writer_ && !flight_.empty() && writer_->Withdraw())
            flight_.pop_back();
    }

    // Asked to stop: nothing more is sent.
    void Stopping() {
        stopping_ = true;
        if (!decided_)
            end_.stopBeforeOutcome = true;
    }

    // Takes the answers waiting, or waits for them within the time limit.
    // False when the run ends here.
    bool CollectAnswers() {
        const QueueResult q = run_.channel.Query();
        if (!q.ok()) {
            RunCallFailed(q);
            return false;
        }
        std::uint32_t n = 0;
        if (q.bytes > 0) {
            const ReadResult r = run_.channel.Read(q.bytes);
            if (!r.ok()) {
                RunCallFailed(r);
                return false;
            }
            n = r.got;
        }
        if (n == 0)
            return AwaitAnswers();
        lastProgressAt_ = run_.clock.NowMs();
        for (std::uint32_t i = 0; i < n; ++i)
            if (!TakeAnswer(run_.channel.answers()[i]))
                return false;
        return true;
    }

    // Nothing waiting: the blocks ahead are still being clocked out. A driver
    // that can wait wakes the run when answers arrive or a transfer of the
    // writes ahead ends (the time left is the bound); others are polled every
    // millisecond. The time limit for the next answer runs from the latest
    // answer or the latest write's return, whichever came last: a write
    // blocks until the chip has taken its bytes, which at a slow DCLK takes
    // seconds, and no answer is read meanwhile.
    bool AwaitAnswers() {
        const std::int64_t now = run_.clock.NowMs();
        if (writer_) {
            if (!WriterHealthy())
                return false;
            // A write inside the driver is bounded by the driver's write
            // limit; the time limit for an answer runs from its return.
            lastProgressAt_ = writer_->Busy() ? now : writer_->ReturnedAt(lastProgressAt_);
        }
        if (TimeElapsed(kTimeoutMs, lastProgressAt_, now)) {
            end_.how = DataEnd::NoAnswer;
            return false;
        }
        if (canWait_) {
            const auto left = static_cast<std::uint32_t>(kTimeoutMs - (now - lastProgressAt_));
            if (const WaitResult w = run_.device.WaitForIo(left); !w.ok()) {
                end_.DriverFailedWith(w);
                return false;
            }
        } else {
            run_.clock.SleepMs(1);
        }
        return true;
    }

    // One answer byte, checked against what it must be. False when the run
    // ends here.
    bool TakeAnswer(std::uint8_t b) {
        if (flight_.empty()) {
            end_.how = DataEnd::LostStep;  // an answer nobody asked for
            return false;
        }
        InFlight& w = flight_.front();
        if (w.answered < w.blockEnds.size()) {
            // A read of two bytes is checked once both are there.
            answer_[answerAt_++] = b;
            if (answerAt_ < status_.AnswerBytes())
                return true;
            answerAt_ = 0;
            const PinBytes levels = status_.Levels(answer_);
            if (!PinsAsDriven(run_.board, levels, DrivenPins::Data)) {
                end_.how = DataEnd::LostStep;
                return false;
            }
            const std::uint64_t blockEnd = w.blockEnds[w.answered++];
            if (!decided_) {
                // A stop asked for by now came before this answer was seen.
                const bool stopAsked = run_.ShouldStop();
                end_.block = blockEnd - end_.sent;
                end_.sent = blockEnd;
                run_.Progress(blockEnd, total_);
                if (status_.ConfDoneHigh(levels)) {
                    end_.how = DataEnd::ConfDone;
                    end_.stopBeforeOutcome = end_.stopBeforeOutcome || stopAsked;
                    decided_ = true;
                } else if (!status_.NStatusHigh(levels)) {
                    end_.how = DataEnd::NStatus;
                    decided_ = true;
                }
            }
        } else if (!w.markerStarted) {
            if (b != mpsse::kBadCommandReply) {
                end_.how = DataEnd::LostStep;
                return false;
            }
            w.markerStarted = true;
        } else {
            if (b != kWriteMarker) {
                end_.how = DataEnd::LostStep;
                return false;
            }
            flight_.pop_front();
        }
        return true;
    }

    RunContext& run_;
    ConfigurationFile& file_;
    const std::uint64_t total_;
    StreamEnd& end_;
    const StreamShape shape_;
    // Where the file's tail begins: from here commands of the shape's tail
    // block bytes. (A file that grows while it is sent is caught at the end
    // by ConfigurationFile::Unchanged.)
    const std::uint64_t tailStart_;
    std::deque<InFlight> flight_;
    std::vector<std::uint8_t> data_;
    std::uint64_t read_ = 0;
    bool endOfFile_ = false;
    bool decided_ = false;
    bool stopping_ = false;  // asked to stop: nothing more is sent
    std::int64_t lastProgressAt_;
    // The board's status read after each data command, and the bytes of
    // the answer being taken.
    const StatusPins status_;
    const std::vector<std::uint8_t> readCommands_;
    std::uint8_t answer_[2] = {0, 0};
    std::size_t answerAt_ = 0;
    const bool canWait_;
    // Without a writer thread, the one buffer writes are staged in.
    std::vector<std::uint8_t> staging_;
    // With one: the device's reporter while the thread runs, and what the
    // run's own calls reported meanwhile.
    ErrorReporter reporter_;
    std::vector<std::string> held_;
    // Destroyed first: its thread ends before the run's state goes.
    std::optional<StreamWriter> writer_;
};

void StreamWrites(RunContext& run, ConfigurationFile& file, std::uint64_t total,
                  std::uint32_t dclkHz, StreamEnd& end) {
    if (!AwaitNStatus(run, dclkHz, end))
        return;
    StreamedWrites(run, file, total, dclkHz, end).Run();
}

// ---- the stages of a configuration run ----

// Prepared for the data: the engine synchronised, the DCLK rate set up with
// the pins at idle, the file open, the module reset and at its baud rate.
struct Prepared {
    std::optional<RunResult> ended;  // the run ended in preparing
    DclkSetting dclk;
    std::uint64_t total = 0;  // the file's size
};

Prepared Prepare(RunContext& run, ConfigurationFile& file, const std::string& fileName,
                 const RunOptions& options) {
    Prepared p;
    auto end = [&p](RunResult r) {
        p.ended = std::move(r);
        return p;
    };
    // One reset right after the open empties the chip's buffers of what a
    // program before may have left there, so the synchronisation starts on
    // empty queues. The exact run keeps the documented order's three resets
    // (two here, one before the baud rate); the streamed run needs only this
    // one: each reset costs the driver library several control requests.
    const bool exact = options.policy == StreamPolicy::Exact;
    run.Tolerate(exact ? ResetDeviceTwice(run) : run.device.ResetDevice());
    EnterMpsseMode(run);
    // The streamed run asks for each answer at once rather than waiting out
    // the chip's latency timer twice.
    const SyncOutcome sync = SynchroniseMpsse(
        run, options.policy == StreamPolicy::Streamed ? SyncStyle::Prompt : SyncStyle::Documented);
    if (sync == SyncResult::QueryFailed || sync == SyncResult::WriteFailed)
        return end(DriverFailed(run, sync.failure));
    if (sync == SyncResult::Stopped)
        return end(Classified(run, StoppedUntouched()));
    if (sync != SyncResult::Synchronised)
        return end(Classified(run, Result(RunOutcome::EngineNotAnswering, kTextEngineSilent)));
    p.dclk = ChooseDclk(options.dclkHz);
    if (p.dclk.fastBase) {
        // Only a high-speed chip has the fast clock base; find out before the
        // FPGA's lines are touched.
        const SpeedProbe speed = ProbeChipSpeed(run);
        if (speed == ChipSpeed::FullSpeed)
            return end(Result(RunOutcome::ClockNotSupported,
                              "the module's chip is a full-speed one: its DCLK goes up to " +
                                  std::to_string(kFullSpeedMaxDclkHz / 1000000) + " MHz"));
        if (speed == ChipSpeed::Unknown) {
            if (speed.failure)
                return end(DriverFailed(run, speed.failure));
            return end(Classified(
                run, run.ShouldStop() ? StoppedUntouched()
                                      : Result(RunOutcome::EngineNotAnswering, kTextEngineSilent)));
        }
    }
    if (run.ShouldStop())
        return end(Classified(run, StoppedUntouched()));
    if (const CallResult set = SetClockAndPins(run, p.dclk); !set.ok())
        return end(DriverFailed(run, set));

    if (const Expected<void> opened = file.Open(fileName); !opened)
        return end(Result(RunOutcome::FileError, ReportFileError(run, opened.failure())));
    p.total = file.Size();

    if (exact)
        run.Tolerate(run.device.ResetDevice());
    run.Tolerate(run.device.SetBaudRate(kConfigurationBaudRate));
    // Limits on the data's writes and reads: one may wait until everything
    // in flight before it is clocked out at the run's DCLK rate (the streamed
    // run's writes in flight, or the exact run's one block, and what the
    // chip's own buffer holds, 4 KiB at most).
    constexpr std::uint64_t kChipBufferBytes = 4096;
    const std::uint64_t inFlight = kChipBufferBytes + (options.policy == StreamPolicy::Streamed
                                                           ? StreamShapeFor(p.dclk.hz).bytesAhead()
                                                           : kChunkSize);
    (void)run.device.SetTimeouts(TimeoutsFor(inFlight, p.dclk.hz));
    if (run.ShouldStop())
        return end(Classified(run, StoppedUntouched()));
    return p;
}

// The outcome of the data stage, before the file is checked and the
// USER_RESET pulse sent. The extra clocks (16 unless asked for another
// count) finish the FPGA's start-up; they follow CONF_DONE, and a file that
// ran out (the FPGA may still want them).
RunResult Outcome(RunContext& run, const StreamEnd& end, const RunOptions& options) {
    switch (end.how) {
        case DataEnd::ConfDone:
            if (const CallResult sent = SendExtraClocks(run, options.initClocks); !sent.ok())
                return DriverFailed(run, sent);
            return Result(RunOutcome::Passed, kOutcomePassed);
        case DataEnd::RanOut:
            if (const CallResult sent = SendExtraClocks(run, options.initClocks); !sent.ok())
                return DriverFailed(run, sent);
            return Result(RunOutcome::RanOutOfFile, kOutcomeRanOut);
        case DataEnd::NStatus:
            return Result(RunOutcome::NStatus, kOutcomeNStatus);
        case DataEnd::NStatusStayedLow:
            return Result(RunOutcome::NStatusStayedLow, kTextNStatusStayedLow);
        case DataEnd::NoAnswer:
            return Result(RunOutcome::EngineNotAnswering, kOutcomeNotAnswering);
        case DataEnd::LostStep:
            return Result(RunOutcome::LostStep, kTextLostStep);
        case DataEnd::DriverFailed:
        case DataEnd::Stopped:
        case DataEnd::FileError:
            break;
    }
    return DriverFailed(run, end.driverFailure);
}

}  // namespace

// A write that reaches into the tail holds one bulk command and at most the
// tail's blocks and one more (a tail that is not a whole number of blocks),
// each with 0x19, its length and a status read of up to two commands.
static_assert(kStreamWriteBytes + 5 * (2 + kStreamTailBytes / kChunkSize) + 2 <= kOutBufferSize,
              "a streamed write fits the transmit buffer");
static_assert(kStreamWriteBytes <= 65536, "a write's bulk is one 0x19 command");

StreamShape StreamShapeFor(std::uint32_t dclkHz) {
    StreamShape shape;
    if (dclkHz >= kDefaultDclkHz)
        return shape;
    // The bytes DCLK clocks out in kStreamAheadMs, shared by the writes in
    // flight: whole blocks where a write holds one, else at least one byte.
    const std::uint64_t ahead = static_cast<std::uint64_t>(dclkHz) * kStreamAheadMs / 8000;
    std::size_t perWrite = static_cast<std::size_t>(ahead / shape.writesInFlight);
    if (perWrite >= kChunkSize)
        perWrite -= perWrite % kChunkSize;
    shape.writeBytes = std::clamp<std::size_t>(perWrite, 1, kStreamWriteBytes);
    shape.tailBlockBytes = std::min(kChunkSize, shape.writeBytes);
    return shape;
}

StreamCounts StreamCountsFor(std::uint64_t fileBytes, std::uint32_t dclkHz) {
    const StreamShape shape = StreamShapeFor(dclkHz);
    const std::uint64_t tailStart = StreamTailStart(fileBytes);
    StreamCounts counts;
    for (std::uint64_t at = 0; at < fileBytes;) {
        const std::uint64_t writeEnd = std::min<std::uint64_t>(fileBytes, at + shape.writeBytes);
        ++counts.writes;
        while (at < writeEnd) {
            at += CommandBytes(at, writeEnd - at, tailStart, shape.tailBlockBytes);
            ++counts.dataCommands;
        }
    }
    return counts;
}

RunResult ProgramDevice(RunContext& run, const std::string& fileName, const RunOptions& options) {
    RunScope scope(run);
    if (fileName.empty()) {
        run.Status(kOutcomeNoFile);
        return Result(RunOutcome::NoFile, kOutcomeNoFile);
    }
    // The open's first queue query: a failure of it is gone on after.
    run.Tolerate(run.device.firstQuery());

    // ---- prepare ----
    const Prepared prepared = Prepare(run, scope.file, fileName, options);
    if (prepared.ended)
        return *prepared.ended;
    const std::uint64_t total = prepared.total;
    const DclkSetting& dclk = prepared.dclk;

    // ---- stream ----
    StreamEnd end;
    if (total > 0) {
        if (options.policy == StreamPolicy::Streamed)
            StreamWrites(run, scope.file, total, dclk.hz, end);
        else
            StreamExact(run, scope.file, total, dclk.hz, end);
    }
    auto withFigures = [&](RunResult r) {
        r.fileBytes = total;
        r.bytesSent = end.sent;
        if (end.block > 0)
            r.blockBytes = end.block;
        r.dclkHz = dclk.hz;
        r.nConfigPulsed = end.pulsed;
        r.stopBeforeConfDone = r.passed() && end.stopBeforeOutcome;
        return r;
    };
    if (end.how == DataEnd::FileError)
        return withFigures(Result(RunOutcome::FileError, end.fileError));
    if (end.how == DataEnd::Stopped) {
        // Asked to stop: the module is closed as soon as possible.
        (void)scope.file.Close();
        run.Tolerate(run.device.Close());
        return Classified(run, withFigures(end.pulsed ? Result(RunOutcome::Stopped, kTextStopped)
                                                      : StoppedUntouched()));
    }

    // ---- finish ----
    // A module that failed or lost step is sent nothing more, and gets no
    // USER_RESET pulse.
    RunResult r = withFigures(Outcome(run, end, options));
    const bool pulseUserReset =
        r.outcome != RunOutcome::DriverError && r.outcome != RunOutcome::LostStep;

    // The bytes sent must all be of one version of the file: one rewritten
    // in place while it was being sent fails the run, whatever the pins said.
    Expected<void> whole = scope.file.Unchanged();
    if (whole)
        whole = scope.file.Close();
    if (!whole) {
        // No USER_RESET pulse: the run ends here, and the module is released.
        return withFigures(Result(RunOutcome::FileError, ReportFileError(run, whole.failure())));
    }
    // A pulse that does not reach the module whole leaves the module's
    // state unknown: the run says the module failed, even after CONF_DONE.
    if (pulseUserReset) {
        if (const CallResult pulse = PulseDelivered(run); !pulse.ok())
            r = withFigures(DriverFailed(run, pulse));
    }
    run.Tolerate(run.device.Close());
    r = Classified(run, r);
    // Only now is the outcome settled, and its text handed on.
    if (const char* text = StatusText(r.outcome))
        run.Status(text);
    return r;
}

RunResult ResetUserDesign(RunContext& run) {
    RunScope scope(run);
    if (!run.board.userReset)
        return Result(RunOutcome::NoResetLine, kTextNoResetLine);
    run.Tolerate(run.device.firstQuery());
    // One reset empties the chip's buffers (see Prepare).
    run.Tolerate(run.device.ResetDevice());
    EnterMpsseMode(run);
    // An FPGA without CONF_DONE high is not synchronised with at all. The
    // pins are not set up yet, so the outputs an answer shows are not known
    // and not checked; one byte for the one read is.
    const PinRead confDone = ReadConfDone(run, DrivenPins::Unknown);
    RunResult r;
    if (!confDone.answered()) {
        r = UnansweredRead(run, confDone, kTextResetLostStep, kTextResetStopped);
    } else if (!confDone.confDone()) {
        r = Result(RunOutcome::NotConfigured, kTextNotConfigured);
    } else if (std::optional<RunResult> ended =
                   NotSynchronised(run, SynchroniseMpsse(run), kTextResetStopped)) {
        r = std::move(*ended);
    } else {
        const CallResult pulse = PulseDelivered(run);
        // A pulse that did not reach the module whole did not reset it.
        r = pulse.ok() ? Result(RunOutcome::Passed, kTextResetPulsed) : DriverFailed(run, pulse);
    }
    run.Tolerate(run.device.Close());
    return Classified(run, r);
}

FpgaState FpgaStateOf(bool nStatus, bool confDone) {
    if (confDone)
        return FpgaState::Configured;
    return nStatus ? FpgaState::Waiting : FpgaState::Error;
}

FpgaStateReading ReadFpgaState(RunContext& run) {
    RunScope scope(run);
    run.Tolerate(run.device.firstQuery());
    run.Tolerate(ResetDeviceTwice(run));
    EnterMpsseMode(run);
    FpgaStateReading out;
    RunResult& r = out.run;
    if (std::optional<RunResult> ended =
            NotSynchronised(run, SynchroniseMpsse(run), kTextStateStopped)) {
        r = std::move(*ended);
    } else if (const CallResult idle = SetPinsIdle(run); !idle.ok()) {
        r = DriverFailed(run, idle);
    } else {
        // The outputs are known now: an answer must show them at idle.
        const PinRead read = ReadPins(run, DrivenPins::Idle);
        if (read.answered()) {
            r = Result(RunOutcome::Passed, std::string());
            out.nStatus = read.nStatusHigh;
            out.confDone = read.confDoneHigh;
            out.state = FpgaStateOf(out.nStatus, out.confDone);
        } else {
            r = UnansweredRead(run, read, kTextStateLostStep, kTextStateStopped);
        }
    }
    run.Tolerate(run.device.Close());
    r = Classified(run, r);
    return out;
}

}  // namespace qv
