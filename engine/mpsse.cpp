#include "mpsse.h"

#include <algorithm>
#include <vector>

#include "device.h"

namespace qv {
namespace {

constexpr std::uint32_t kSlowBaseHalfHz = 6000000;   // 12 MHz base / 2
constexpr std::uint32_t kFastBaseHalfHz = 30000000;  // 60 MHz base / 2
constexpr std::uint32_t kMaxDivisorPlusOne = 0x10000;

constexpr std::uint8_t kNConfigLow = pins::kIdle & ~pins::kNConfig;      // 0x02
constexpr std::uint8_t kUserResetHigh = pins::kIdle | pins::kUserReset;  // 0x86
// The data of the clocks after CONF_DONE: the idle pin levels' byte, as the
// documented 0x19 0x01 0x00 0x06 0x06 sends it for 16 clocks.
constexpr std::uint8_t kExtraClockData = pins::kIdle;
// The data of the clocks that hold nCONFIG low: DATA0 stays at its idle level.
constexpr std::uint8_t kPulseClockData = 0xFF;
// The most data bytes one 0x19 command clocks (its length is 16 bits).
constexpr std::uint32_t kMaxClockCommandBytes = 0x10000;

// 0x19 and its length for `n` data bytes (1 to kMaxClockCommandBytes).
void StageClockHeader(Session& s, std::uint32_t n) {
    const std::uint32_t length = n - 1;  // the engine clocks out length + 1 bytes
    AppendCommandByte(s, mpsse::kClockBytesOutFallingLsb);
    AppendCommandByte(s, static_cast<std::uint8_t>(length & 0xFF));
    AppendCommandByte(s, static_cast<std::uint8_t>(length >> 8));
}

// `n` bytes of `data` clocked out.
void StageClockBytes(Session& s, std::uint32_t n, std::uint8_t data) {
    StageClockHeader(s, n);
    for (std::uint32_t i = 0; i < n; ++i) AppendCommandByte(s, data);
}

void StagePins(Session& s, std::uint8_t level) {
    AppendCommandByte(s, mpsse::kSetLowPins);
    AppendCommandByte(s, level);
    AppendCommandByte(s, pins::kDirections);
}

// Looks for the answer 0xFA `op` in the n bytes just read. `replyEnded` says
// whether the read before ended in 0xFA (so a leading `op` completes it) and
// is set to whether this one does.
bool FindReply(Session& s, std::uint32_t n, std::uint8_t op, bool& replyEnded) {
    bool found = n > 0 && replyEnded && s.InBuffer[0] == op;
    for (std::uint32_t i = 0; !found && i + 1 < n; ++i)
        found = s.InBuffer[i] == mpsse::kBadCommandReply && s.InBuffer[i + 1] == op;
    if (n > 0)
        replyEnded = s.InBuffer[n - 1] == mpsse::kBadCommandReply;
    return found;
}

// Throws away what is waiting in the receive queue. False when the query
// failed (it reported that; its count is stale and must not be read).
bool DrainQueue(Session& s) {
    if (GetDeviceQueueStatus(s) != kStatusOk)
        return false;
    if (s.QueueBytes > 0)
        ReadDeviceBuffer(s, s.QueueBytes);
    return true;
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

bool AppendCommandByte(Session& s, std::uint8_t b) {
    if (s.CommandLength >= s.OutBuffer.size()) {
        s.StagingOverflowed = true;
        return false;
    }
    s.OutBuffer[s.CommandLength++] = b;
    return true;
}

bool SendCommands(Session& s) {
    const std::uint32_t length = s.CommandLength;
    s.CommandLength = 0;
    if (s.StagingOverflowed) {
        // Part of the sequence is missing: sending the rest would feed the
        // engine a command cut in two.
        s.ReportDriverFailure("Command staging overflow: the sequence does not fit the " +
                              std::to_string(s.OutBuffer.size()) +
                              "-byte transmit buffer and was not sent");
        s.StagingOverflowed = false;
        s.CommandsDropped = true;
        return false;
    }
    // An earlier sequence did not arrive whole: whatever follows it could be
    // taken as the rest of a command cut short.
    if (s.CommandsDropped)
        return false;
    if (!WriteDeviceBuffer(s, length).complete()) {
        s.CommandsDropped = true;
        return false;
    }
    return true;
}

void EnterMpsseMode(Session& s) {
    SetDeviceBitMode(s, 0x00, kBitModeMpsse);
}

void ResetDeviceTwice(Session& s) {
    ResetDevice(s);
    ResetDevice(s);
}

bool SetClockAndPins(Session& s, const DclkSetting& dclk) {
    if (dclk.fastBase)
        AppendCommandByte(s, mpsse::kDivideBy5Off);
    AppendCommandByte(s, mpsse::kSetClockDivisor);
    AppendCommandByte(s, static_cast<std::uint8_t>(dclk.divisor & 0xFF));
    AppendCommandByte(s, static_cast<std::uint8_t>(dclk.divisor >> 8));
    StagePins(s, pins::kIdle);
    return SendCommands(s);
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
bool PulseNConfig(Session& s, std::uint32_t dclkHz) {
    StagePins(s, pins::kIdle);
    StagePins(s, kNConfigLow);
    StageClockBytes(s, NConfigPulseBytes(dclkHz), kPulseClockData);
    StagePins(s, pins::kIdle);
    return SendCommands(s);
}

PinRead StartConfiguration(Session& s, std::uint32_t dclkHz) {
    if (!PulseNConfig(s, dclkHz)) {
        PinRead read;
        read.result = PinRead::Result::WriteFailed;
        return read;
    }
    return ReadPins(s, DrivenPins::Idle);
}

bool PulseUserReset(Session& s) {
    StagePins(s, pins::kIdle);
    StagePins(s, kUserResetHigh);
    StagePins(s, pins::kIdle);
    return SendCommands(s);
}

bool PinsAsDriven(std::uint8_t level, DrivenPins driven) {
    switch (driven) {
        case DrivenPins::Unknown:
            return true;
        case DrivenPins::Idle:
            return (level & pins::kCheckedAtIdle) == (pins::kIdle & pins::kCheckedAtIdle);
        case DrivenPins::Data:
            return (level & pins::kCheckedDuringData) == (pins::kIdle & pins::kCheckedDuringData);
    }
    return false;
}

PinRead ReadPins(Session& s, DrivenPins driven) {
    PinRead read;
    if (GetDeviceQueueStatus(s) != kStatusOk) {
        read.result = PinRead::Result::QueryFailed;
        return read;
    }
    if (s.QueueBytes > 0) {
        const std::uint32_t stale = ReadDeviceBuffer(s, s.QueueBytes);
        // During the data every answer asked for has been taken: these were not.
        if (driven == DrivenPins::Data && stale > 0) {
            read.level = s.InBuffer[0];
            read.result = PinRead::Result::OutOfStep;
            return read;
        }
    }
    AppendCommandByte(s, mpsse::kReadLowPins);
    AppendCommandByte(s, mpsse::kSendImmediate);
    if (!SendCommands(s)) {
        read.result = PinRead::Result::WriteFailed;
        return read;
    }
    // Poll without pausing (the answer is normally there within a USB frame),
    // but never longer than the time limit: a module that has gone silent
    // would otherwise hold the run here for good.
    const std::int64_t start = s.NowMs();
    const bool stoppable = driven != DrivenPins::Data;
    for (;;) {
        if (GetDeviceQueueStatus(s) != kStatusOk) {
            read.result = PinRead::Result::QueryFailed;
            return read;
        }
        if (s.QueueBytes > 0)
            break;
        if (stoppable && s.ShouldStop()) {
            read.result = PinRead::Result::Stopped;
            return read;
        }
        if (TimeElapsed(kTimeoutMs, start, s.NowMs()))
            return read;  // no answer
    }
    const std::uint32_t n = ReadDeviceBuffer(s, s.QueueBytes);
    if (n == 0)
        return read;
    read.level = s.InBuffer[0];
    // One 0x81, one byte: anything else means commands and answers no longer
    // pair up, and a byte that shows other outputs than those driven is not
    // an answer to 0x81 at all (0xFA, the start of a bad-command answer, and
    // 0xFF both show USER_RESET high).
    read.result = n == 1 && PinsAsDriven(read.level, driven) ? PinRead::Result::Answered
                                                             : PinRead::Result::OutOfStep;
    return read;
}

PinRead ReadConfDone(Session& s, DrivenPins driven) {
    return ReadPins(s, driven);
}

PinRead ReadNStatus(Session& s, DrivenPins driven) {
    return ReadPins(s, driven);
}

bool ClockOutChunk(Session& s, std::uint32_t n) {
    if (n == 0 || n > kChunkSize)
        return false;
    StageClockHeader(s, n);
    for (std::uint32_t i = 0; i < n; ++i) AppendCommandByte(s, s.ChunkBuffer[i]);
    return SendCommands(s);
}

std::uint32_t InitClocksSent(std::uint32_t clocks) {
    return (clocks + 7) / 8 * 8;
}

bool SendExtraClocks(Session& s, std::uint32_t clocks) {
    clocks = std::min(clocks, kMaxInitClocks);
    static_assert(kMaxInitClockBytesPerWrite <= kMaxClockCommandBytes &&
                      kMaxInitClockBytesPerWrite + 3 <= kOutBufferSize,
                  "a write of init clocks is one command that fits the staging buffer");
    for (std::uint32_t left = InitClocksSent(clocks) / 8; left > 0;) {
        const std::uint32_t n = std::min(left, kMaxInitClockBytesPerWrite);
        StageClockBytes(s, n, kExtraClockData);
        if (!SendCommands(s))
            return false;
        left -= n;
    }
    return true;
}

bool TimeElapsed(std::int64_t limit, std::int64_t start, std::int64_t now) {
    return now - start >= limit;
}

SyncResult SynchroniseMpsse(Session& s, SyncStyle style) {
    const bool prompt = style == SyncStyle::Prompt;
    if (!DrainQueue(s))
        return SyncResult::QueryFailed;

    // First phase: one more 0xAA every pass until a read ends with the echo
    // 0xFA 0xAA. Only the last byte of a read counts, so an answer whose 0xAA
    // is still on its way is not taken for the echo.
    std::int64_t start = s.NowMs();
    bool echoSeen = false;
    bool queryFailed = false;
    bool timedOut = false;
    bool replyEndedLastRead = false;  // Prompt: the previous read ended in 0xFA
    for (;;) {
        if (s.ShouldStop())
            return SyncResult::Stopped;
        AppendCommandByte(s, mpsse::kBadCommandEcho);
        if (prompt)
            AppendCommandByte(s, mpsse::kSendImmediate);
        if (!SendCommands(s))
            return SyncResult::WriteFailed;
        const DriverStatus st = GetDeviceQueueStatus(s);
        if (s.QueueBytes == 0)
            s.YieldNow();
        timedOut = TimeElapsed(kTimeoutMs, start, s.NowMs());
        if (s.QueueBytes == 0 && st == kStatusOk && !timedOut)
            continue;
        if (st != kStatusOk)
            queryFailed = true;
        if (s.QueueBytes > 0) {
            const std::uint32_t n = ReadDeviceBuffer(s, s.QueueBytes);
            if (prompt) {
                // Any whole echo counts, also one split across two reads.
                echoSeen = FindReply(s, n, mpsse::kBadCommandEcho, replyEndedLastRead);
            } else if (n >= 1 && s.InBuffer[n - 1] == mpsse::kBadCommandEcho) {
                echoSeen = true;
            }
        }
        if (echoSeen || queryFailed || timedOut)
            break;
    }
    if (queryFailed)
        return SyncResult::QueryFailed;
    // An echo seen in the pass that also saw the time limit does not count.
    if (timedOut)
        return SyncResult::TimedOut;

    // Second phase: one 0xAB, then look for the pair 0xFA 0xAB within each
    // read by itself; late answers to the first phase's 0xAA are passed over.
    AppendCommandByte(s, mpsse::kBadCommandProbe);
    if (prompt)
        AppendCommandByte(s, mpsse::kSendImmediate);
    if (!SendCommands(s))
        return SyncResult::WriteFailed;
    start = s.NowMs();
    bool found = false;
    replyEndedLastRead = false;
    for (;;) {
        if (s.ShouldStop())
            return SyncResult::Stopped;
        const DriverStatus st = GetDeviceQueueStatus(s);
        if (s.QueueBytes == 0)
            s.YieldNow();
        timedOut = TimeElapsed(kTimeoutMs, start, s.NowMs());
        if (s.QueueBytes == 0 && st == kStatusOk && !timedOut)
            continue;
        if (st != kStatusOk)
            return SyncResult::QueryFailed;
        if (s.QueueBytes > 0) {
            const std::uint32_t n = ReadDeviceBuffer(s, s.QueueBytes);
            bool carried = prompt && replyEndedLastRead;
            found = FindReply(s, n, mpsse::kBadCommandProbe, carried);
            replyEndedLastRead = prompt && carried;
        }
        // A pair found in the pass that also saw the time limit still counts.
        if (timedOut || found)
            break;
    }
    return found ? SyncResult::Synchronised : SyncResult::TimedOut;
}

ChipSpeed ProbeChipSpeed(Session& s) {
    if (!DrainQueue(s))
        return ChipSpeed::Unknown;
    AppendCommandByte(s, mpsse::kDivideBy5Off);
    AppendCommandByte(s, mpsse::kBadCommandProbe);
    AppendCommandByte(s, mpsse::kSendImmediate);
    if (!SendCommands(s))
        return ChipSpeed::Unknown;
    // Collect the answer until the probe's 0xFA 0xAB; whatever comes before
    // it is the answer to 0x8A (nothing from a high-speed chip).
    std::vector<std::uint8_t> answer;
    const std::int64_t start = s.NowMs();
    for (;;) {
        if (s.ShouldStop())
            return ChipSpeed::Unknown;
        if (GetDeviceQueueStatus(s) != kStatusOk)
            return ChipSpeed::Unknown;
        if (s.QueueBytes > 0) {
            const std::uint32_t n = ReadDeviceBuffer(s, s.QueueBytes);
            answer.insert(answer.end(), s.InBuffer.begin(), s.InBuffer.begin() + n);
            for (std::size_t i = 0; i + 1 < answer.size(); ++i) {
                if (answer[i] != mpsse::kBadCommandReply)
                    continue;
                if (answer[i + 1] == mpsse::kDivideBy5Off)
                    return ChipSpeed::FullSpeed;
                if (answer[i + 1] == mpsse::kBadCommandProbe)
                    return ChipSpeed::HighSpeed;
            }
        } else {
            s.YieldNow();
        }
        if (TimeElapsed(kTimeoutMs, start, s.NowMs()))
            return ChipSpeed::Unknown;
    }
}

}  // namespace qv
