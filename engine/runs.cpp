#include "runs.h"

#include <algorithm>
#include <deque>
#include <vector>

#include "config_file.h"
#include "device.h"
#include "device_list.h"
#include "driver_port.h"
#include "driver_wait.h"
#include "reporter.h"

namespace qv {
namespace {

// Ends each streamed write: an invalid opcode, which the engine answers
// 0xFA 0xAB right after the write's pin answers.
constexpr std::uint8_t kWriteMarker = mpsse::kBadCommandProbe;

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
        (void)file.Close();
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

// A driver call failed (it was reported): the module or its driver, not the
// FPGA, is at fault. The first failure's message is the text.
RunResult DriverFailed(const Session& s) {
    return Result(RunOutcome::DriverError, s.firstDriverFailure.empty()
                                               ? std::string("the module or its driver failed")
                                               : s.firstDriverFailure);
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
        case RunOutcome::ClockNotSupported:
        case RunOutcome::FileError:
        case RunOutcome::Stopped:
            break;
    }
    return nullptr;
}

// Reports a failure of the configuration file (its name and the reason are
// in the message) and returns the message.
std::string ReportFileError(Session& s, const std::string& message) {
    s.Report(message);
    return message;
}

bool OpenModule(Session& s, const std::string& name, const RunOptions& options) {
    if (options.byPort)
        return OpenDeviceByPort(s, name);
    return options.bySerial ? OpenDeviceBySerial(s, name) : OpenDeviceByName(s, name);
}

// A module that could not be opened: the driver's refusal when there was one
// (it was reported), else that no attached module has the name (reported
// when `report`, and when there is a driver: without one the person has
// been told why already). Nothing more is asked of the driver: there is no
// handle to ask with.
RunResult NotOpened(const Session& s, const std::string& name, const RunOptions& options,
                    bool report) {
    if (s.driverFailures > 0)
        return DriverFailed(s);
    const std::string text =
        std::string(options.byPort     ? "no attached module is plugged into the USB port \""
                    : options.bySerial ? "no attached module has the serial number \""
                                       : "no attached module is described \"") +
        name + "\"";
    if (report && s.driver)
        s.Report(text);
    return Result(RunOutcome::DriverError, text);
}

// Stopped before the nCONFIG pulse: the FPGA holds what it held.
RunResult StoppedUntouched() {
    return Result(RunOutcome::Stopped, kTextStoppedUntouched);
}

// How the data stage ended.
enum class DataEnd {
    ConfDone,          // a checked answer showed CONF_DONE high
    NStatus,           // a checked answer showed nSTATUS low
    NStatusStayedLow,  // nSTATUS did not rise after the nCONFIG pulse
    NStatusLowAtData,  // exact: nSTATUS, never seen high since the pulse, was low after a block
    RanOut,            // the file ended, or configuration did not start, with CONF_DONE low
    NoAnswer,          // the engine did not answer within the time limit
    LostStep,          // the engine answered out of step with the commands
    DriverFailed,      // a write failed or was short, or a queue query or read failed
    Stopped,           // asked to stop
    FileError,         // a read of the file failed
};

struct StreamEnd {
    DataEnd how = DataEnd::RanOut;
    std::uint64_t sent = 0;  // bytes up to the block after which the FPGA signalled
    std::string fileError;   // DataEnd::FileError: the message
    bool pulsed = false;     // the nCONFIG pulse was sent (or its write tried)
};

// Why a pin read was not answered, as an end of the data stage.
DataEnd Unanswered(const PinRead& read) {
    switch (read.result) {
        case PinRead::Result::NoAnswer:
            return DataEnd::NoAnswer;
        case PinRead::Result::OutOfStep:
            return DataEnd::LostStep;
        case PinRead::Result::Stopped:
            return DataEnd::Stopped;
        case PinRead::Result::QueryFailed:
        case PinRead::Result::WriteFailed:
        case PinRead::Result::Answered:
            break;
    }
    return DataEnd::DriverFailed;
}

// The exact policy: the nCONFIG pulse and its check, then one write per
// block, both pins read after every block and once more after the read that
// finds the end of the file. Nothing is waited for between the pulse, its
// check and the first block: this is the documented wire order, but for the
// clocks that now hold nCONFIG low for the FPGA's tCFG (PulseNConfig).
//
// nSTATUS low after a block is the FPGA's error only once nSTATUS has been
// seen high since the pulse; before that the FPGA has not left reset (it
// ignored the clocks it got), and the run says so.
//
// A block whose write failed or was short ends the run here. (It used to be
// passed over: the pins were read as after any block, and an answer that
// read as CONF_DONE high, from an engine that took the next commands for the
// cut block's data, made the run pass with data missing; see the test
// ShortDataWriteFollowedByGarbageIsNeverAPass.)
void StreamExact(Session& s, ConfigurationFile& file, std::uint64_t total, std::uint32_t dclkHz,
                 StreamEnd& end) {
    end.pulsed = true;
    const PinRead start = StartConfiguration(s, dclkHz);
    if (!start.answered()) {
        end.how = Unanswered(start);
        return;
    }
    if (start.confDone()) {
        end.how = DataEnd::RanOut;  // configuration did not start
        return;
    }
    bool nStatusSeenHigh = start.nStatus();
    for (;;) {
        if (s.ShouldStop()) {
            end.how = DataEnd::Stopped;
            return;
        }
        const Expected<std::size_t> block = file.Read(s.ChunkBuffer, kChunkSize);
        if (!block) {
            end.how = DataEnd::FileError;
            end.fileError = ReportFileError(s, block.failure().text);
            return;
        }
        const std::size_t got = *block;
        if (got > 0) {
            if (!ClockOutChunk(s, static_cast<std::uint32_t>(got))) {
                end.how = DataEnd::DriverFailed;
                return;
            }
            end.sent += got;
            s.Progress(end.sent, total);
        }
        const PinRead confDone = ReadConfDone(s, DrivenPins::Data);
        if (!confDone.answered()) {
            end.how = Unanswered(confDone);
            return;
        }
        const PinRead nStatus = ReadNStatus(s, DrivenPins::Data);
        if (!nStatus.answered()) {
            end.how = Unanswered(nStatus);
            return;
        }
        if (confDone.confDone()) {
            end.how = DataEnd::ConfDone;
            return;
        }
        if (!nStatus.nStatus()) {
            end.how = nStatusSeenHigh ? DataEnd::NStatus : DataEnd::NStatusLowAtData;
            return;
        }
        nStatusSeenHigh = true;
        if (got == 0) {
            end.how = DataEnd::RanOut;
            return;
        }
    }
}

// The streamed run's start: the nCONFIG pulse, then pin reads until nSTATUS
// is high. The FPGA holds nSTATUS low for a while after nCONFIG is released
// and takes no data until it has risen; the first DCLK edge must follow it
// by a few microseconds more (2 us on Cyclone IV E, 10 us on the larger
// parts), which the round trip of the read that saw it rise and the write
// after it give many times over. True when the data may follow.
bool AwaitNStatus(Session& s, std::uint32_t dclkHz, StreamEnd& end) {
    end.pulsed = true;
    if (!PulseNConfig(s, dclkHz)) {
        end.how = DataEnd::DriverFailed;
        return false;
    }
    const std::int64_t released = s.NowMs();
    for (;;) {
        if (s.ShouldStop()) {
            end.how = DataEnd::Stopped;
            return false;
        }
        // Given up only on a low nSTATUS read that began after the limit.
        const std::int64_t readAt = s.NowMs();
        const PinRead pins = ReadPins(s, DrivenPins::Idle);
        if (!pins.answered()) {
            end.how = Unanswered(pins);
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
    }
}

// The streamed policy: writes of up to kStreamBlocksPerWrite blocks, each
// block followed by a pin read and each write by the marker 0xAB and one
// send-immediate; up to kStreamWritesInFlight writes await their answers
// while the next goes out. The answers must come exactly as asked for: each
// write's pin answers (each showing the outputs as driven), then the marker's
// echo 0xFA 0xAB. Anything else means bytes were lost on the way and the
// engine took data for commands or commands for data: the run ends as a lost
// step. Sending stops at the first answer with CONF_DONE high or nSTATUS low;
// the answers still outstanding are then collected and checked, each within
// the time limit. A stop request ends the sending too: the answers to what
// was sent are still collected, since one of them may show that the FPGA
// took its last byte (then the run ends as if nothing had been asked), and
// only when none does is the run stopped.
void StreamWrites(Session& s, ConfigurationFile& file, std::uint64_t total, std::uint32_t dclkHz,
                  StreamEnd& end) {
    if (!AwaitNStatus(s, dclkHz, end))
        return;

    struct InFlight {
        std::vector<std::uint64_t> blockEnds;  // file offset after each block
        std::size_t answered = 0;              // pin answers taken
        bool markerStarted = false;            // the marker echo's 0xFA taken
    };
    std::deque<InFlight> flight;
    std::vector<std::uint8_t> data(kStreamBlocksPerWrite * kChunkSize);
    std::uint64_t read = 0;
    bool endOfFile = false;
    bool decided = false;
    bool stopping = false;  // asked to stop: nothing more is sent
    // The time limit for the next answer runs from the latest answer or the
    // latest write's return, whichever came last: a write blocks until the
    // chip has taken its bytes, which at a slow DCLK takes seconds, and no
    // answer is read meanwhile.
    std::int64_t lastProgressAt = s.NowMs();
    // The driver's wait is in real time: a session with a sleep of its own
    // (modelled time) passes its waits through that sleep instead.
    const bool canWait = DriverCanWait(s) && !s.sleep;

    for (;;) {
        while (!decided && !stopping && !endOfFile && flight.size() < kStreamWritesInFlight) {
            if (s.ShouldStop()) {
                stopping = true;
                break;
            }
            const Expected<std::size_t> blocks = file.Read(data.data(), data.size());
            if (!blocks) {
                end.how = DataEnd::FileError;
                end.fileError = ReportFileError(s, blocks.failure().text);
                return;
            }
            const std::size_t got = *blocks;
            if (got < data.size())
                endOfFile = true;
            if (got == 0)
                break;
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
            AppendCommandByte(s, kWriteMarker);
            AppendCommandByte(s, mpsse::kSendImmediate);
            if (!SendCommands(s)) {
                end.how = DataEnd::DriverFailed;
                return;
            }
            lastProgressAt = s.NowMs();
            flight.push_back(std::move(w));
        }
        if (!stopping && s.ShouldStop())
            stopping = true;
        if (flight.empty()) {
            if (!decided)
                end.how = stopping ? DataEnd::Stopped : DataEnd::RanOut;
            return;
        }

        if (GetDeviceQueueStatus(s) != kStatusOk) {
            end.how = DataEnd::DriverFailed;
            return;
        }
        std::uint32_t n = 0;
        if (s.QueueBytes > 0) {
            DriverStatus status = kStatusOk;
            n = ReadDeviceBuffer(s, s.QueueBytes, &status);
            if (status != kStatusOk) {
                end.how = DataEnd::DriverFailed;
                return;
            }
        }
        if (n == 0) {
            const std::int64_t now = s.NowMs();
            if (TimeElapsed(kTimeoutMs, lastProgressAt, now)) {
                end.how = DataEnd::NoAnswer;
                return;
            }
            // Nothing waiting: the blocks ahead are still being clocked out.
            // A driver that can wait wakes the run when answers arrive or a
            // transfer of the writes ahead ends (the time left is the bound);
            // others are polled every millisecond.
            if (canWait) {
                std::uint32_t events = 0;
                const auto left = static_cast<std::uint32_t>(kTimeoutMs - (now - lastProgressAt));
                if (WaitForDeviceIo(s, left, &events) != kStatusOk) {
                    end.how = DataEnd::DriverFailed;
                    return;
                }
            } else {
                s.SleepMs(1);
            }
            continue;
        }
        lastProgressAt = s.NowMs();
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint8_t b = s.InBuffer[i];
            if (flight.empty()) {
                end.how = DataEnd::LostStep;  // an answer nobody asked for
                return;
            }
            InFlight& w = flight.front();
            if (w.answered < w.blockEnds.size()) {
                if (!PinsAsDriven(b, DrivenPins::Data)) {
                    end.how = DataEnd::LostStep;
                    return;
                }
                const std::uint64_t blockEnd = w.blockEnds[w.answered++];
                if (!decided) {
                    end.sent = blockEnd;
                    s.Progress(blockEnd, total);
                    if (b & pins::kConfDone) {
                        end.how = DataEnd::ConfDone;
                        decided = true;
                    } else if (!(b & pins::kNStatus)) {
                        end.how = DataEnd::NStatus;
                        decided = true;
                    }
                }
            } else if (!w.markerStarted) {
                if (b != mpsse::kBadCommandReply) {
                    end.how = DataEnd::LostStep;
                    return;
                }
                w.markerStarted = true;
            } else {
                if (b != kWriteMarker) {
                    end.how = DataEnd::LostStep;
                    return;
                }
                flight.pop_front();
            }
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
    // A module that was not opened ends the run here. (The documented run
    // synchronised even then, and its first queue query went to a handle
    // that never opened: a failure of a call that should not have been made.)
    // The person hears which module was not found (where the documented run
    // showed the failed queue query).
    if (!OpenModule(s, deviceName, options))
        return NotOpened(s, deviceName, options, true);
    ResetDeviceTwice(s);
    EnterMpsseMode(s);
    // The streamed run asks for each answer at once rather than waiting out
    // the chip's latency timer twice.
    const SyncResult sync = SynchroniseMpsse(
        s, options.policy == StreamPolicy::Streamed ? SyncStyle::Prompt : SyncStyle::Documented);
    if (sync == SyncResult::QueryFailed || sync == SyncResult::WriteFailed)
        return DriverFailed(s);
    if (sync == SyncResult::Stopped)
        return Classified(s, StoppedUntouched());
    if (sync != SyncResult::Synchronised)
        return Classified(s, Result(RunOutcome::EngineNotAnswering, kTextEngineSilent));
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
            return Classified(s, s.ShouldStop()
                                     ? StoppedUntouched()
                                     : Result(RunOutcome::EngineNotAnswering, kTextEngineSilent));
    }
    if (s.ShouldStop())
        return Classified(s, StoppedUntouched());
    if (!SetClockAndPins(s, dclk))
        return DriverFailed(s);

    if (const Expected<void> opened = scope.file.Open(fileName); !opened)
        return Result(RunOutcome::FileError, ReportFileError(s, opened.failure().text));
    const std::uint64_t total = scope.file.Size();

    ResetDevice(s);
    s.BaudRate = kConfigurationBaudRate;
    SetDeviceBaudRate(s);
    if (s.ShouldStop())
        return Classified(s, StoppedUntouched());

    // ---- stream ----
    StreamEnd end;
    if (total > 0) {
        if (options.policy == StreamPolicy::Streamed)
            StreamWrites(s, scope.file, total, dclk.hz, end);
        else
            StreamExact(s, scope.file, total, dclk.hz, end);
    }
    auto withFigures = [&](RunResult r) {
        r.fileBytes = total;
        r.bytesSent = end.sent;
        r.dclkHz = dclk.hz;
        r.nConfigPulsed = end.pulsed;
        return r;
    };
    if (end.how == DataEnd::FileError)
        return withFigures(Result(RunOutcome::FileError, end.fileError));
    if (end.how == DataEnd::Stopped) {
        // Asked to stop: the module is closed as soon as possible.
        (void)scope.file.Close();
        CloseDeviceIfOpen(s);
        return Classified(s, withFigures(end.pulsed ? Result(RunOutcome::Stopped, kTextStopped)
                                                    : StoppedUntouched()));
    }

    // ---- finish ----
    // The extra clocks (16 unless asked for another count) finish the FPGA's
    // start-up; they follow CONF_DONE, and a file that ran out (the FPGA may
    // still want them). A module that failed or lost step is sent nothing
    // more, and gets no USER_RESET pulse.
    RunResult r;
    switch (end.how) {
        case DataEnd::ConfDone:
            r = SendExtraClocks(s, options.initClocks) ? Result(RunOutcome::Passed, kOutcomePassed)
                                                       : DriverFailed(s);
            break;
        case DataEnd::RanOut:
            r = SendExtraClocks(s, options.initClocks)
                    ? Result(RunOutcome::RanOutOfFile, kOutcomeRanOut)
                    : DriverFailed(s);
            break;
        case DataEnd::NStatus:
            r = Result(RunOutcome::NStatus, kOutcomeNStatus);
            break;
        case DataEnd::NStatusStayedLow:
            r = Result(RunOutcome::NStatusStayedLow, kTextNStatusStayedLow);
            break;
        case DataEnd::NStatusLowAtData:
            r = Result(RunOutcome::NStatusStayedLow, kTextNStatusLowAtData);
            break;
        case DataEnd::NoAnswer:
            r = Result(RunOutcome::EngineNotAnswering, kOutcomeNotAnswering);
            break;
        case DataEnd::LostStep:
            r = Result(RunOutcome::LostStep, kTextLostStep);
            break;
        case DataEnd::DriverFailed:
        case DataEnd::Stopped:
        case DataEnd::FileError:
            r = DriverFailed(s);
            break;
    }
    const bool pulseUserReset =
        r.outcome != RunOutcome::DriverError && r.outcome != RunOutcome::LostStep;
    r = withFigures(r);

    // The bytes sent must all be of one version of the file: one rewritten
    // in place while it was being sent fails the run, whatever the pins said.
    Expected<void> whole = scope.file.Unchanged();
    if (whole)
        whole = scope.file.Close();
    if (!whole) {
        // No USER_RESET pulse: the run ends here, and the module is released.
        return withFigures(Result(RunOutcome::FileError, ReportFileError(s, whole.failure().text)));
    }
    // A pulse that does not reach the module whole leaves the module's
    // state unknown: the run says the module failed, even after CONF_DONE.
    // A driver that writes ahead has the pulse (and all before it) on its
    // way still: the run is not over until the chip has taken it.
    if (pulseUserReset && (!PulseUserReset(s) || !WrittenBytesDelivered(s, kTimeoutMs)))
        r = withFigures(DriverFailed(s));
    CloseDeviceIfOpen(s);
    r = Classified(s, r);
    // Only now is the outcome settled, and its text handed on.
    if (const char* text = StatusText(r.outcome))
        s.Status(text);
    return r;
}

RunResult ResetUserDesign(Session& s, const std::string& deviceName, const RunOptions& options) {
    RunScope scope(s);
    if (!OpenModule(s, deviceName, options))
        return NotOpened(s, deviceName, options, false);
    ResetDeviceTwice(s);
    EnterMpsseMode(s);
    // An FPGA without CONF_DONE high is not synchronised with at all. The
    // pins are not set up yet, so the outputs an answer shows are not known
    // and not checked; one byte for the one read is.
    const PinRead confDone = ReadConfDone(s, DrivenPins::Unknown);
    RunResult r;
    if (!confDone.answered()) {
        switch (confDone.result) {
            case PinRead::Result::NoAnswer:
                r = Result(RunOutcome::EngineNotAnswering, kTextEngineSilent);
                break;
            case PinRead::Result::OutOfStep:
                r = Result(RunOutcome::LostStep, kTextResetLostStep);
                break;
            case PinRead::Result::Stopped:
                r = Result(RunOutcome::Stopped, kTextResetStopped);
                break;
            default:
                r = DriverFailed(s);
                break;
        }
    } else if (!confDone.confDone()) {
        r = Result(RunOutcome::NotConfigured, kTextNotConfigured);
    } else {
        const SyncResult sync = SynchroniseMpsse(s);
        if (sync == SyncResult::Stopped || (sync == SyncResult::Synchronised && s.ShouldStop())) {
            r = Result(RunOutcome::Stopped, kTextResetStopped);
        } else if (sync != SyncResult::Synchronised) {
            r = sync == SyncResult::TimedOut
                    ? Result(RunOutcome::EngineNotAnswering, kTextEngineSilent)
                    : DriverFailed(s);
        } else if (PulseUserReset(s) && WrittenBytesDelivered(s, kTimeoutMs)) {
            r = Result(RunOutcome::Passed, kTextResetPulsed);
        } else {
            r = DriverFailed(s);  // the pulse did not reach the module whole
        }
    }
    CloseDeviceIfOpen(s);
    return Classified(s, r);
}

}  // namespace qv
