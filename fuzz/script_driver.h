// A driver whose every answer comes from a script: a run of the engine fed
// replies, queue counts, read counts and statuses from arbitrary bytes (a
// fuzzer's input), on a run clock that moves a few milliseconds per driver
// call, so every run ends. The same code serves the fuzz target fuzz_runs and
// the ordinary regression tests that replay its inputs.
//
// A script is a header, then the answers, read call by call as the engine
// makes its calls; once the bytes are used up every call succeeds with
// nothing queued and nothing read.
//
// Header (5 bytes, then 4 more for a DCLK rate of its own):
//   byte 0  bit 0: the user reset run instead of the configuration run
//           bit 1: the streamed policy instead of the exact one
//           bits 2-3: DCLK: 0 the default 6 MHz, 1 30 MHz, 2 10 kHz, 3 from bytes 5-8
//           bits 4-5: the file: 0 or 3 a file, 1 no file name, 2 a file that is not there
//           bits 6-7: milliseconds per driver call, minus 1 (1 to 4)
//   byte 1-2: the file's size, little endian, bits 0-13 (up to 16,383 bytes)
//   byte 3  the seed of the file's pseudo-random bytes
//   byte 4  bit 0: the other run afterwards, on the module opened afresh
//           bit 1: the module named by its serial number
//           bits 2-7: k > 0: the run is asked to stop once progress passes k * 512 bytes
//
// Each run goes as the application core makes it: the module is opened
// (OpenModule), then the run works on it and closes it. A configuration run
// without a file name opens nothing.
//
// Answers, each call beginning with a status byte (below 0xC0: status 0, else
// one of kScriptStatuses):
//   FT_ListDevices, count        status, count (a byte)
//   FT_ListDevices, by index     status, text (a byte: 0 the name asked for,
//                                1 another, 2 empty, 3 the longest there is)
//   FT_OpenEx, FT_Close, FT_ResetDevice, FT_SetBaudRate, FT_SetBitMode   status
//   FT_GetQueueStatus            status, count (c < 0x80: c; c < 0xFF:
//                                (c - 0x7F) * 256; 0xFF: the next 4 bytes),
//                                stored also when the status says it failed
//   FT_Write                     status, written (w < 0x80: all; w < 0xFF:
//                                (w - 0x80) / 127 of them; 0xFF: the next 4 bytes,
//                                whatever was asked)
//   FT_Read                      status, count (k < 0xF0: k; k < 0xFF:
//                                (k - 0xEF) * 64; 0xFF: the next 2 bytes) cut to
//                                what was asked, then that many reply bytes
// A call on the null handle (a module that was never opened) is answered with
// status 1 and reads nothing.
//
// What counts as a finding: a driver call on a handle after it was closed, or
// on one never handed out; a module left open at the end of a run; a run that
// returns with its Device still open; a read of the receive buffer past what
// the driver said it returned (under AddressSanitizer, which stops at once);
// an exception out of a run; progress beyond the file or going back; a run
// that makes more than kMaxCallsPerRun driver calls (the open's included).
// (Bytes up to kPoisonedBytes past the returned ones are watched.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver.h"
#include "runs.h"

namespace qv::fuzz {

constexpr const char* kModuleDescription = "Quorvane Fuzz";
constexpr const char* kModuleSerial = "QVFUZZ01";
constexpr std::size_t kHeaderBytes = 5;
constexpr std::uint32_t kMaxFileBytes = 0x3FFF;
constexpr std::uint64_t kMaxCallsPerRun = 1000000;
constexpr std::size_t kPoisonedBytes = 65536;
// Statuses a script can give, by (status byte - 0xC0) modulo their number.
constexpr std::uint8_t kFirstFailingStatusByte = 0xC0;
constexpr DriverStatus kScriptStatuses[] = {1, 2,  3,  4,  5,           6,
                                            7, 10, 17, 18, 0x7FFFFFFFu, 0xFFFFFFFFu};
constexpr std::size_t kScriptStatusCount = sizeof kScriptStatuses / sizeof kScriptStatuses[0];

enum class RunKind { Program, Reset };
enum class FileKind { Present, NoName, Missing };

// What the header asks for.
struct ScriptSetup {
    RunKind run = RunKind::Program;
    StreamPolicy policy = StreamPolicy::Exact;
    std::uint8_t dclk_choice = 0;  // 0-3 as in the header
    std::uint32_t dclk_hz = kDefaultDclkHz;
    FileKind file = FileKind::Present;
    std::int64_t ms_per_call = 1;
    std::uint32_t file_bytes = 0;
    std::uint8_t file_seed = 0;
    bool second_run = false;
    bool by_serial = false;
    std::uint8_t stop_after_blocks = 0;  // 0: never asked to stop

    // The header's bytes for this setup.
    std::vector<std::uint8_t> Encode() const;
};

// Reads a header; missing bytes read as 0.
ScriptSetup DecodeSetup(const std::uint8_t* data, std::size_t size, std::size_t* used);

// The file a script's run uses: file_bytes pseudo-random bytes from file_seed.
std::vector<std::uint8_t> ScriptFileBytes(const ScriptSetup& setup);

struct ScriptOutcome {
    std::vector<RunResult> results;     // one per run
    std::vector<std::string> findings;  // empty when nothing was wrong
    std::vector<std::string> calls;     // the driver calls by name, in order, when asked for
    std::uint64_t call_count = 0;
    std::vector<std::string> reports;  // what the runs reported, the first 100
};

// Runs the run(s) the script asks for against the script's answers;
// `list_calls` keeps the names of the driver calls in the outcome.
ScriptOutcome RunScript(const std::uint8_t* data, std::size_t size, bool list_calls = false);

// Plays a script's answers (after its header) to the calls `caller` makes on
// the script driver's table of calls, instead of the engine's runs, with the
// checks that follow a run: for looking at the driver itself.
ScriptOutcome PlayScript(const std::uint8_t* data, std::size_t size,
                         const std::function<void(const DriverTable&)>& caller);

// What a run needs besides its setup: a driver, the run's clock (in
// milliseconds; the driver moves it), and what the driver checks around each
// run (the open of the module included).
struct RunEnvironment {
    std::shared_ptr<Driver> driver;
    std::int64_t* now_ms = nullptr;
    std::function<void(std::int64_t ms)> slept;  // the run slept that long
    std::function<void()> before_run;
    std::function<void()> after_run;
};

// The run(s) a setup asks for, on the file it describes, with the checks that
// hold after any run; RunScript plays a script through it, the recorder a
// module of the simulated bench.
void RunSetup(const ScriptSetup& setup, const RunEnvironment& env, ScriptOutcome& out);

// The answers' bytes, written as the script driver reads them: the recorder
// (script_recorder.h) writes a real module's answers with these.
class ScriptWriter {
  public:
    explicit ScriptWriter(const ScriptSetup& setup) : bytes_(setup.Encode()) {}
    void status(DriverStatus s);
    void count(std::uint8_t n) { bytes_.push_back(n); }
    void listed_text(std::uint8_t choice) { bytes_.push_back(choice); }
    void queue_count(std::uint32_t n);
    void written(std::uint32_t asked, std::uint32_t n);
    void read(const std::uint8_t* data, std::uint32_t n);
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

  private:
    void u32(std::uint32_t v);
    std::vector<std::uint8_t> bytes_;
};

}  // namespace qv::fuzz
