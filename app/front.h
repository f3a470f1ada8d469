// What both programs say and check the same way, whatever draws them: the
// result texts of the window (which the command line prints too), and the
// checks of the start options' values with their messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "drivers.h"
#include "failure.h"
#include "printable.h"
#include "runs.h"

namespace qv::app {

// Result texts.
constexpr const char* kProgrammedOk = "Programmed OK";
constexpr const char* kProgrammingFail = "Programming FAIL";
constexpr const char* kResetOk = "Reset OK";
constexpr const char* kResetFail = "Reset FAIL";
constexpr const char* kDeviceNameNotValid = "Device Name Not Valid";
constexpr const char* kFileNameNotValid = "File Name Not Valid";
// The file box's text until a file is chosen.
constexpr const char* kFileMask = "*.RBF";

// Checks of option values; a usage failure with the message both programs
// give when the value is not one they take.
Expected<void> CheckBenchValue(const std::string& bench);  // --simulate=BENCH
Expected<void> CheckDriverValue(const std::string& path);  // --driver PATH
// --clock MHZ: a number of MHz within what DCLK can do, digits with at most
// one point; the rate in Hz (see CheckClockRequest, run_inputs.h, which
// keeps the rate exactly as asked).
Expected<std::uint32_t> CheckClockValue(const std::string& text);

// --board VALUE and --pins TEXT, both programs' way: either or neither (the
// default board); both together, a value LoadBoard or ParsePinsText refuses
// (board.h) are input failures with their sentence.
Expected<Board> BoardFromOptions(const std::string* boardValue, const std::string* pinsText);
extern const char* const kBoardHelp;
extern const char* const kPinsHelp;
// Whether the board is the documented wiring under its own name: the
// programs then say nothing of it but with -v.
bool IsDefaultBoard(const Board& board);
// The board in use, for a person: "high-status (nCONFIG ADBUS2, ...)", and
// for --pins the wiring alone.
std::string BoardInUseText(const Board& board);

// Channels without an MPSSE engine (channel B of a 2232D, C and D of a
// 4232H) cannot configure an FPGA, and the built-in USB driver leaves them
// out of its list. When `name` (a description, or a serial number when
// `bySerial`) names such a channel and no listed module, a failure (kind
// Module) with the message that says so and which channel of the same device
// to use instead; success otherwise, and always for a driver that leaves no
// channel out. Lists the modules afresh.
Expected<void> CheckChannelHasMpsse(const std::shared_ptr<Driver>& driver, const std::string& name,
                                    bool bySerial);

// ---- knowing the file ----

// One line when the file does not look like a raw bitstream (it is still
// sent as it is), naming it; empty when it does, or cannot be looked at.
std::string FileWarning(const std::string& path);

// What a person should know after a run, beyond its outcome, or empty:
// CONF_DONE rose with more than a block of the file unsent; the file ended
// with CONF_DONE still low; the FPGA did not start configuration; the
// engine answered out of step; nSTATUS stayed low after nCONFIG. The first
// two name the catalogue's parts where they can: those that many bytes
// configure, and those the file has the size of.
std::string AfterRunNote(const RunResult& result);
// The same, and after a run that passed with a part or family named
// (--part, --family) a line on the clocks after CONF_DONE: the family's
// count was sent, or --init-clocks sent fewer than the family's design needs
// when it initialises from DCLK or CLKUSR (it may then not have started; the
// program cannot see whether it runs).
std::string AfterRunNote(const RunResult& result, const RunOptions& options);

// After a run that ended because the module went away (a driver call failed
// with a status that says the module or its handle is gone, or that its I/O
// failed): "the module was disconnected after N of M bytes; the FPGA is not
// configured" (for a reset: "...; the design was not reset"). Empty for any
// other result.
std::string DisconnectedNote(const RunResult& result, bool reset = false);

// Why a run that did not pass failed, in one phrase a front end shows where a
// person looks (the window's box, the command line's stderr line): every
// outcome but a pass has one. Empty for a pass.
std::string FailureReason(const RunResult& result, bool reset = false);

// ---- the FPGA named ----
//
// --part NAME or --family NAME (of the catalogue, any letter case) says which
// FPGA the file is for: the run then sends that family's count of clocks
// after CONF_DONE, what a design that initialises from DCLK or CLKUSR needs
// (one on the internal oscillator, the default, needs none), and the file's
// size is checked against the part's (a warning, never a refusal).
// --init-clocks N sends N clocks instead, whatever is named.

extern const char* const kInitClocksHelp;
extern const char* const kPartHelp;
extern const char* const kFamilyHelp;

// `base` with the values as given (null: the option was not given):
// fpgaPart or fpgaFamily, initClocks and initClocksGiven. A usage failure
// with the message both programs give for an unknown part or family, both
// given, or an --init-clocks value that is not a whole number from 1 to
// kMaxInitClocks.
Expected<RunOptions> ApplyFpgaOptions(const std::string* part, const std::string* family,
                                      const std::string* initClocks, const RunOptions& base);

// One line when the file at `path` has a size no file for the named part
// (or family) has, uncompressed or typically compressed; empty when it
// has, when nothing is named, or when the file cannot be looked at.
std::string FpgaSizeWarning(const std::string& path, const RunOptions& options);

// What a person should know about the DCLK rate after a run that asked for
// `askedHz`, or empty: the refusal of a rate the module's chip cannot make,
// or, when the run set up a rate below the one asked for, that rate. (A
// rate that was never set up is not mentioned.)
std::string ClockNote(const RunResult& result, std::uint32_t askedHz);

// The command line's last line of a successful run: "Programmed OK in
// 0.51 s, 0.72 MB/s" (the bytes sent over the run's wall time).
std::string PassedLine(const RunResult& result, double seconds);
// The same over the simulated module, whose wall time says nothing of a
// module's speed (in model pace a run takes far less time than its DCLK
// would): the time the file's bits take at the run's DCLK rate, "Programmed
// OK (simulated module: 0.49 s of DCLK at 6 MHz)", and in real pace, where
// the wall time is that of a module, the time measured as well
// ("Programmed OK (simulated module in real pace: 0.49 s of DCLK at 6 MHz,
// 0.53 s measured)").
std::string SimulatedPassedLine(const RunResult& result, double seconds, bool realPace);

// Where to look when no module is attached: the window's box at start and
// the command line's list, program and reset all give it.
extern const char* const kNoModuleHint;

// Help text lines shared by both programs' --help.
extern const char* const kSimulateHelp;
extern const char* const kClockHelp;

}  // namespace qv::app
