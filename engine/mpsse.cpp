#include "mpsse.h"

#include <algorithm>
#include <vector>

namespace qv {
namespace {

constexpr std::uint32_t kSlowBaseHalfHz = 6000000;   // 12 MHz base / 2
constexpr std::uint32_t kFastBaseHalfHz = 30000000;  // 60 MHz base / 2
constexpr std::uint32_t kMaxDivisorPlusOne = 0x10000;

// The data of the clocks after CONF_DONE: the idle pin levels' byte, as the
// documented 0x19 0x01 0x00 0x06 0x06 sends it for 16 clocks.
constexpr std::uint8_t kExtraClockData = pins::kIdle;
// The data of the clocks that hold nCONFIG low: DATA0 stays at its idle level.
constexpr std::uint8_t kPulseClockData = 0xFF;
// The most data bytes one 0x19 command clocks (its length is 16 bits).
constexpr std::uint32_t kMaxClockCommandBytes = 0x10000;

// 0x19 and its length for `n` data bytes (1 to kMaxClockCommandBytes).
void StageClockHeader(RunContext& run, std::uint32_t n) {
    const std::uint32_t length = n - 1;  // the engine clocks out length + 1 bytes
    AppendCommandByte(run, mpsse::kClockBytesOutFallingLsb);
    AppendCommandByte(run, static_cast<std::uint8_t>(length & 0xFF));
    AppendCommandByte(run, static_cast<std::uint8_t>(length >> 8));
}

// `n` bytes of `data` clocked out.
void StageClockBytes(RunContext& run, std::uint32_t n, std::uint8_t data) {
    StageClockHeader(run, n);
    for (std::uint32_t i = 0; i < n; ++i) AppendCommandByte(run, data);
}

// One byte's pins at `levels`, with the board's directions.
void StageByte(RunContext& run, bool high, const PinBytes& levels) {
    const PinBytes directions = BoardDirections(run.board);
    AppendCommandByte(run, high ? mpsse::kSetHighPins : mpsse::kSetLowPins);
    AppendCommandByte(run, high ? levels.high : levels.low);
    AppendCommandByte(run, high ? directions.high : directions.low);
}

// Every byte the board uses at its idle levels: the low byte, and the high
// byte when the board has pins there.
void StageIdle(RunContext& run) {
    const PinBytes idle = BoardIdle(run.board);
    StageByte(run, false, idle);
    if (UsesHighByte(run.board))
        StageByte(run, true, idle);
}

// A pulse on `pin`: the pins at idle, the pin's byte with the pin's line at
// `lineHigh` (the pin's level follows the board's polarity), what `during`
// stages, then that byte at idle again.
template <typename During>
void StagePulse(RunContext& run, const BoardPin& pin, bool lineHigh, During during) {
    StageIdle(run);
    StageByte(run, pin.high, IdleWithLine(run.board, pin, lineHigh));
    during();
    StageByte(run, pin.high, BoardIdle(run.board));
}

// Looks for the answer 0xFA `op` in the n bytes just read. `replyEnded` says
// whether the read before ended in 0xFA (so a leading `op` completes it) and
// is set to whether this one does.
bool FindReply(const RunContext& run, std::uint32_t n, std::uint8_t op, bool& replyEnded) {
    const std::uint8_t* in = run.channel.answers();
    bool found = n > 0 && replyEnded && in[0] == op;
    for (std::uint32_t i = 0; !found && i + 1 < n; ++i)
        found = in[i] == mpsse::kBadCommandReply && in[i + 1] == op;
    if (n > 0)
        replyEnded = in[n - 1] == mpsse::kBadCommandReply;
    return found;
}

// Throws away what is waiting in the receive queue. The query's failure when
// it failed (it reported that; its count is stale and must not be read); a
// failed read of what is thrown away is gone on after.
QueueResult DrainQueue(RunContext& run) {
    const QueueResult q = run.channel.Query();
    if (q.ok() && q.bytes > 0)
        run.Tolerate(run.channel.Read(q.bytes));
    return q;
}

// Reads the `waiting` bytes the queue holds, for a phase that looks at what
// it gets: a failed read is gone on after. The bytes read.
std::uint32_t ReadWaiting(RunContext& run, std::uint32_t waiting) {
    const ReadResult read = run.channel.Read(waiting);
    run.Tolerate(read);
    return read.got;
}

}  // namespace

DclkSetting ChooseDclk(std::uint32_t wantedHz) {
    DclkSetting d;
    if (wantedHz == 0)
        wantedHz = 1;
    d.fastBase = wantedHz > kFullSpeedMaxDclkHz;
    const std::uint32_t half = d.fastBase ? kFastBaseHalfHz : kSlowBaseHalfHz;
    // The smallest divisor whose rate is not above the wanted one.
    std::uint64_t plusOne = (std::uint64_t{half} + wantedHz - 1) / wantedHz;
    if (plusOne < 1)
        plusOne = 1;
    if (plusOne > kMaxDivisorPlusOne)
        plusOne = kMaxDivisorPlusOne;
    d.divisor = static_cast<std::uint16_t>(plusOne - 1);
    d.hz = static_cast<std::uint32_t>(half / plusOne);
    return d;
}

bool AppendCommandByte(RunContext& run, std::uint8_t b) {
    return run.channel.Append(b);
}

CallResult SendCommands(RunContext& run) {
    return run.channel.Send();
}

void EnterMpsseMode(RunContext& run) {
    run.device.SetBitMode(0x00, kBitModeMpsse);
}

CallResult ResetDeviceTwice(RunContext& run) {
    const CallResult first = run.device.ResetDevice();
    const CallResult second = run.device.ResetDevice();
    return first.ok() ? second : first;
}

CallResult SetClockAndPins(RunContext& run, const DclkSetting& dclk) {
    if (dclk.fastBase)
        AppendCommandByte(run, mpsse::kDivideBy5Off);
    AppendCommandByte(run, mpsse::kSetClockDivisor);
    AppendCommandByte(run, static_cast<std::uint8_t>(dclk.divisor & 0xFF));
    AppendCommandByte(run, static_cast<std::uint8_t>(dclk.divisor >> 8));
    StageIdle(run);
    return SendCommands(run);
}

std::uint32_t NConfigPulseBytes(std::uint32_t dclkHz) {
    constexpr std::uint64_t kNsPerByteOfClocks = 8ull * 1000000000ull;
    const std::uint64_t bytes =
        (std::uint64_t{kNConfigLowNs} * dclkHz + kNsPerByteOfClocks - 1) / kNsPerByteOfClocks;
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(bytes, 1));
}

// Once nCONFIG was set low and high again by two 0x80 commands back to back:
// the pulse then lasted as long as the chip takes for one command (about
// 150 ns on a high-speed chip by the figures of an application note; 48 or
// 249 ns in the simulated module's model), shorter than even Cyclone 10 LP's
// 500 ns tCFG, and an FPGA could ignore it; see the simulated module's test
// PinCommandsBackToBackMakeAPulseTooShortForEveryFamily.
CallResult PulseNConfig(RunContext& run, std::uint32_t dclkHz) {
    StagePulse(run, run.board.nConfig, false,
               [&] { StageClockBytes(run, NConfigPulseBytes(dclkHz), kPulseClockData); });
    return SendCommands(run);
}

CallResult PulseUserReset(RunContext& run) {
    if (!run.board.userReset)
        return CallResult{};
    StagePulse(run, *run.board.userReset, true, [] {});
    return SendCommands(run);
}

CallResult SetPinsIdle(RunContext& run) {
    StageIdle(run);
    return SendCommands(run);
}

bool PinsAsDriven(const Board& board, const PinBytes& levels, DrivenPins driven) {
    if (driven == DrivenPins::Unknown)
        return true;
    const PinBytes checked = CheckedOutputs(board, driven == DrivenPins::Data);
    const PinBytes idle = BoardIdle(board);
    return (levels.low & checked.low) == (idle.low & checked.low) &&
           (levels.high & checked.high) == (idle.high & checked.high);
}

PinRead ReadPins(RunContext& run, DrivenPins driven) {
    PinRead read;
    auto failed = [&read](PinRead::Result result, const CallResult& call) {
        read.result = result;
        read.failure = call.failure();
        return read;
    };
    const QueueResult before = run.channel.Query();
    if (!before.ok())
        return failed(PinRead::Result::QueryFailed, before);
    if (before.bytes > 0) {
        const ReadResult stale = run.channel.Read(before.bytes);
        run.Tolerate(stale);
        // During the data every answer asked for has been taken: these were not.
        if (driven == DrivenPins::Data && stale.got > 0) {
            read.level = run.channel.answers()[0];
            read.result = PinRead::Result::OutOfStep;
            return read;
        }
    }
    const StatusPins status = StatusPinsOf(run.board);
    for (const std::uint8_t command : status.ReadCommands()) AppendCommandByte(run, command);
    AppendCommandByte(run, mpsse::kSendImmediate);
    if (const CallResult sent = SendCommands(run); !sent.ok())
        return failed(PinRead::Result::WriteFailed, sent);
    // Poll without pausing (the answer is normally there within a USB frame),
    // but never longer than the time limit: a module that has gone silent
    // would otherwise hold the run here for good. A read of two bytes waits
    // until both are there.
    const std::size_t expected = status.AnswerBytes();
    std::uint8_t answer[2] = {0, 0};
    std::size_t got = 0;
    const std::int64_t start = run.clock.NowMs();
    const bool stoppable = driven != DrivenPins::Data;
    for (;;) {
        std::uint32_t waiting = 0;
        for (;;) {
            const QueueResult q = run.channel.Query();
            if (!q.ok())
                return failed(PinRead::Result::QueryFailed, q);
            waiting = q.bytes;
            if (waiting > 0)
                break;
            if (stoppable && run.ShouldStop()) {
                read.result = PinRead::Result::Stopped;
                return read;
            }
            if (TimeElapsed(kTimeoutMs, start, run.clock.NowMs()))
                return read;  // no answer
        }
        // A read that fails brings no answer (and the run that waited for it
        // a driver failure to say).
        const std::uint32_t n = ReadWaiting(run, waiting);
        if (n == 0)
            return read;
        if (got == 0)
            read.level = run.channel.answers()[0];
        if (got + n > expected) {
            read.result = PinRead::Result::OutOfStep;
            return read;
        }
        std::copy(run.channel.answers(), run.channel.answers() + n, answer + got);
        got += n;
        if (got == expected)
            break;
    }
    // One byte for each read command: anything more means commands and
    // answers no longer pair up, and bytes that show other outputs than
    // those driven are no answer to the read at all (0xFA, the start of a
    // bad-command answer, and 0xFF both show USER_RESET high).
    read.levels = status.Levels(answer);
    if (!PinsAsDriven(run.board, read.levels, driven)) {
        read.result = PinRead::Result::OutOfStep;
        return read;
    }
    read.result = PinRead::Result::Answered;
    read.nStatusHigh = status.NStatusHigh(read.levels);
    read.confDoneHigh = status.ConfDoneHigh(read.levels);
    return read;
}

PinRead ReadConfDone(RunContext& run, DrivenPins driven) {
    return ReadPins(run, driven);
}

PinRead ReadNStatus(RunContext& run, DrivenPins driven) {
    return ReadPins(run, driven);
}

CallResult ClockOutChunk(RunContext& run, const std::uint8_t* data, std::uint32_t n) {
    if (n == 0 || n > kChunkSize) {
        CallResult refused;
        refused.message = "a data block of " + std::to_string(n) + " bytes is not sent";
        return refused;
    }
    StageClockHeader(run, n);
    for (std::uint32_t i = 0; i < n; ++i) AppendCommandByte(run, data[i]);
    return SendCommands(run);
}

std::uint32_t InitClocksSent(std::uint32_t clocks) {
    return (clocks + 7) / 8 * 8;
}

CallResult SendExtraClocks(RunContext& run, std::uint32_t clocks) {
    clocks = std::min(clocks, kMaxInitClocks);
    static_assert(kMaxInitClockBytesPerWrite <= kMaxClockCommandBytes &&
                      kMaxInitClockBytesPerWrite + 3 <= kOutBufferSize,
                  "a write of init clocks is one command that fits the staging buffer");
    for (std::uint32_t left = InitClocksSent(clocks) / 8; left > 0;) {
        const std::uint32_t n = std::min(left, kMaxInitClockBytesPerWrite);
        StageClockBytes(run, n, kExtraClockData);
        if (const CallResult sent = SendCommands(run); !sent.ok())
            return sent;
        left -= n;
    }
    return CallResult{};
}

CallResult WrittenBytesDelivered(RunContext& run, std::uint32_t timeoutMs) {
    if (!run.device.CanWait())
        return CallResult{};
    const std::int64_t start = run.clock.NowMs();
    std::uint32_t wait = 0;  // the first look does not wait
    for (;;) {
        const WaitResult w = run.device.WaitForIo(wait);
        if (!w.ok())
            return w;
        if (w.events & kDriverWaitAllSent)
            return CallResult{};
        const std::int64_t spent = run.clock.NowMs() - start;
        if (spent >= timeoutMs)
            return run.device.Fail("FT_Write - the module did not take the bytes written within " +
                                   std::to_string(timeoutMs) + " ms");
        // The driver's wait is in real time: a run on a modelled clock lets
        // its time pass through that clock's sleep.
        if (run.clock.modelled()) {
            run.clock.SleepMs(1);
            wait = 0;
        } else {
            wait = static_cast<std::uint32_t>(timeoutMs - spent);
        }
    }
}

bool TimeElapsed(std::int64_t limit, std::int64_t start, std::int64_t now) {
    return now - start >= limit;
}

SyncOutcome SynchroniseMpsse(RunContext& run, SyncStyle style) {
    const bool prompt = style == SyncStyle::Prompt;
    SyncOutcome out;
    auto ended = [&out](SyncResult result, const CallResult* call = nullptr) {
        out.result = result;
        if (call)
            out.failure = call->failure();
        return out;
    };
    if (const QueueResult drained = DrainQueue(run); !drained.ok())
        return ended(SyncResult::QueryFailed, &drained);

    // First phase: one more 0xAA every pass until a read ends with the echo
    // 0xFA 0xAA. Only the last byte of a read counts, so an answer whose 0xAA
    // is still on its way is not taken for the echo.
    std::int64_t start = run.clock.NowMs();
    bool echoSeen = false;
    bool timedOut = false;
    bool replyEndedLastRead = false;  // Prompt: the previous read ended in 0xFA
    QueueResult failedQuery;
    for (;;) {
        if (run.ShouldStop())
            return ended(SyncResult::Stopped);
        AppendCommandByte(run, mpsse::kBadCommandEcho);
        if (prompt)
            AppendCommandByte(run, mpsse::kSendImmediate);
        if (const CallResult sent = SendCommands(run); !sent.ok())
            return ended(SyncResult::WriteFailed, &sent);
        const QueueResult q = run.channel.Query();
        // A failed query's count stands as the driver left it: 0.
        if (q.bytes == 0)
            run.clock.YieldNow();
        timedOut = TimeElapsed(kTimeoutMs, start, run.clock.NowMs());
        if (q.bytes == 0 && q.ok() && !timedOut)
            continue;
        if (!q.ok())
            failedQuery = q;
        if (q.bytes > 0) {
            const std::uint32_t n = ReadWaiting(run, q.bytes);
            if (prompt) {
                // Any whole echo counts, also one split across two reads.
                echoSeen = FindReply(run, n, mpsse::kBadCommandEcho, replyEndedLastRead);
            } else if (n >= 1 && run.channel.answers()[n - 1] == mpsse::kBadCommandEcho) {
                echoSeen = true;
            }
        }
        if (echoSeen || !failedQuery.ok() || timedOut)
            break;
    }
    if (!failedQuery.ok())
        return ended(SyncResult::QueryFailed, &failedQuery);
    // An echo seen in the pass that also saw the time limit does not count.
    if (timedOut)
        return ended(SyncResult::TimedOut);

    // Second phase: one 0xAB, then look for the pair 0xFA 0xAB within each
    // read by itself; late answers to the first phase's 0xAA are passed over.
    AppendCommandByte(run, mpsse::kBadCommandProbe);
    if (prompt)
        AppendCommandByte(run, mpsse::kSendImmediate);
    if (const CallResult sent = SendCommands(run); !sent.ok())
        return ended(SyncResult::WriteFailed, &sent);
    start = run.clock.NowMs();
    bool found = false;
    replyEndedLastRead = false;
    for (;;) {
        if (run.ShouldStop())
            return ended(SyncResult::Stopped);
        const QueueResult q = run.channel.Query();
        if (q.bytes == 0)
            run.clock.YieldNow();
        timedOut = TimeElapsed(kTimeoutMs, start, run.clock.NowMs());
        if (q.bytes == 0 && q.ok() && !timedOut)
            continue;
        if (!q.ok())
            return ended(SyncResult::QueryFailed, &q);
        if (q.bytes > 0) {
            const std::uint32_t n = ReadWaiting(run, q.bytes);
            bool carried = prompt && replyEndedLastRead;
            found = FindReply(run, n, mpsse::kBadCommandProbe, carried);
            replyEndedLastRead = prompt && carried;
        }
        // A pair found in the pass that also saw the time limit still counts.
        if (timedOut || found)
            break;
    }
    return ended(found ? SyncResult::Synchronised : SyncResult::TimedOut);
}

SpeedProbe ProbeChipSpeed(RunContext& run) {
    SpeedProbe out;
    auto unknown = [&out](const CallResult* call = nullptr) {
        if (call)
            out.failure = call->failure();
        return out;
    };
    if (const QueueResult drained = DrainQueue(run); !drained.ok())
        return unknown(&drained);
    AppendCommandByte(run, mpsse::kDivideBy5Off);
    AppendCommandByte(run, mpsse::kBadCommandProbe);
    AppendCommandByte(run, mpsse::kSendImmediate);
    if (const CallResult sent = SendCommands(run); !sent.ok())
        return unknown(&sent);
    // Collect the answer until the probe's 0xFA 0xAB; whatever comes before
    // it is the answer to 0x8A (nothing from a high-speed chip).
    std::vector<std::uint8_t> answer;
    const std::int64_t start = run.clock.NowMs();
    for (;;) {
        if (run.ShouldStop())
            return unknown();
        const QueueResult q = run.channel.Query();
        if (!q.ok())
            return unknown(&q);
        if (q.bytes > 0) {
            const std::uint32_t n = ReadWaiting(run, q.bytes);
            answer.insert(answer.end(), run.channel.answers(), run.channel.answers() + n);
            for (std::size_t i = 0; i + 1 < answer.size(); ++i) {
                if (answer[i] != mpsse::kBadCommandReply)
                    continue;
                if (answer[i + 1] == mpsse::kDivideBy5Off) {
                    out.speed = ChipSpeed::FullSpeed;
                    return out;
                }
                if (answer[i + 1] == mpsse::kBadCommandProbe) {
                    out.speed = ChipSpeed::HighSpeed;
                    return out;
                }
            }
        } else {
            run.clock.YieldNow();
        }
        if (TimeElapsed(kTimeoutMs, start, run.clock.NowMs()))
            return unknown();
    }
}

}  // namespace qv
