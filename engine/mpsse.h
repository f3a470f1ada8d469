// The command channel to the module's MPSSE engine: staging of command bytes,
// the fixed sequences that drive the FPGA's configuration pins, pin reads,
// data blocks, and the synchronisation with the engine.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

// MPSSE command bytes.
namespace mpsse {
constexpr std::uint8_t kSetLowPins = 0x80;     // value, direction: drive the low byte pins
constexpr std::uint8_t kReadLowPins = 0x81;    // answer one byte: low byte pin levels
constexpr std::uint8_t kSetClockDivisor = 0x86;  // low, high: DCLK divisor
constexpr std::uint8_t kSendImmediate = 0x87;  // flush pending answers to the host now
constexpr std::uint8_t kClockBytesOutFallingLsb = 0x19;  // len-1 (2 bytes), data: bytes out
constexpr std::uint8_t kBadCommandEcho = 0xAA;   // invalid: answered 0xFA 0xAA
constexpr std::uint8_t kBadCommandProbe = 0xAB;  // invalid: answered 0xFA 0xAB
constexpr std::uint8_t kBadCommandReply = 0xFA;  // first byte of the answer to an invalid command
}  // namespace mpsse

// Pins of the low byte.
namespace pins {
constexpr std::uint8_t kDclk = 1u << 0;       // out: configuration clock
constexpr std::uint8_t kData0 = 1u << 1;      // out: configuration data
constexpr std::uint8_t kNConfig = 1u << 2;    // out: low starts configuration
constexpr std::uint8_t kNStatus = 1u << 3;    // in: 1 = no error
constexpr std::uint8_t kConfDone = 1u << 4;   // in: 1 = configuration complete
constexpr std::uint8_t kUserReset = 1u << 7;  // out: high resets the configured design
constexpr std::uint8_t kDirections = 0x87;    // bits 0, 1, 2, 7 outputs
constexpr std::uint8_t kIdle = 0x06;          // DCLK low, DATA0 high, nCONFIG high, USER_RESET low
}  // namespace pins

constexpr std::size_t kChunkSize = 512;
constexpr std::int64_t kTimeoutMs = 1000;

extern std::uint32_t CommandLength;  // bytes staged in OutBuffer
extern std::uint8_t ChunkBuffer[kChunkSize];

void AppendCommandByte(std::uint8_t b);
void SendCommands();
void EnterMpsseMode();
void ResetDeviceTwice();
void SetClockAndPins();
bool StartConfiguration();
void PulseUserReset();
bool ReadConfDone();
bool ReadNStatus();
// Reads the low byte pins into `pins`. False when a receive-queue query of
// the read failed, the engine gave no answer within kTimeoutMs, or the read
// brought no byte; `pins` is then 0.
bool ReadPins(std::uint8_t& pins);
// Whether the last pin read (including the ones inside StartConfiguration,
// ReadConfDone and ReadNStatus) got an answer. A pin that could not be read
// reads as 0, so a run must look here to tell "low" from "no answer".
extern bool LastPinReadOk;
// n from 1 to kChunkSize; other values send nothing.
void ClockOutChunk(std::uint32_t n);
void SendExtraClocks();
bool TimeElapsed(std::int64_t limit, std::int64_t start, std::int64_t now);
bool SynchroniseMpsse();

}  // namespace qv
