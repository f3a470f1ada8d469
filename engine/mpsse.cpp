#include "mpsse.h"

#include "device.h"
#include "engine_clock.h"

namespace qv {

std::uint32_t CommandLength = 0;
std::uint8_t ChunkBuffer[kChunkSize];
bool LastPinReadOk = false;

namespace {

constexpr std::uint8_t kDivisorLow = 0x00;   // divisor 0: the fastest DCLK
constexpr std::uint8_t kDivisorHigh = 0x00;
constexpr std::uint8_t kNConfigLow = pins::kIdle & ~pins::kNConfig;   // 0x02
constexpr std::uint8_t kUserResetHigh = pins::kIdle | pins::kUserReset;  // 0x86
// 0x19 0x01 0x00 and two bytes of DATA0 high: 16 clocks that finish start-up.
constexpr std::uint8_t kExtraClockLength = 0x01;
constexpr std::uint8_t kExtraClockData = pins::kIdle;

void StagePins(std::uint8_t level) {
    AppendCommandByte(mpsse::kSetLowPins);
    AppendCommandByte(level);
    AppendCommandByte(pins::kDirections);
}

}  // namespace

void AppendCommandByte(std::uint8_t b) {
    // Every sequence of the engine is far shorter than the buffer; the guard
    // only keeps a mistake from writing past it.
    if (CommandLength >= kOutBufferSize) return;
    OutBuffer[CommandLength++] = b;
}

void SendCommands() {
    WriteDeviceBuffer(CommandLength);
    CommandLength = 0;
}

void EnterMpsseMode() { SetDeviceBitMode(0x00, kBitModeMpsse); }

void ResetDeviceTwice() {
    ResetDevice();
    ResetDevice();
}

void SetClockAndPins() {
    AppendCommandByte(mpsse::kSetClockDivisor);
    AppendCommandByte(kDivisorLow);
    AppendCommandByte(kDivisorHigh);
    StagePins(pins::kIdle);
    SendCommands();
}

bool StartConfiguration() {
    StagePins(pins::kIdle);
    StagePins(kNConfigLow);
    StagePins(pins::kIdle);
    SendCommands();
    std::uint8_t level = 0;
    return ReadPins(level) && (level & pins::kConfDone) == 0;
}

void PulseUserReset() {
    StagePins(pins::kIdle);
    StagePins(kUserResetHigh);
    StagePins(pins::kIdle);
    SendCommands();
}

bool ReadPins(std::uint8_t& level) {
    level = 0;
    LastPinReadOk = false;
    // Throw away what is waiting. A failed query here already means no answer
    // will come (and leaves a stale count that must not be read).
    if (GetDeviceQueueStatus() != kStatusOk) return false;
    if (QueueBytes > 0) ReadDeviceBuffer(QueueBytes);
    AppendCommandByte(mpsse::kReadLowPins);
    AppendCommandByte(mpsse::kSendImmediate);
    SendCommands();
    // Poll without pausing (the answer is normally there within a USB frame),
    // but never longer than the time limit: a module that has gone silent
    // would otherwise hold the program here for good.
    const std::int64_t start = EngineNow();
    for (;;) {
        if (GetDeviceQueueStatus() != kStatusOk) return false;
        if (QueueBytes > 0) break;
        if (TimeElapsed(kTimeoutMs, start, EngineNow())) return false;
    }
    if (ReadDeviceBuffer(QueueBytes) == 0) return false;
    level = InBuffer[0];
    LastPinReadOk = true;
    return true;
}

bool ReadConfDone() {
    std::uint8_t level = 0;
    return ReadPins(level) && (level & pins::kConfDone) != 0;
}

bool ReadNStatus() {
    std::uint8_t level = 0;
    return ReadPins(level) && (level & pins::kNStatus) != 0;
}

void ClockOutChunk(std::uint32_t n) {
    if (n == 0 || n > kChunkSize) return;
    const std::uint32_t length = n - 1;  // the engine clocks out length + 1 bytes
    AppendCommandByte(mpsse::kClockBytesOutFallingLsb);
    AppendCommandByte(static_cast<std::uint8_t>(length & 0xFF));
    AppendCommandByte(static_cast<std::uint8_t>(length >> 8));
    for (std::uint32_t i = 0; i < n; ++i) AppendCommandByte(ChunkBuffer[i]);
    SendCommands();
}

void SendExtraClocks() {
    AppendCommandByte(mpsse::kClockBytesOutFallingLsb);
    AppendCommandByte(kExtraClockLength);
    AppendCommandByte(0x00);
    AppendCommandByte(kExtraClockData);
    AppendCommandByte(kExtraClockData);
    SendCommands();
}

bool TimeElapsed(std::int64_t limit, std::int64_t start, std::int64_t now) {
    return now - start >= limit;
}

bool SynchroniseMpsse() {
    if (GetDeviceQueueStatus() != kStatusOk) return false;
    if (QueueBytes > 0) ReadDeviceBuffer(QueueBytes);

    // First phase: one more 0xAA every pass until a read ends with the echo
    // 0xFA 0xAA. Only the last byte of a read counts, so an answer whose 0xAA
    // is still on its way is not taken for the echo.
    std::int64_t start = EngineNow();
    bool echoSeen = false;
    bool queryFailed = false;
    bool timedOut = false;
    for (;;) {
        AppendCommandByte(mpsse::kBadCommandEcho);
        SendCommands();
        const DriverStatus s = GetDeviceQueueStatus();
        if (QueueBytes == 0) EngineYieldProcessor();
        timedOut = TimeElapsed(kTimeoutMs, start, EngineNow());
        if (QueueBytes == 0 && s == kStatusOk && !timedOut) continue;
        if (s != kStatusOk) queryFailed = true;
        if (QueueBytes > 0) {
            const std::uint32_t n = ReadDeviceBuffer(QueueBytes);
            if (n >= 1 && InBuffer[n - 1] == mpsse::kBadCommandEcho) echoSeen = true;
        }
        if (echoSeen || queryFailed || timedOut) break;
    }
    // An echo seen in the pass that also saw the time limit does not count.
    if (timedOut || queryFailed) return false;

    // Second phase: one 0xAB, then look for the pair 0xFA 0xAB within each
    // read by itself; late answers to the first phase's 0xAA are passed over.
    AppendCommandByte(mpsse::kBadCommandProbe);
    SendCommands();
    start = EngineNow();
    bool found = false;
    for (;;) {
        const DriverStatus s = GetDeviceQueueStatus();
        if (QueueBytes == 0) EngineYieldProcessor();
        timedOut = TimeElapsed(kTimeoutMs, start, EngineNow());
        if (QueueBytes == 0 && s == kStatusOk && !timedOut) continue;
        if (s != kStatusOk) return false;
        if (QueueBytes > 0) {
            const std::uint32_t n = ReadDeviceBuffer(QueueBytes);
            for (std::uint32_t i = 0; i + 1 < n; ++i) {
                if (InBuffer[i] == mpsse::kBadCommandReply &&
                    InBuffer[i + 1] == mpsse::kBadCommandProbe) {
                    found = true;
                    break;
                }
            }
        }
        // A pair found in the pass that also saw the time limit still counts.
        if (timedOut || found) break;
    }
    return found;
}

}  // namespace qv
