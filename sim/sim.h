// The simulated module: a software model of the USB chip in MPSSE mode and of
// the FPGA's passive-serial side behind it, reached through the same nine
// driver calls as the real driver library.
//
// In-process use (tests): a driver of its own per bench, as many as wanted:
//     auto sim = std::make_shared<qv::sim::SimulatedDriver>(config);  // the modules "attached"
//     ... run the engine through `sim` ...
//     sim->bench().module(0).fpga().captured()  // what the FPGA received
//
// The shared library libquorvane-sim.so exports the nine calls under their
// driver names over one such driver, whose bench comes from the file named by
// QUORVANE_SIM_BENCH, else DefaultBench().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board.h"
#include "driver.h"
#include "failure.h"

namespace qv::sim {

// The USB chip of a module, with its channels (A, B, ...: one USB interface
// each) and which of them have an MPSSE engine; see ChipFactsOf().
enum class Chip {
    FullSpeed,    // the 2232D: full-speed USB, two channels, MPSSE on A only
    HighSpeed,    // the 2232H: high-speed USB, two channels, MPSSE on A and B
    FourChannel,  // the 4232H: high-speed USB, four channels, MPSSE on A and B only
    OneChannel,   // the 232H: high-speed USB, one channel with MPSSE
};

// What a kind of chip is, from its datasheet. Each channel holds at most
// `buffer_bytes` written bytes that its engine (or its serial transmitter)
// has not taken yet; the host's bytes cross USB in packets of up to
// `packet_bytes`. A full-speed chip's engine has a 12 MHz clock base only
// (DCLK up to 6 MHz); a high-speed one switches to 60 MHz with 0x8A (up to
// 30 MHz).
struct ChipFacts {
    const char* name;            // "2232D", "2232H", "4232H", "232H"
    bool high_speed;             // 480 Mbit/s USB
    int channels;                // 1, 2 or 4
    unsigned mpsse_channels;     // bit i: channel i (A = 0) has an MPSSE engine
    std::uint32_t buffer_bytes;  // host-to-chip buffer per channel
    std::uint16_t packet_bytes;  // bulk packet size
};
const ChipFacts& ChipFactsOf(Chip chip);
// A bench's name for a chip: the part numbers, and "full-speed" (the 2232D)
// and "high-speed" (the 2232H); false for any other text.
bool ChipFromName(const std::string& name, Chip* chip);

enum class Stuck { None, Low, High };
// Model pace: modelled time moves only by calls and their waits (and host
// idle time when that counts, see SetHostIdleAdvancesTime). Real pace: each
// module's clock keeps up with the wall clock, and a call whose modelled time
// runs ahead of it returns when the wall clock gets there.
enum class Pace { Model, Real };

// Faults a module can be given. Counters of calls are 1-based; -1 = never.
struct Faults {
    bool no_answer = false;              // the engine never answers
    std::uint32_t reply_latency_us = 0;  // extra latency before replies become visible
    std::uint32_t split_replies = 0;     // > 0: replies become visible this many bytes at a time
    std::int64_t queue_status_fails_from_call =
        -1;  // FT_GetQueueStatus fails from its Nth call on (1 = always)
    DriverStatus write_fails_with_status = 0;    // FT_Write fails with this status (0 = never)
    bool open_fails = false;                     // FT_OpenEx fails (status 3)
    bool count_fails = false;                    // number-only FT_ListDevices fails (status 4)
    std::int64_t lookup_fails_for_index = -1;    // by-index lookup of this index fails (status 2)
    Stuck conf_done_stuck = Stuck::None;         // CONF_DONE stuck at a level
    std::int64_t nstatus_falls_after_byte = -1;  // nSTATUS falls once this many bytes arrived
    std::int64_t unplug_after_calls = -1;        // unplugged after this many driver calls on it
    // Unplugged once this many bytes have been written to it: the write that
    // passes the count delivers the bytes up to it and fails with status 4; a
    // write that reaches it exactly succeeds. Every later call fails.
    std::int64_t unplug_after_bytes = -1;
    // The engine stops answering once this many bytes have been written to
    // it (it goes on executing commands, but no answer reaches the host).
    std::int64_t silent_after_bytes = -1;
    // The engine stops taking data once this many bytes have been written
    // to it: the chip's buffer stays full, so FT_Write takes the bytes up to
    // the count and then waits, as the driver library's write does, until
    // its write time limit (FT_SetTimeouts) has passed, then returns status 0
    // with the bytes taken; without a limit it waits until the handle is
    // closed (status 4) or, as a bound for tests, kStalledWriteBoundMs has
    // passed (status 4). A bulk transfer through a USB face times out.
    std::int64_t stall_after_bytes = -1;
    // FT_SetTimeouts fails with status 4 and sets nothing (a library that
    // cannot limit its writes).
    bool timeouts_refused = false;

    // In the `write`th write of at least kLoseBytesMinWrite bytes since the
    // module was opened (1-based; each FT_Write, or each bulk OUT transfer
    // through a USB face), `count` bytes vanish on their way to the engine at
    // the start, in the middle or at the end of the write's bytes. The write
    // still reports every byte written. -1: never.
    enum class Where { Start, Middle, End };
    struct LoseBytes {
        std::int64_t write = -1;
        Where at = Where::Start;
        std::uint32_t count = 1;
    };
    LoseBytes lose_bytes;

    // After `after` honest reply bytes since the module was opened, every
    // reply byte the engine produces is replaced by `bytes` in turn (their
    // number unchanged). -1: never.
    struct GarbageReplies {
        std::int64_t after = -1;
        std::vector<std::uint8_t> bytes{0xFF, 0xFA};
    };
    GarbageReplies garbage_replies;

    // nSTATUS stays low this long after nCONFIG rises (the FPGA's tCF2ST1);
    // until it rises the FPGA is in reset and ignores DCLK. Not given: the
    // FPGA's own (see FpgaTimingOf); 0: at once.
    std::optional<std::uint32_t> nstatus_delay_us;
};

constexpr std::uint64_t kLoseBytesMinWrite = 256;
constexpr std::uint32_t kStalledWriteBoundMs = 30000;
constexpr std::uint32_t kMaxNStatusDelayUs = 10000000;  // 10 s

// The clock a configured design initialises from: the FPGA's internal
// oscillator (the default setting of a design), or DCLK (the same holds for
// CLKUSR, which the module does not drive), in which case the design runs
// only after its family's count of DCLK cycles following CONF_DONE.
enum class InitClock { Internal, Dclk };

struct ModuleConfig {
    std::string description = "Quorvane Sim A";
    std::string serial = "QVSIM001";
    Chip chip = Chip::FullSpeed;
    // The chip's channel the module is (0 = A, ..., 3 = D); -1: the one its
    // description's last letter names (" B"), when the chip has it, else A.
    // See ChannelOf().
    int channel = -1;
    std::string fpga = "EP4CE6";    // catalogue name; empty when config_bits is given
    std::uint64_t config_bits = 0;  // from the catalogue when fpga is set
    // The FPGA starts in user mode, as if a full configuration had already
    // arrived before the bench was set up (CONF_DONE and nSTATUS high,
    // bits_received() == config_bits, nothing captured): a USER_RESET pulse is
    // a design reset at once, and an nCONFIG pulse clears it as usual. The
    // nSTATUS fault applies to configurations sent after that.
    bool configured = false;
    // Needs an FPGA of the catalogue: its family gives the count of clocks.
    InitClock init_clock = InitClock::Internal;
    // Where the module's board wires the FPGA's configuration lines to the
    // channel's pins (board.h): the documented wiring unless the bench says
    // otherwise. A set-pins command that would drive a pin the board uses as
    // an input (nSTATUS, CONF_DONE) is refused: not carried out, and
    // recorded as an error.
    Board board;
    Faults faults;
};

// The pins of both bytes as a set-pins command left them (Module::
// pin_history): levels and directions (a set bit is an output).
struct PinState {
    std::int64_t time_ns = 0;  // the engine's time when the command took effect
    std::uint8_t low_value = 0;
    std::uint8_t low_direction = 0;
    std::uint8_t high_value = 0;
    std::uint8_t high_direction = 0;
};
// The most pin states a module keeps; later ones are counted only.
constexpr std::size_t kMaxPinStatesKept = 100000;

// The passive-serial timing of a module's FPGA.
struct FpgaTiming {
    // The shortest nCONFIG low pulse that resets the FPGA (tCFG); a shorter
    // one is ignored: the FPGA does not enter reset and keeps its state.
    std::uint32_t tcfg_ns = 0;
    // How long nSTATUS stays low after nCONFIG rises (tCF2ST1).
    std::uint32_t nstatus_delay_us = 0;
    // DCLK cycles after CONF_DONE before the design runs; 0: it runs at once
    // (it initialises from the internal oscillator).
    std::uint32_t init_clocks = 0;
};

// The timing of the FPGA of a module as the bench holds it (Module::config():
// `fpga` names a part of the catalogue, or is empty when the module was
// given `config_bits`). A part takes its family's values from the catalogue
// (bitstream/families.csv): tCFG and the initialisation clocks (with
// init_clock Dclk) as the catalogue gives them, safe bounds included, and
// tCF2ST1 where it is a published value. Where the catalogue's tCF2ST1 is
// only a safe bound for hosts (the family's own value was not read), nSTATUS
// rises at once. The fault nstatus_delay_us, when given, sets tCF2ST1
// instead. A module given `config_bits` has none of these: every pulse
// resets it, nSTATUS rises at once, its design runs at once.
FpgaTiming FpgaTimingOf(const ModuleConfig& module);

// The channel a module is: its `channel`, else the letter that ends its
// description when that names a channel the chip has (" B" is channel B of
// a two- or four-channel chip), else 0 (A): a one-channel chip lists its
// description as it is.
int ChannelOf(const ModuleConfig& module);
// Fails (kind Input) naming `where` (the module's place in the bench, as
// "modules[1]") and its "channel" key when that names a channel the chip
// does not have.
Expected<void> CheckChannel(const ModuleConfig& module, const std::string& where);

struct BenchConfig {
    std::vector<ModuleConfig> modules;
    Pace pace = Pace::Model;
};

// Raw-binary sizes of the catalogue's devices, in bytes; 0 for an unknown name.
// Names match without regard to case.
std::uint64_t CatalogueBytes(const std::string& fpga);
std::vector<std::string> CatalogueNames();  // in catalogue order

// A synthetic bitstream of exactly `bytes` bytes for demonstrations and tests:
// 0xFF padding, the 0x6A sync byte, a pseudo-random body, a 0xFF trailer.
// The same seed gives the same bytes on every platform. Streams too short for
// the frame are all padding (and the sync byte when there is room for it).
constexpr std::uint32_t kDefaultBitstreamSeed = 1;
constexpr std::size_t kBitstreamPaddingBytes = 32;
constexpr std::size_t kBitstreamTrailerBytes = 16;
constexpr std::uint8_t kBitstreamSyncByte = 0x6A;
std::vector<std::uint8_t> SyntheticBitstream(std::uint64_t bytes,
                                             std::uint32_t seed = kDefaultBitstreamSeed);

// The timing model, in modelled nanoseconds. Each module has its own clock;
// a driver call on it costs kCallCostNs on that clock (calls that reach no
// module cost it on the bench's clock). Written bytes travel over the
// module's USB link at the write rate in packets of the chip's size; a
// packet goes once the link is free and the channel's buffer has room for
// it, and its bytes are in the buffer when it has crossed. The engine takes
// bytes from the buffer in order: a command once all of its fixed bytes are
// there, the data of a data command byte by byte as it clocks them out (so
// the data drains at the DCLK rate). A channel without MPSSE mode sends its
// bytes out of its serial transmitter at the baud rate (10 bits a byte).
// FT_Write is one synchronous transfer that returns once its last packet is
// in the buffer (the chip then holds at most its buffer's bytes), however
// long that takes (the driver library's writes have no time limit by
// default): a host that is late with its next write leaves DCLK idle once
// the buffer has drained. The driver keeps nothing of its own.
constexpr std::int64_t kCallCostNs = 5000;               // every driver call
constexpr std::int64_t kFullSpeedWriteNsPerByte = 1000;  // USB transfer of written bytes
constexpr std::int64_t kHighSpeedWriteNsPerByte = 25;
constexpr std::uint32_t kPowerUpBaudRate = 9600;            // serial rate until FT_SetBaudRate
constexpr std::int64_t kFullSpeedReplyLatencyNs = 1000000;  // send-immediate to host queue
constexpr std::int64_t kHighSpeedReplyLatencyNs = 125000;
constexpr std::int64_t kLatencyTimerNs = 16000000;  // replies without a send-immediate
// The driver library's timing, which a bench in real pace keeps (in model
// pace the chip's latency timer stays at kLatencyTimerNs and a close costs a
// call's cost only, whatever the host set):
//  - replies without a send-immediate wait the latency timer the host set
//    (FT_SetLatencyTimer; 16 ms from the open);
//  - with SimulatedDriver::SetLibraryTiming on (the exported library's
//    default), FT_Close waits for the library's pending IN request to end:
//    CloseCostNs of the latency timer (about 21 ms at 16 ms, 1.25 ms at
//    2 ms, as measured), and the library reads in IN requests of
//    kInRequestBytes, each USB packet of which carries two status bytes, so
//    a reply longer than a request's payload reaches the host one request
//    (one reply latency) at a time.
constexpr std::uint32_t kInRequestBytes = 4096;
std::int64_t CloseCostNs(std::uint32_t latency_timer_ms);
constexpr std::uint32_t kFullSpeedBaseHz = 12000000;
constexpr std::uint32_t kHighSpeedBaseHz = 60000000;
constexpr std::uint32_t kDivideBy5 = 5;
// Time to clock `bits` bits at `clock_hz`, rounded to the nearest nanosecond.
std::int64_t ClockingTimeNs(std::uint64_t bits, std::uint32_t clock_hz);
// The engine's time for each fixed byte of a command (the opcode and its
// arguments; a data command's data takes its DCLK time): a command's effect
// (a pin change, an answer) comes this long per byte after the engine took
// it. Nothing published gives the time an MPSSE command takes, so this is the
// shortest plausible one, one cycle of the chip's clock base per byte (12 MHz
// on a full-speed chip, 60 MHz on a high-speed one, rounded down): a pulse
// that is long enough in the model is long enough on a chip. (An I2C
// application note for the high-speed chips repeats the pin command 0x80
// four times to hold a line for 600 ns, which puts one command at about
// 150 ns, three times the model's 48 ns.)
constexpr std::int64_t kFullSpeedCommandNsPerByte = 83;
constexpr std::int64_t kHighSpeedCommandNsPerByte = 16;

// A host that leaves a module alone for at least kHostIdleMinGapNs of wall
// time lets that much modelled time pass on the module before its next call
// (in model pace only; real pace follows the wall clock anyway). Off by
// default in-process, so tests see only call costs and waits; the exported
// driver library switches it on, since a host that sleeps between polls
// would otherwise see no time pass (SimulatedDriver::SetHostIdleAdvancesTime).
constexpr std::int64_t kHostIdleMinGapNs = 200000;

// The exported driver library writes SummaryJson() to the file named by this
// variable each time a module is closed (whole, through a renamed temporary),
// when the variable names a regular file that may be written, or nothing.
constexpr const char* kSummaryVariable = "QUORVANE_SIM_SUMMARY";

// Tracing: whether the modules keep a trace of their driver calls with the
// bytes they carried (trace(), writes()) and whether each FPGA keeps the bytes
// of its configuration (Fpga::captured()). On by default in-process; the
// exported driver library switches it off unless this variable is "1", so a
// long session of a program stays flat in memory. Counters, last_run(),
// errors(), bits_received() and captured_crc32() are kept either way. An FPGA
// decides whether it keeps its bytes when a configuration starts (nCONFIG low)
// and when the bench is installed. (SimulatedDriver::SetTracing.)
constexpr const char* kTraceVariable = "QUORVANE_SIM_TRACE";

// Even with tracing on, each trace (a module's, the bench's) is bounded: once
// it holds more than `events` events or about `bytes` bytes (the events with
// their texts and bytes), its oldest events are dropped (an eighth of the
// bound at a time) and counted in trace_dropped().
struct TraceLimits {
    std::size_t events = 1000000;
    std::size_t bytes = std::size_t{64} << 20;  // 64 MiB
};

// Bounds of a bench: its JSON nests at most kMaxBenchDepth levels (the
// outermost object is level 1), lists at most kMaxBenchModules modules, and a
// bench file holds at most kMaxBenchFileBytes bytes. Error texts quote at most
// kMaxQuotedChars characters of any value, then "...".
constexpr std::size_t kMaxBenchDepth = 64;
constexpr std::size_t kMaxBenchModules = 256;
constexpr std::uint64_t kMaxBenchFileBytes = std::uint64_t{64} << 20;
constexpr std::size_t kMaxQuotedChars = 40;

BenchConfig DefaultBench();  // one healthy full-speed "Quorvane Sim A" with an EP4CE6
// The bench a JSON text describes, or a failure (kind Input) for any other
// text, whose message names the key (as "modules[1].faults.split_replies")
// and the problem. Never throws.
Expected<BenchConfig> ParseBench(const std::string& json);
// The same for a file, the failure naming the file: also for a path that is
// not a regular file (a FIFO, a directory, a device: refused without reading,
// so it never blocks), for a file of the kernel's pseudo file systems
// (/proc, /sys, ...: refused without reading, as the platform's file check
// refuses it) and for a file larger than kMaxBenchFileBytes.
Expected<BenchConfig> LoadBenchFile(const std::string& path);

// The CRC-32 of IEEE 802.3 (reflected, polynomial 0xEDB88320, as zip and PNG
// use it): Crc32(p, n) of the bytes; Crc32Update carries a running value from
// one piece to the next, starting from 0.
std::uint32_t Crc32Update(std::uint32_t crc, const std::uint8_t* data, std::size_t n);
inline std::uint32_t Crc32(const std::uint8_t* data, std::size_t n) {
    return Crc32Update(0, data, n);
}

// One traced event: a driver call with its arguments and result, and the
// bytes it carried (written or read).
struct TraceEvent {
    std::string call;    // "FT_Write", "FT_Read", ... or "error"
    std::string detail;  // arguments, or the error's text
    DriverStatus status = 0;
    std::vector<std::uint8_t> bytes;  // bytes written or read
    std::int64_t time_ns = 0;         // modelled time at the call
    // Consecutive FT_GetQueueStatus calls with the same result are kept as one
    // event with this many repeats (a polling loop would otherwise fill the
    // trace); Counters::calls counts every call.
    std::uint32_t repeat = 1;
};

constexpr std::size_t kMaxErrorsKept = 1000;

struct Counters {
    std::map<std::string, std::uint64_t> calls;  // driver calls by name
    std::uint64_t bytes_written = 0;
    std::uint64_t bytes_read = 0;
    std::uint64_t round_trips = 0;      // a write followed by waiting for its reply
    std::uint64_t bits_clocked = 0;     // DCLK cycles the engine produced
    std::int64_t clocking_ns = 0;       // modelled time the engine spent clocking them
    std::int64_t modelled_ns = 0;       // modelled time since the counters were last reset
    std::uint64_t serial_tx_bytes = 0;  // bytes sent out of the serial transmitter (no MPSSE mode)
    // DCLK cycles the FPGA ignored after nCONFIG rose and before nSTATUS did:
    // data clocked too early, lost
    std::uint64_t bits_ignored = 0;
};

// What a module's last run cost, from its last open to its close (to now
// while it is open); reset when the module is opened.
struct RunFigures {
    std::int64_t modelled_ns = 0;
    std::uint64_t bits_clocked = 0;
    std::uint32_t dclk_hz = 0;  // the DCLK rate at the close (now while open)
    std::uint64_t round_trips = 0;
    std::map<std::string, std::uint64_t>
        calls;  // driver calls by name, the open and close included
    std::uint64_t bytes_written = 0;
    std::uint64_t bytes_read = 0;
    std::uint64_t serial_tx_bytes = 0;
    std::uint64_t bits_ignored = 0;
    bool user_mode = false;  // the FPGA at the close (now while open)
    // The data phase of the run's last configuration: from its first
    // configuration bit to its last (or the latest so far), and the time in
    // it DCLK stood idle because the chip's buffer held no byte for the
    // engine (the host was late). 0 when no configuration bit came.
    std::int64_t data_span_ns = 0;
    std::int64_t dclk_idle_ns = 0;
    // The modelled time at which that configuration's latest bit was
    // clocked (the engine works ahead of its host, so this may be later
    // than now_ns()); -1 when no configuration bit came.
    std::int64_t data_last_ns = -1;
};

// The FPGA behind a module.
class Fpga {
  public:
    virtual ~Fpga() = default;
    virtual bool conf_done() const = 0;
    virtual bool nstatus() const = 0;
    virtual std::uint64_t bits_received() const = 0;
    // The bytes of the configuration received since nCONFIG last went low,
    // LSB first on the wire, the last one partial while its bits come in;
    // empty while tracing is off (see SetTracing).
    virtual const std::vector<std::uint8_t>& captured() const = 0;
    // CRC-32 of exactly the bytes captured() holds (or would hold, with
    // tracing off); 0 when there are none.
    virtual std::uint32_t captured_crc32() const = 0;
    virtual std::uint32_t design_resets() const = 0;
    virtual std::uint64_t config_bits() const = 0;
    // DCLK cycles after CONF_DONE rose (initialisation clocks; their data is
    // ignored); cleared by nCONFIG.
    virtual std::uint64_t clocks_after_conf_done() const = 0;
    // DCLK cycles ignored since nCONFIG last fell, after it rose again and
    // before nSTATUS rose: their bits are lost. (Cycles while nCONFIG is low
    // carry no data and are counted by clocks_while_nconfig_low.)
    virtual std::uint64_t bits_ignored() const = 0;
    // Configured and running: every configuration bit arrived, not in reset,
    // no configuration error (whatever a stuck CONF_DONE shows), and for a
    // design that initialises from DCLK, its count of clocks after CONF_DONE.
    virtual bool user_mode() const = 0;

    virtual const FpgaTiming& timing() const = 0;
    // nCONFIG low pulses as the chip drove the pin: the width of the last
    // one (-1 before any), those shorter than tCFG (ignored: the FPGA did not
    // enter reset), and the DCLK cycles clocked while nCONFIG was low (over
    // the FPGA's life; the FPGA takes nothing from them).
    virtual std::int64_t last_nconfig_pulse_ns() const = 0;
    virtual std::uint64_t nconfig_pulses_ignored() const = 0;
    virtual std::uint64_t clocks_while_nconfig_low() const = 0;
};

class Module {
  public:
    virtual ~Module() = default;
    virtual const ModuleConfig& config() const = 0;
    // The chip's channel the module is (0 = A), and whether it has an MPSSE
    // engine. A channel without one takes FT_SetBitMode(0x02) without
    // changing anything, sends written bytes out of its serial transmitter
    // and never answers; its pins and FPGA are never touched.
    virtual int channel() const = 0;
    virtual bool has_mpsse() const = 0;
    virtual const Fpga& fpga() const = 0;
    virtual bool is_open() const = 0;
    virtual bool plugged() const = 0;
    // Empty while tracing is off; bounded (see TraceLimits).
    virtual const std::vector<TraceEvent>& trace() const = 0;
    // Events dropped from the front of trace() to keep it within its bounds.
    virtual std::uint64_t trace_dropped() const = 0;
    // The bytes of each FT_Write in the trace, in order, and every error the
    // model recorded (an opcode it does not implement, for example; kept with
    // tracing off too, the first kMaxErrorsKept and then a count of the rest).
    virtual std::vector<std::vector<std::uint8_t>> writes() const = 0;
    virtual std::vector<std::string> errors() const = 0;
    virtual Counters counters() const = 0;
    virtual void clear_trace() = 0;  // also resets the counters and the errors
    virtual RunFigures last_run() const = 0;

    // The module's modelled clock: every driver call on it and every wait of
    // such a call moves it; opening the module brings it up to the bench's
    // clock first.
    virtual std::int64_t now_ns() const = 0;
    // Moves the module's clock forward, as if its host waited that long.
    virtual void advance_ns(std::int64_t ns) = 0;

    // The current DCLK rate of the engine, in hertz: 6 MHz on entering MPSSE
    // mode (divisor 0; on the high-speed chip with divide-by-5 on), kept
    // across FT_ResetDevice.
    virtual std::uint32_t clock_hz() const = 0;
    virtual bool mpsse_mode() const = 0;
    // The low byte pins as a 0x81 command would read them now: outputs at
    // the levels driven; nSTATUS and CONF_DONE as the FPGA drives them; the
    // other inputs on the module's pulls (nCONFIG's line up; DCLK, DATA0 and
    // USER_RESET's line down, each pin read through the board's polarity;
    // pins the board does not use, bits 5 and 6 of the default board, up on
    // the chip's own pull-ups).
    virtual std::uint8_t low_pins() const = 0;
    // The high byte pins as a 0x83 command would read them now: outputs at
    // the levels driven, the board's lines there as the FPGA drives them, the
    // other inputs up on the chip's pull-ups.
    virtual std::uint8_t high_pins() const = 0;
    // Every change the set-pins commands (0x80, 0x82) made to the pins'
    // levels and directions, in order, while tracing is on (the first
    // kMaxPinStatesKept since clear_trace()). DCLK and DATA0 moved by data
    // commands are not in it.
    virtual std::vector<PinState> pin_history() const = 0;
    // Pulls the module out: every later call on it fails with status 4 and it
    // is no longer listed.
    virtual void unplug() = 0;
};

class Bench {
  public:
    virtual ~Bench() = default;
    virtual std::size_t size() const = 0;
    virtual Module& module(std::size_t index) = 0;
    virtual Module* find(const std::string& description) = 0;
    // The latest modelled time of the bench: the largest of its own clock
    // (calls that reach no module) and every module's clock.
    virtual std::int64_t now_ns() const = 0;

    virtual Pace pace() const = 0;
    // Moves the bench's clock to now_ns() + ns and every module's clock to at
    // least that, as if every host waited.
    virtual void advance_ns(std::int64_t ns) = 0;
    // Calls that reach no module: listing, opens of unknown descriptions,
    // calls on handles that are not open. Empty while tracing is off; bounded.
    virtual const std::vector<TraceEvent>& trace() const = 0;
    virtual std::uint64_t trace_dropped() const = 0;
    // Every driver call of the bench, whichever module it reached; bytes,
    // round trips and clocking summed over the modules (since each module's
    // counters were last reset); modelled_ns is now_ns().
    virtual Counters counters() const = 0;
};

// A write as one USB bulk OUT transfer carries it (SimulatedDriver::
// WriteTransfer, QueuedTransfer): `taken` is the bytes the chip took (whole
// packets; all of them when not timed out).
struct TransferResult {
    DriverStatus status = kStatusOk;
    DriverDword taken = 0;
    bool timed_out = false;
    bool stalled = false;     // the engine stopped taking data (Faults::stall_after_bytes)
    std::int64_t end_ns = 0;  // the module's modelled time when the transfer ended
};

// The simulated module as a driver: the nine calls over a bench of its own.
// The bench and its modules are guarded by the driver's one mutex, so the
// driver may be called from any thread (one call at a time is served; the
// waits of real pace happen outside it, so modules driven from several
// threads progress in parallel); trace() references should be read while no
// call runs. No exception leaves a call: one that fails inside the model
// returns status 17 (other error) and says why on stderr, once per driver.
class SimulatedDriver final : public Driver {
  public:
    // A driver over a bench of `config`. A bench that cannot be used (a
    // module whose FPGA size is unknown, or whose channel its chip does not
    // have) leaves the driver with an empty bench whose listing fails with
    // status 4 (I/O error); BenchProblem() says why.
    explicit SimulatedDriver(const BenchConfig& config = DefaultBench());
    ~SimulatedDriver() override;
    SimulatedDriver(const SimulatedDriver&) = delete;
    SimulatedDriver& operator=(const SimulatedDriver&) = delete;

    // Replaces the bench; handles open on the previous one stop being valid
    // (status 1). A bench that cannot be used fails and changes nothing.
    Expected<void> Install(const BenchConfig& config);
    // Leaves the driver without a usable bench, for the reason given (a
    // bench file that could not be read): its listing fails with status 4.
    void RefuseBench(std::string reason);
    // Why the driver has no usable bench; success when it has one.
    Expected<void> BenchProblem() const;

    // The bench the calls act on now; Install replaces it, and a reference
    // kept from before then no longer refers to a bench.
    Bench& bench();

    QV_DRIVER_OVERRIDES()
    // kSimulatedRealPace when the bench runs in real pace, else
    // kSimulatedModelPace. The driver library exports it as
    //     uint32_t QV_DRIVER_CALL quorvane_simulation(void)
    DriverDword Simulation() const override;
    // The limits and the latency timer are kept per module and shown in the
    // summary ("timeouts": read_ms, write_ms and the calls that set them;
    // "latency_timer": ms and the calls that set it); the latency timer
    // times the answers and the close in real pace only (see
    // kInRequestBytes). The driver library exports them as FT_SetTimeouts
    // and FT_SetLatencyTimer (status 6 for a latency timer out of 2..255).
    bool CanSetTimeouts() const override { return true; }
    DriverStatus SetTimeouts(DriverHandle handle, DriverDword readMs, DriverDword writeMs) override;
    bool CanSetLatencyTimer() const override { return true; }
    DriverStatus SetLatencyTimer(DriverHandle handle, DriverByte ms) override;
    // Called, outside the driver's lock, each time an FT_Write begins to wait
    // on an engine that stopped taking data (the driver library writes the
    // summary file then, so a program's tests see the write waiting).
    void SetStallHook(std::function<void()> hook);

    // ---- settings, for this driver's benches ----
    void SetTracing(bool on);
    bool Tracing() const;
    void SetTraceLimits(const TraceLimits& limits);
    TraceLimits CurrentTraceLimits() const;
    void SetHostIdleAdvancesTime(bool on);
    // The driver library's close and IN requests in real pace (see
    // CloseCostNs); off by default in-process, on in the exported library.
    void SetLibraryTiming(bool on);

    // ---- for a USB-level face of the module ----
    // A write as one USB bulk OUT transfer carries it: the chip takes the
    // bytes in whole packets as its buffer has room, as Write does, but the
    // transfer gives up once `timeout_ns` of modelled time has passed since
    // the call (0: no limit); the module's clock then stands at that limit.
    // Counted and traced as FT_Write.
    TransferResult WriteTransfer(DriverHandle handle, const void* data, DriverDword size,
                                 std::int64_t timeout_ns);
    // The same for a transfer the host does not wait for (an asynchronous
    // one, queued behind others): the host's clock on the module stays where
    // it is, and the bytes enter the chip's buffer at their modelled times
    // all the same; end_ns says when the transfer ends, WallTimeOf when that
    // is in real pace.
    TransferResult QueuedTransfer(DriverHandle handle, const void* data, DriverDword size,
                                  std::int64_t timeout_ns);
    // The wall clock's time when the bench's modelled time reaches `ns` in
    // real pace; a default time point in model pace.
    std::chrono::steady_clock::time_point WallTimeOf(std::int64_t ns) const;

    // A JSON summary of the bench: the modelled time, whether tracing is on,
    // the bench's counters, and per module its chip ("chip": "2232D", ...),
    // channel ("channel": "A", ...) and whether that has an MPSSE engine
    // ("mpsse"), its clock, counters, last run ("last_run": the fields of
    // RunFigures), FPGA state (with "captured_crc32", "bits_ignored" and
    // "user_mode") and trace ("trace": events kept and dropped). The driver
    // library also exports it as
    //     uint32_t QV_DRIVER_CALL quorvane_sim_summary(char* buffer, uint32_t size)
    // which copies the text, NUL-terminated and cut to fit, and returns the
    // full length (like snprintf), so a program that loaded the library can
    // show what a run cost.
    std::string SummaryJson() const;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

// The driver library also exports
//     uint32_t QV_DRIVER_CALL quorvane_sim_bench_problem(char* buffer, uint32_t size)
// which reads the bench as the first driver call would and copies why it
// cannot be used (the text the failing FT_ListDevices would print on stderr),
// NUL-terminated and cut to fit, returning its full length; 0 (and an empty
// text) when the bench is fine. A program that asks shows the problem itself:
// the library then no longer prints it on stderr. Without asking, the first
// failing FT_ListDevices prints it once per process.

}  // namespace qv::sim
