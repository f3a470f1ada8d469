// What the engine says to a module's MPSSE engine: the fixed sequences that
// drive the FPGA's configuration pins, pin reads, data blocks, the DCLK
// rate, and the synchronisation with the engine. Every operation works on the
// run it is given (run_context.h): its module, command channel and clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "run_context.h"

namespace qv {

// MPSSE command bytes.
namespace mpsse {
constexpr std::uint8_t kSetLowPins = 0x80;       // value, direction: drive the low byte pins
constexpr std::uint8_t kReadLowPins = 0x81;      // answer one byte: low byte pin levels
constexpr std::uint8_t kSetHighPins = 0x82;      // value, direction: drive the high byte pins
constexpr std::uint8_t kReadHighPins = 0x83;     // answer one byte: high byte pin levels
constexpr std::uint8_t kSetClockDivisor = 0x86;  // low, high: DCLK divisor
constexpr std::uint8_t kSendImmediate = 0x87;    // flush pending answers to the host now
constexpr std::uint8_t kDivideBy5Off = 0x8A;  // high-speed chips: 60 MHz clock base (else 12 MHz)
constexpr std::uint8_t kClockBytesOutFallingLsb = 0x19;  // len-1 (2 bytes), data: bytes out
constexpr std::uint8_t kBadCommandEcho = 0xAA;           // invalid: answered 0xFA 0xAA
constexpr std::uint8_t kBadCommandProbe =
    0xAB;  // invalid: answered 0xFA 0xAB (also a write's end marker)
constexpr std::uint8_t kBadCommandReply = 0xFA;  // first byte of the answer to an invalid command
}  // namespace mpsse

// Pins of the low byte as the default board (board.h) wires them.
namespace pins {
constexpr std::uint8_t kDclk = 1u << 0;       // out: configuration clock
constexpr std::uint8_t kData0 = 1u << 1;      // out: configuration data
constexpr std::uint8_t kNConfig = 1u << 2;    // out: low starts configuration
constexpr std::uint8_t kNStatus = 1u << 3;    // in: 1 = no error
constexpr std::uint8_t kConfDone = 1u << 4;   // in: 1 = configuration complete
constexpr std::uint8_t kUserReset = 1u << 7;  // out: high resets the configured design
constexpr std::uint8_t kDirections = 0x87;    // bits 0, 1, 2, 7 outputs
constexpr std::uint8_t kIdle = 0x06;          // DCLK low, DATA0 high, nCONFIG high, USER_RESET low
// The outputs a pin answer must show at their idle levels (kIdle): all four
// at idle, and all but DATA0 after a 0x19, which leaves DATA0 at the last
// bit it clocked.
constexpr std::uint8_t kCheckedAtIdle = kDclk | kData0 | kNConfig | kUserReset;
constexpr std::uint8_t kCheckedDuringData = kDclk | kNConfig | kUserReset;
}  // namespace pins

constexpr std::int64_t kTimeoutMs = 1000;

// ---- DCLK ----

// The DCLK rate is the chip's clock base divided by 2 × (divisor + 1). Both
// kinds of chip start at a 12 MHz base (6 MHz with divisor 0); only a
// high-speed chip can switch to its 60 MHz base (0x8A), for up to 30 MHz.
constexpr std::uint32_t kDefaultDclkHz = 6000000;
constexpr std::uint32_t kFullSpeedMaxDclkHz = 6000000;
constexpr std::uint32_t kHighSpeedMaxDclkHz = 30000000;
// The slowest DCLK a run accepts: a 512-byte block must be clocked out well
// within the time limit of the pin read that follows it.
constexpr std::uint32_t kMinDclkHz = 10000;

struct DclkSetting {
    bool fastBase = false;  // 0x8A first: the 60 MHz base of a high-speed chip
    std::uint16_t divisor = 0;
    std::uint32_t hz = kDefaultDclkHz;  // the rate these give
};

// The fastest setting whose rate is not above `wantedHz` (within 1 kHz to
// 30 MHz). Rates up to 6 MHz use the 12 MHz base that every chip has.
DclkSetting ChooseDclk(std::uint32_t wantedHz);

// ---- staging ----

// Stages b on the run's channel (CommandChannel::Append).
bool AppendCommandByte(RunContext& run, std::uint8_t b);
// Writes the staged sequence (CommandChannel::Send): ok when the driver took
// every byte; else the failure, and from then on nothing more is sent in this
// run.
CallResult SendCommands(RunContext& run);

// ---- fixed sequences ----
// Each returns whether its write reached the module whole (SendCommands).

// The bit mode that starts the MPSSE engine; its result is not examined.
void EnterMpsseMode(RunContext& run);
// Two resets in a row; the first failure, if either failed.
CallResult ResetDeviceTwice(RunContext& run);
// Clock divisor and the pins at the board's idle levels: 0x86 0x00 0x00 0x80
// 0x06 0x87 for the default DCLK and board; a faster setting is preceded by
// 0x8A, and a board with pins on the high byte adds 0x82 with its levels.
CallResult SetClockAndPins(RunContext& run, const DclkSetting& dclk = DclkSetting());
// The nCONFIG low pulse lasts at least this long: the longest tCFG of the
// families (2 us on Cyclone V, Arria 10 and Cyclone 10 GX; 500 ns on
// Cyclone 10 LP). An FPGA does not enter reset on a shorter one.
constexpr std::uint32_t kNConfigLowNs = 2000;
// Bytes clocked while nCONFIG is low to hold it there kNConfigLowNs at
// `dclkHz`: ceil(kNConfigLowNs x dclkHz / 8 s), at least one.
std::uint32_t NConfigPulseBytes(std::uint32_t dclkHz);
// nCONFIG low and back high (on the board's pin, with its polarity), between
// pins at their idle levels. The pulse's
// length does not depend on how fast the chip works through commands: it
// clocks NConfigPulseBytes(dclkHz) bytes of 0xFF with 0x19 while nCONFIG is
// low (the FPGA ignores DCLK in reset; DATA0 stays high), which takes at
// least kNConfigLowNs at the DCLK rate set up (`dclkHz`), on every chip.
CallResult PulseNConfig(RunContext& run, std::uint32_t dclkHz);
// USER_RESET asserted and released on the board's pin, between pins at their
// idle levels; a board without USER_RESET is sent nothing (ok).
CallResult PulseUserReset(RunContext& run);
// The board's pins at their idle levels and nothing else (the documented
// wiring: 0x80 0x06 0x87, the levels, then the directions). nCONFIG is
// released and USER_RESET not asserted; no DCLK cycle is made.
CallResult SetPinsIdle(RunContext& run);
// `data`, n bytes from 1 to kChunkSize, in one 0x19 command: one write of
// n + 3 bytes. Other values of n send nothing and fail.
CallResult ClockOutChunk(RunContext& run, const std::uint8_t* data, std::uint32_t n);

// Clocks after CONF_DONE rises. A design that initialises from the FPGA's
// internal oscillator (the default) needs none; one that initialises from
// DCLK or CLKUSR needs its family's count (bitstream::FamilyTiming::
// init_cycles, 600 to 8,576) before it runs. The runs send
// kDefaultInitClocks unless asked for another count.
constexpr std::uint32_t kDefaultInitClocks = 16;
constexpr std::uint32_t kMaxInitClocks = 1000000;
// DCLK cycles sent for `clocks`: whole bytes of 8 cycles (0x19 sends bytes).
std::uint32_t InitClocksSent(std::uint32_t clocks);
// InitClocksSent(clocks) DCLK cycles: 0x19 commands of bytes with DATA0 as at
// idle (0x19 0x01 0x00 0x06 0x06 for the default 16), in writes of at most
// kMaxInitClockBytesPerWrite bytes of data. No more than kMaxInitClocks are
// sent; 0 sends nothing (and returns true).
constexpr std::uint32_t kMaxInitClockBytesPerWrite = 16384;
CallResult SendExtraClocks(RunContext& run, std::uint32_t clocks = kDefaultInitClocks);

// Waits until every byte written to the module has reached its chip (a
// driver that writes ahead still has some on their way), at most
// `timeoutMs`: ok then; else the failure, reported: a transfer failed, or
// the time ran out ("FT_Write - the module did not take the bytes written
// within N ms"). A driver that cannot wait writes nothing ahead: ok at once.
CallResult WrittenBytesDelivered(RunContext& run, std::uint32_t timeoutMs);

// ---- pin reads ----

// What the engine drives on its outputs when a pin read is answered: an
// answer counts only when it shows them at these levels.
enum class DrivenPins {
    // Not set up yet in this run (the reset run reads CONF_DONE before it
    // touches the pins): the outputs are not known and not checked.
    Unknown,
    // At their idle levels (kIdle): DCLK low, DATA0 high, nCONFIG high,
    // USER_RESET low.
    Idle,
    // Data has been clocked: DCLK low, nCONFIG high, USER_RESET low; DATA0
    // holds the last bit clocked. Every answer the engine sent before has
    // been taken, so bytes waiting before the read were never asked for.
    Data,
};

// Whether `levels` (the answer to the board's status read, StatusPinsOf)
// shows the outputs the board checks (CheckedOutputs) as `driven` says.
bool PinsAsDriven(const Board& board, const PinBytes& levels, DrivenPins driven);

struct PinRead {
    enum class Result {
        Answered,     // one byte, showing the outputs as driven
        NoAnswer,     // nothing came within the time limit (or the read brought no byte)
        QueryFailed,  // a receive-queue query failed (reported)
        WriteFailed,  // the read's command did not reach the module whole (reported)
        // The engine answered out of step with the commands: more than one
        // byte, a byte that does not show the outputs as driven, or (during
        // the data) bytes waiting that were never asked for.
        OutOfStep,
        // The run was asked to stop while the answer was awaited (only
        // before the data: see ReadPins).
        Stopped,
    };
    Result result = Result::NoAnswer;
    // The low byte pins when answered; the first byte when out of step; else 0.
    std::uint8_t level = 0;
    // Both bytes when answered (the high byte 0 unless the board reads it).
    PinBytes levels;
    // The status lines' levels from the answer, as the board wires them.
    bool confDoneHigh = false;
    bool nStatusHigh = false;
    // QueryFailed, WriteFailed: the driver call's failure.
    std::optional<Failure> failure;

    bool answered() const { return result == Result::Answered; }
    bool confDone() const { return answered() && confDoneHigh; }
    bool nStatus() const { return answered() && nStatusHigh; }
};

// The board's status read (0x81 0x87 for the default board; 0x81 0x83 0x87
// when a status line is on the high byte) and the answer, waited for within
// kTimeoutMs and checked against
// the outputs as `driven`. Bytes waiting before the read are thrown away
// first (but for DrivenPins::Data, where they mean the engine is out of step).
// Before the data the wait ends at once when the run is asked to stop;
// during the data it goes on (an answer comes within milliseconds), because
// the block before the read may be the one that configured the FPGA, and
// only its answer can tell.
PinRead ReadPins(RunContext& run, DrivenPins driven);
// Both are a pin read of their own; the result says whether it was answered.
PinRead ReadConfDone(RunContext& run, DrivenPins driven);
PinRead ReadNStatus(RunContext& run, DrivenPins driven);

// ---- synchronisation ----

enum class SyncResult {
    Synchronised,
    QueryFailed,  // a receive-queue query failed (reported)
    WriteFailed,  // a write did not reach the module whole (reported)
    TimedOut,     // an answer did not come within its limit
    Stopped,      // the run was asked to stop (checked on every pass)
};

bool TimeElapsed(std::int64_t limit, std::int64_t start, std::int64_t now);
// The bad-command echo: 0xAA until a read ends with 0xFA 0xAA, then 0xAB
// answered by 0xFA 0xAB, each phase within kTimeoutMs.
enum class SyncStyle {
    // The documented wire order: the answers come back when the chip's
    // latency timer (16 ms by default) runs out, and each read of the second
    // phase is scanned by itself.
    Documented,
    // Every 0xAA and the 0xAB is followed by 0x87, so each answer comes back
    // at once, and a 0xFA 0xAB split across two reads (two USB packets) is
    // still recognised.
    Prompt,
};
// What the synchronisation came to; for QueryFailed and WriteFailed, the
// failure of the driver call.
struct SyncOutcome {
    SyncResult result = SyncResult::TimedOut;
    std::optional<Failure> failure;

    bool operator==(SyncResult r) const { return result == r; }
    bool operator!=(SyncResult r) const { return result != r; }
};
SyncOutcome SynchroniseMpsse(RunContext& run, SyncStyle style = SyncStyle::Documented);

// Whether the chip is a high-speed one, learned on the wire: 0x8A switches a
// high-speed chip to its fast clock base and is rejected by a full-speed chip
// (0xFA 0x8A); the probe 0xAB behind it marks the end of the answer. Unknown
// when no answer came, at once when a driver call failed (reported), and as
// soon as the run is asked to stop.
enum class ChipSpeed { FullSpeed, HighSpeed, Unknown };
struct SpeedProbe {
    ChipSpeed speed = ChipSpeed::Unknown;
    std::optional<Failure> failure;  // Unknown because a driver call failed

    bool operator==(ChipSpeed s) const { return speed == s; }
    bool operator!=(ChipSpeed s) const { return speed != s; }
};
SpeedProbe ProbeChipSpeed(RunContext& run);

}  // namespace qv
