#include "runs.h"

#include <algorithm>
#include <deque>
#include <vector>

#include "config_file.h"
#include "device.h"
#include "device_list.h"
#include "reporter.h"

namespace qv {
namespace {

// Holds what a run has taken and gives it back on every path: the
// configuration file, the module (closed if the run opened it) and the
// session's handle as it was when the run started.
class RunScope {
public:
    explicit RunScope(Session& s) : s_(s) {
        s.SavedHandle = s.DeviceHandle;
        s.ClearFailures();
        s.CommandsDropped = false;
    }
    ~RunScope() {
        std::string ignored;
        file.Close(&ignored);
        CloseDeviceIfOpen(s_);
        s_.DeviceHandle = s_.SavedHandle;
    }
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;

    ConfigurationFile file;

private:
    Session& s_;
};

RunResult Result(RunOutcome outcome, std::string text) {
    RunResult r;
    r.outcome = outcome;
    r.text = std::move(text);
    return r;
}

// A run that did not pass because of a driver failure says so, whatever the
// FPGA-side outcome looked like: the module, not the FPGA, is at fault.
RunResult Classified(const Session& s, RunResult r) {
    if (!r.passed() && r.outcome != RunOutcome::FileError && s.driverFailures > 0) {
        r.outcome = RunOutcome::DriverError;
        r.text = s.firstDriverFailure;
    }
    return r;
}

// Reports a failure of the configuration file (its name and the reason are
// in the message) and returns the message.
std::string ReportFileError(Session& s, const std::string& message) {
    s.Report(message);
    return message;
}

bool OpenModule(Session& s, const std::string& name, const RunOptions& options) {
    return options.bySerial ? OpenDeviceBySerial(s, name) : OpenDeviceByName(s, name);
}

// Where the data stage ended.
struct StreamEnd {
    bool done = false;      // CONF_DONE was seen high
    bool pinsGood = true;   // nSTATUS was high at the last answered read
    // Why pins could not be read, when they could not.
    PinRead::Result failure = PinRead::Result::Answered;
    bool stopped = false;   // asked to stop, or a command sequence was lost
    std::uint64_t sent = 0;  // bytes up to the block after which the FPGA signalled
    std::string fileError;   // non-empty: a read of the file failed
};

// The exact policy: one write per block, both pins read after every block
// and once more after the read that finds the end of the file.
void StreamExact(Session& s, ConfigurationFile& file, std::uint64_t total, StreamEnd& end) {
    for (bool more = true; more;) {
        if (s.ShouldStop()) {
            end.stopped = true;
            return;
        }
        std::size_t got = 0;
        std::string error;
        if (!file.Read(s.ChunkBuffer, kChunkSize, &got, &error)) {
            end.fileError = ReportFileError(s, error);
            return;
        }
        if (got > 0) {
            ClockOutChunk(s, static_cast<std::uint32_t>(got));
            if (s.CommandsDropped) {
                end.stopped = true;
                return;
            }
            end.sent += got;
            s.Progress(end.sent, total);
        }
        const PinRead confDone = ReadConfDone(s);
        if (!confDone.answered()) {
            end.pinsGood = false;
            end.failure = confDone.result;
            return;
        }
        end.done = confDone.confDone();
        const PinRead nStatus = ReadNStatus(s);
        end.pinsGood = nStatus.nStatus();
        if (!nStatus.answered()) end.failure = nStatus.result;
        more = got > 0 && !end.done && end.pinsGood;
    }
}

// The streamed policy: writes of up to kStreamBlocksPerWrite blocks, each
// block followed by a pin read and each write by one send-immediate; up to
// kStreamWritesInFlight writes await their answers while the next goes out.
// Sending stops at the first answer with CONF_DONE high or nSTATUS low; the
// answers still outstanding are then collected, each within the time limit.
void StreamWrites(Session& s, ConfigurationFile& file, std::uint64_t total, StreamEnd& end) {
    struct InFlight {
        std::vector<std::uint64_t> blockEnds;  // file offset after each block
        std::size_t answered = 0;
        std::int64_t sentAt = 0;
    };
    std::deque<InFlight> flight;
    std::vector<std::uint8_t> data(kStreamBlocksPerWrite * kChunkSize);
    std::uint64_t read = 0;
    bool endOfFile = false;
    bool decided = false;
    // A write failed: once the answers in flight are in, read the pins as the
    // exact run does after every block, to learn whether the module is there.
    bool checkPins = false;
    std::int64_t lastAnswerAt = s.NowMs();

    for (;;) {
        while (!decided && !endOfFile && !checkPins && flight.size() < kStreamWritesInFlight) {
            if (s.ShouldStop()) {
                end.stopped = true;
                return;
            }
            std::size_t got = 0;
            std::string error;
            if (!file.Read(data.data(), data.size(), &got, &error)) {
                end.fileError = ReportFileError(s, error);
                return;
            }
            if (got < data.size()) endOfFile = true;
            if (got == 0) break;
            InFlight w;
            for (std::size_t at = 0; at < got; at += kChunkSize) {
                const std::size_t n = std::min(kChunkSize, got - at);
                const std::size_t length = n - 1;  // the engine clocks out length + 1 bytes
                AppendCommandByte(s, mpsse::kClockBytesOutFallingLsb);
                AppendCommandByte(s, static_cast<std::uint8_t>(length & 0xFF));
                AppendCommandByte(s, static_cast<std::uint8_t>(length >> 8));
                for (std::size_t i = 0; i < n; ++i) AppendCommandByte(s, data[at + i]);
                AppendCommandByte(s, mpsse::kReadLowPins);
                read += n;
                w.blockEnds.push_back(read);
            }
            AppendCommandByte(s, mpsse::kSendImmediate);
            const std::uint32_t failuresBefore = s.driverFailures;
            if (!SendCommands(s)) {
                end.stopped = true;
                return;
            }
            // A write the driver refused carries no pin reads, so no answers
            // will come for it; the run goes on with what it got, as the
            // exact run does after a failed block.
            if (s.driverFailures != failuresBefore) {
                checkPins = true;
                continue;
            }
            w.sentAt = s.NowMs();
            flight.push_back(std::move(w));
        }
        if (flight.empty()) {
            if (!checkPins) return;
            checkPins = false;
            const PinRead pinsNow = ReadPins(s);
            if (!pinsNow.answered()) {
                end.pinsGood = false;
                end.failure = pinsNow.result;
                return;
            }
            if (pinsNow.confDone()) {
                end.done = true;
                decided = true;
            } else if (!pinsNow.nStatus()) {
                end.pinsGood = false;
                decided = true;
            }
            continue;
        }

        if (GetDeviceQueueStatus(s) != kStatusOk) {
            end.pinsGood = false;
            end.failure = PinRead::Result::QueryFailed;
            return;
        }
        if (s.QueueBytes == 0) {
            const std::int64_t since = std::max(lastAnswerAt, flight.front().sentAt);
            if (TimeElapsed(kTimeoutMs, since, s.NowMs())) {
                end.pinsGood = false;
                end.failure = PinRead::Result::NoAnswer;
                return;
            }
            // Nothing waiting: the blocks ahead are still being clocked out.
            s.SleepMs(1);
            continue;
        }
        const std::uint32_t n = ReadDeviceBuffer(s, s.QueueBytes);
        if (n > 0) lastAnswerAt = s.NowMs();
        for (std::uint32_t i = 0; i < n && !flight.empty(); ++i) {
            InFlight& w = flight.front();
            const std::uint64_t blockEnd = w.blockEnds[w.answered++];
            if (!decided) {
                const std::uint8_t level = s.InBuffer[i];
                end.sent = blockEnd;
                s.Progress(blockEnd, total);
                if (level & pins::kConfDone) {
                    end.done = true;
                    decided = true;
                } else if (!(level & pins::kNStatus)) {
                    end.pinsGood = false;
                    decided = true;
                }
            }
            if (w.answered == w.blockEnds.size()) flight.pop_front();
        }
    }
}

}  // namespace

RunResult ProgramDevice(Session& s, const std::string& deviceName, const std::string& fileName,
                        const RunOptions& options) {
    RunScope scope(s);
    if (fileName.empty()) {
        s.Status(kOutcomeNoFile);
        return Result(RunOutcome::NoFile, kOutcomeNoFile);
    }

    // ---- prepare ----
    if (OpenModule(s, deviceName, options)) {
        ResetDeviceTwice(s);
        EnterMpsseMode(s);
    }
    // Synchronised even when the open failed: the first queue query then
    // fails, reports, and ends the run. The streamed run asks for each answer
    // at once rather than waiting out the chip's latency timer twice.
    const SyncResult sync = SynchroniseMpsse(
        s, options.policy == StreamPolicy::Streamed ? SyncStyle::Prompt : SyncStyle::Documented);
    if (sync != SyncResult::Synchronised)
        return Classified(s, Result(sync == SyncResult::QueryFailed ? RunOutcome::DriverError
                                                                    : RunOutcome::EngineNotAnswering,
                                    kTextEngineSilent));
    const DclkSetting dclk = ChooseDclk(options.dclkHz);
    if (dclk.fastBase) {
        // Only a high-speed chip has the fast clock base; find out before the
        // FPGA's lines are touched.
        const ChipSpeed speed = ProbeChipSpeed(s);
        if (speed == ChipSpeed::FullSpeed) {
            return Result(RunOutcome::ClockNotSupported,
                          "the module's chip is a full-speed one: its DCLK goes up to " +
                              std::to_string(kFullSpeedMaxDclkHz / 1000000) + " MHz");
        }
        if (speed == ChipSpeed::Unknown)
            return Classified(s, Result(RunOutcome::EngineNotAnswering, kTextEngineSilent));
    }
    SetClockAndPins(s, dclk);

    std::string fileError;
    if (!scope.file.Open(fileName, &fileError))
        return Result(RunOutcome::FileError, ReportFileError(s, fileError));
    const std::uint64_t total = scope.file.Size();

    ResetDevice(s);
    s.BaudRate = kConfigurationBaudRate;
    SetDeviceBaudRate(s);

    // ---- stream ----
    StreamEnd end;
    if (total > 0) {
        // Nothing is waited for between the nCONFIG pulse, its check and the
        // first block: the FPGA is ready long before the first byte arrives.
        const PinRead start = StartConfiguration(s);
        if (!start.answered()) {
            end.pinsGood = false;
            end.failure = start.result;
        } else if (!start.confDone()) {
            if (options.policy == StreamPolicy::Streamed)
                StreamWrites(s, scope.file, total, end);
            else
                StreamExact(s, scope.file, total, end);
        }
        if (!end.fileError.empty()) {
            RunResult r = Result(RunOutcome::FileError, end.fileError);
            r.fileBytes = total;
            r.bytesSent = end.sent;
            r.dclkHz = dclk.hz;
            return r;
        }
    }

    // ---- finish ----
    RunResult r;
    if (end.done) {
        SendExtraClocks(s);
        s.Status(kOutcomePassed);
        r = Result(RunOutcome::Passed, kOutcomePassed);
    } else if (end.stopped) {
        r = Result(RunOutcome::Stopped, kTextStopped);
        // Asked to stop: the module is closed as soon as possible.
        scope.file.Close(&fileError);
        CloseDeviceIfOpen(s);
        r.fileBytes = total;
        r.bytesSent = end.sent;
        r.dclkHz = dclk.hz;
        return Classified(s, r);
    } else if (!end.pinsGood && end.failure == PinRead::Result::NoAnswer) {
        s.Status(kOutcomeNotAnswering);
        r = Result(RunOutcome::EngineNotAnswering, kOutcomeNotAnswering);
    } else if (!end.pinsGood) {
        s.Status(kOutcomeNStatus);
        r = Result(RunOutcome::NStatus, kOutcomeNStatus);
    } else {
        // The file ended with nSTATUS good, the file was empty, or CONF_DONE
        // did not go low after the nCONFIG pulse.
        s.Status(kOutcomeRanOut);
        SendExtraClocks(s);
        r = Result(RunOutcome::RanOutOfFile, kOutcomeRanOut);
    }
    r.fileBytes = total;
    r.bytesSent = end.sent;
    r.dclkHz = dclk.hz;

    // The bytes sent must all be of one version of the file: one rewritten
    // in place while it was being sent fails the run, whatever the pins said.
    std::string closeError;
    if (!scope.file.Unchanged(&closeError) || !scope.file.Close(&closeError)) {
        // No USER_RESET pulse: the run ends here, and the module is released.
        const std::string message = ReportFileError(s, closeError);
        RunResult failed = Result(RunOutcome::FileError, message);
        failed.fileBytes = r.fileBytes;
        failed.bytesSent = r.bytesSent;
        failed.dclkHz = r.dclkHz;
        return failed;
    }
    PulseUserReset(s);
    CloseDeviceIfOpen(s);
    return Classified(s, r);
}

RunResult ResetUserDesign(Session& s, const std::string& deviceName, const RunOptions& options) {
    RunScope scope(s);
    if (!OpenModule(s, deviceName, options))
        return Classified(s, Result(RunOutcome::DriverError,
                                    std::string(options.bySerial ? "no attached module has the "
                                                                   "serial number \""
                                                                 : "no attached module is described \"") +
                                        deviceName + "\""));
    ResetDeviceTwice(s);
    EnterMpsseMode(s);
    // An FPGA without CONF_DONE high is not synchronised with at all.
    const PinRead confDone = ReadConfDone(s);
    RunResult r;
    if (!confDone.answered()) {
        r = Result(confDone.result == PinRead::Result::NoAnswer ? RunOutcome::EngineNotAnswering
                                                                 : RunOutcome::DriverError,
                   kTextEngineSilent);
    } else if (!confDone.confDone()) {
        r = Result(RunOutcome::NotConfigured, kTextNotConfigured);
    } else {
        const SyncResult sync = SynchroniseMpsse(s);
        if (sync == SyncResult::Synchronised) {
            r = Result(RunOutcome::Passed, kTextResetPulsed);
            PulseUserReset(s);
        } else {
            r = Result(sync == SyncResult::QueryFailed ? RunOutcome::DriverError
                                                       : RunOutcome::EngineNotAnswering,
                       kTextEngineSilent);
        }
    }
    CloseDeviceIfOpen(s);
    return Classified(s, r);
}

}  // namespace qv
