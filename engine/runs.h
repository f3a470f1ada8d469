// The two runs a person can start: loading a configuration file into the
// FPGA, and pulsing the reset line of the configured design. Each works on
// its own run context (one open module), returns a typed outcome with its
// text, and gives back everything it took on every path: the file, and the
// module, which it closes before it returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "mpsse.h"
#include "run_context.h"

namespace qv {

// Outcome texts a configuration run hands to its status sink.
constexpr const char* kOutcomeNoFile = " You must select a file";
constexpr const char* kOutcomePassed = " Programming Passed ";
constexpr const char* kOutcomeNStatus = " Programming Failed - nStatus";
constexpr const char* kOutcomeNStatusStayedLow = " Programming Failed - nStatus stayed low";
constexpr const char* kOutcomeRanOut = " Programming Failed - ran out of file";
constexpr const char* kOutcomeNotAnswering = " Programming Failed - engine not answering";
constexpr const char* kOutcomeLostStep = " Programming Failed - engine out of step";
constexpr const char* kOutcomeDriverError = " Programming Failed - module or driver failed";

// How long both runs wait for nSTATUS to rise after they release nCONFIG. The FPGAs let it rise up
// to 230 us later (Cyclone IV E, Cyclone 10 LP), about 1.5 ms (Cyclone V) or 3 ms (Arria 10,
// Cyclone 10 GX); bits clocked before it has risen are lost.
constexpr std::int64_t kNStatusWaitMs = 20;

// The person's texts of the outcomes (a driver error's text is the message
// of the first driver call that failed).
constexpr const char* kTextEngineSilent = "the module's engine did not answer";
constexpr const char* kTextLostStep =
    "the module's engine answered out of step with the commands sent: bytes were lost on the "
    "way; the FPGA is not configured";
constexpr const char* kTextResetLostStep =
    "the module's engine answered out of step with the commands sent; the design was not reset";
constexpr const char* kTextNStatusStayedLow =
    "the FPGA did not leave reset: nSTATUS stayed low for 20 ms after nCONFIG was released";
constexpr const char* kTextNotConfigured = "the FPGA is not configured (CONF_DONE is low)";
constexpr const char* kTextResetPulsed = "the reset line of the configured design was pulsed";
constexpr const char* kTextStopped =
    "the run was stopped before the end; the FPGA is not configured";
constexpr const char* kTextStoppedUntouched =
    "the run was stopped before the FPGA was touched; it is as it was";
constexpr const char* kTextResetStopped = "the run was stopped; the design was not reset";
constexpr const char* kTextStateLostStep =
    "the module's engine answered out of step with the commands sent; the FPGA's state was not "
    "read";
constexpr const char* kTextStateStopped = "the run was stopped; the FPGA's state was not read";
constexpr const char* kTextNoResetLine =
    "the board has no USER_RESET line: there is no reset line to pulse";

constexpr std::uint32_t kConfigurationBaudRate = 3000000;

enum class RunOutcome {
    Passed,   // CONF_DONE rose (configuration); the reset line was pulsed (reset)
    NStatus,  // the FPGA pulled nSTATUS low
    // nSTATUS did not rise within kNStatusWaitMs of nCONFIG's release; no
    // data was clocked
    NStatusStayedLow,
    RanOutOfFile,        // the file ended, or configuration did not start, with CONF_DONE low
    NoFile,              // no file name was given
    NotConfigured,       // reset: CONF_DONE is low, there is no design to reset
    NoResetLine,         // reset: the board has no USER_RESET line; nothing was sent
    EngineNotAnswering,  // the module's engine gave no answer within the time limit
    LostStep,            // the engine's answers did not match the commands sent
    ClockNotSupported,   // the DCLK rate asked for is beyond the module's chip
    FileError,           // the file could not be opened, sized, read or closed
    DriverError,         // a driver call failed (the module went away, was not found, ...)
    // The run was asked to stop before the outcome was known. A run that
    // has seen CONF_DONE high is not stopped: it finishes (a few
    // milliseconds) and passes.
    Stopped,
};

struct RunResult {
    RunOutcome outcome = RunOutcome::DriverError;
    std::string text;             // what happened, for a person
    std::uint64_t fileBytes = 0;  // size of the configuration file
    // Bytes of the file clocked out up to the block after which the FPGA
    // signalled (CONF_DONE high or nSTATUS low), or up to where the run ended.
    std::uint64_t bytesSent = 0;
    // The bytes of that block (the data command after which the answer
    // came): the FPGA took its last byte, or found its error, within the
    // blockBytes before bytesSent. kChunkSize in the exact run and in the
    // streamed run's tail; up to a whole write in the streamed run's bulk.
    std::uint64_t blockBytes = kChunkSize;
    std::uint32_t dclkHz = 0;  // the DCLK rate set up for the data (0 before it was)
    // nCONFIG was pulsed: whatever configuration the FPGA held before the run
    // is gone. A run stopped before that left the FPGA as it was.
    bool nConfigPulsed = false;
    // DriverError: the status of the driver call whose failure the text
    // names, when the driver gave one.
    std::optional<std::uint32_t> driverStatus;
    // Passed although the run was asked to stop before any answer had shown
    // CONF_DONE high: the data already on its way when the stop came
    // configured the FPGA.
    bool stopBeforeConfDone = false;

    bool passed() const { return outcome == RunOutcome::Passed; }
};

// How the configuration file's blocks go out.
enum class StreamPolicy {
    // One write per 512-byte block, then a pin read for CONF_DONE and one for
    // nSTATUS, each waited for: the documented wire order. The first block
    // follows the pin read after the nCONFIG pulse when that read shows
    // nSTATUS high; while nSTATUS reads low the pins are read again, as the
    // streamed run does, until it rises or kNStatusWaitMs has passed.
    Exact,
    // Waits for nSTATUS to rise after the nCONFIG pulse, then sends large
    // writes (StreamShape), each data command followed by a pin read, each
    // write ended by a marker (0xAB, echoed 0xFA 0xAB) and one
    // send-immediate; the answers are collected and checked as they arrive
    // while later writes are on the wire. DCLK never waits for the host.
    Streamed,
};

struct RunOptions {
    StreamPolicy policy = StreamPolicy::Exact;
    std::uint32_t dclkHz = kDefaultDclkHz;  // rounded down to a rate the chip has
    // DCLK cycles after CONF_DONE rises (see SendExtraClocks: whole bytes,
    // so rounded up to a multiple of 8; at most kMaxInitClocks).
    std::uint32_t initClocks = kDefaultInitClocks;
    // What the person said of the FPGA, for the programs' checks and notes
    // around a run (the run itself reads none of it): the catalogue part or
    // family named (empty when none was), and whether initClocks was given as
    // a number rather than taken from that family.
    std::string fpgaPart;
    std::string fpgaFamily;
    bool initClocksGiven = false;
    // The board the person named (--board, --pins): its callers give it to
    // the run's context (RunContext::board), which the runs follow.
    Board board = DefaultBoard();
};

// The streamed run's writes: each carries one data command (0x19) of the
// file's bytes followed by a pin read, but in the file's tail, where CONF_DONE
// is expected: its last kStreamTailBytes, from the block boundary at or
// before them (as the exact run cuts the file into blocks of kChunkSize),
// go out in commands of kChunkSize bytes, each followed by a pin read, so
// that the block after which CONF_DONE rose is the exact run's block there.
constexpr std::size_t kStreamTailBytes = 8192;
// From 6 MHz up, the file's bytes of each write: 63 blocks of kChunkSize,
// the most the channel's transmit buffer (kOutBufferSize) holds with the
// commands of a write that reaches into the tail. In the bulk of the file a
// write has 6 bytes of commands (0x19, its length, 0x81, the marker, 0x87):
// one in 5,376 of the data.
constexpr std::size_t kStreamWriteBytes = 32256;
constexpr std::size_t kStreamWritesInFlight = 3;
// Below 6 MHz the streamed run queues at most this much DCLK time ahead of
// the clock: what a stop request still lets out. From 6 MHz up it is
// kStreamWritesInFlight writes of kStreamWriteBytes (129 ms of DCLK at
// 6 MHz, 26 ms at 30 MHz).
constexpr std::uint32_t kStreamAheadMs = 50;

// The shape of the streamed run's writes at a DCLK rate: the file's bytes
// of each write (one data command in the bulk of the file), the bytes of each
// command in the tail of the file (kChunkSize, or the write's bytes where a
// write holds less), and the writes awaiting their answers.
struct StreamShape {
    std::size_t writeBytes = kStreamWriteBytes;
    std::size_t tailBlockBytes = kChunkSize;
    std::size_t writesInFlight = kStreamWritesInFlight;

    // The file's bytes that are clocked out or on their way at most.
    std::size_t bytesAhead() const { return writeBytes * writesInFlight; }
};
StreamShape StreamShapeFor(std::uint32_t dclkHz);

// The writes and data commands (each followed by its pin read) the streamed
// run sends for a file of `fileBytes` bytes at `dclkHz` when the FPGA takes
// it all: the file cut as the run cuts it.
struct StreamCounts {
    std::uint64_t writes = 0;
    std::uint64_t dataCommands = 0;
};
StreamCounts StreamCountsFor(std::uint64_t fileBytes, std::uint32_t dclkHz);

// Both runs hold nCONFIG low for at least kNConfigLowNs (PulseNConfig),
// send no data before nSTATUS has been read high after it (NStatusStayedLow
// when it stays low for kNStatusWaitMs), and send options.initClocks clocks
// after CONF_DONE rises. Each begins with the
// module as the open left it (the open's first receive-queue query made) and
// closes it before it returns; the close's status counts as the other
// tolerated failures do.
//
// ProgramDevice passes only when CONF_DONE was seen high in an answer that
// showed the outputs as driven, and every write reached the module whole.
// An empty file name ends it at once (NoFile), the module untouched. A stop
// request (the run's stopRequested or stopSignal) is watched in every phase:
// before the nCONFIG pulse the run ends and leaves the FPGA as it was; during
// the data no more data is sent (what is already on its way is at most the
// exact run's one block, the streamed run's StreamShape::bytesAhead), the
// answers to what was sent are collected, and the run ends Stopped unless one
// of them showed CONF_DONE high (or nSTATUS low): then it finishes as if
// nothing had been asked, and a pass says so (stopBeforeConfDone). A write that
// failed or was short ends the run at once as a driver error; an answer out
// of step with the commands ends it as LostStep. It hands the outcome text to
// the run's status sink once the outcome is settled (none when the run ends
// before the data: no synchronisation, a file error, a stop), and the bytes
// answered for so far to its progress sink. A file that cannot be opened,
// sized, read or closed is reported through the run's reporter with its name
// and the system's reason.
RunResult ProgramDevice(RunContext& run, const std::string& fileName,
                        const RunOptions& options = RunOptions());

// Pulses USER_RESET when CONF_DONE reads high and the engine synchronises;
// passes only when the pulse's write reached the module whole. The CONF_DONE
// read comes before the pins are set up, so its outputs are not checked.
// A stop request before the pulse ends it Stopped, the design not reset.
// A board without USER_RESET ends it at once (NoResetLine), nothing sent.
RunResult ResetUserDesign(RunContext& run);

// ---- a look at the FPGA ----

// What the FPGA's status pins say.
enum class FpgaState {
    Configured,  // CONF_DONE high: the FPGA holds a configuration
    Waiting,     // nSTATUS high, CONF_DONE low: it waits for a configuration
    Error,       // nSTATUS low, CONF_DONE low: in reset or an error
};

// The state the two status pins show: CONF_DONE high is a configured FPGA
// whatever nSTATUS shows.
FpgaState FpgaStateOf(bool nStatus, bool confDone);

struct FpgaStateReading {
    // Passed when the pins were read; else why not: EngineNotAnswering,
    // LostStep, DriverError or Stopped, with their texts.
    RunResult run;
    // When read: the state and the two pins it comes from.
    FpgaState state = FpgaState::Error;
    bool nStatus = false;
    bool confDone = false;
};

// Reads the FPGA's state without touching it: the engine in MPSSE mode,
// synchronised, the pins set to their idle levels (nCONFIG driven high, the
// way it stands released; USER_RESET low), one read of the bytes that hold
// the board's status lines, checked against those levels, and the module
// closed. Nothing is clocked and neither nCONFIG nor USER_RESET is pulsed, so
// a configured design goes on running and an FPGA waiting for data goes on
// waiting. A stop request ends it Stopped.
FpgaStateReading ReadFpgaState(RunContext& run);

}  // namespace qv
