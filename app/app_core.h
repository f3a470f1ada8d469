// The work every front end asks for, once: listing the attached modules,
// programming one or several modules (a thread and a run each), pulsing
// the reset line, reading the FPGA's state, and what their outcomes mean
// (the result texts, the stable outcome words, the exit codes). Results come
// back as values; what happens while a run goes (driver failures, progress)
// leaves through small sinks. How any of it reaches a person is the front
// end's business.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bitstream.h"
#include "driver.h"
#include "front.h"
#include "module_choice.h"
#include "run_inputs.h"
#include "runs.h"

namespace qv::app {

// ---- what outcomes mean ----

// Exit codes of a command.
constexpr int kExitSuccess = 0;
constexpr int kExitRunFailed = 1;  // the FPGA did not configure or reset
constexpr int kExitUsage = 2;      // bad option, missing or unreadable file, no module chosen
constexpr int kExitNoModule = 3;   // no usable module or driver

// The exit code of a run's outcome; a stopped run's is `interruptedCode`
// (128 + the signal's number).
int ExitCodeOf(RunOutcome outcome, int interruptedCode);

// The outcome as a stable word: "ok", "nstatus_low", ...
const char* OutcomeWord(RunOutcome outcome);

// The status after a run: "Programmed OK" / "Programming FAIL", "Reset OK" /
// "Reset FAIL".
const char* ProgramResultText(const RunResult& result);
const char* ResetResultText(const RunResult& result);

// An outcome text without its surrounding blanks, for use inside a message.
std::string Trimmed(const std::string& text);

// A module as messages name it: its description, "serial number X", "USB
// port X" (escaped and cut as PrintableStart does).
std::string ModuleLabel(const ModuleName& module);

// ---- driver failures ----

// One module's driver failures as a person sees them: an identical message
// repeated many times is said once, and the run of repeats is closed by a
// note with its count ("the message above was repeated 3 more times").
// Every line said is kept, in order.
class FailureLines {
  public:
    // `say(text, isRepeatNote)` is called for each line to show.
    using Say = std::function<void(const std::string& text, bool isRepeatNote)>;
    explicit FailureLines(Say say) : say_(std::move(say)) {}
    FailureLines(const FailureLines&) = delete;
    FailureLines& operator=(const FailureLines&) = delete;

    void Report(const std::string& message);
    // Closes a run of repeated messages, before other text follows them.
    void End();
    const std::vector<std::string>& Said() const { return said_; }
    ErrorReporter Reporter() {
        return [this](const std::string& message) { Report(message); };
    }

  private:
    Say say_;
    std::string last_;
    int repeats_ = 0;
    std::vector<std::string> said_;
};

// ---- the sinks of a command ----

struct ModuleRun;

// Starts a thread that runs `work`; throws std::system_error when the system
// gives no thread (as std::thread does).
using ThreadStarter = std::function<std::thread(std::function<void()> work)>;

// What is said when the system refused what was needed: a run's thread
// ("could not start a thread for the run: Resource temporarily
// unavailable"), memory, or another resource; anything else thrown is named
// by its text.
std::string ThreadRefusedText(const std::system_error& error);
std::string RefusedText(const std::exception& error);

struct CoreSinks {
    // A driver failure line, already collapsed (FailureLines); `label` names
    // the module when several run (else empty), `isRepeatNote` for the count
    // of repeats. From any run's thread.
    std::function<void(const std::string& label, const std::string& text, bool isRepeatNote)>
        failure;
    // Bytes sent of module `module`'s run.
    std::function<void(std::size_t module, std::uint64_t sent, std::uint64_t total)> progress;
    // Module `module` is open and its run begins. From its run's thread.
    std::function<void(std::size_t module)> opened;
    // Module `module`'s run has ended and its texts are set (Program): from
    // its run's thread, as each run ends, before the others have.
    std::function<void(std::size_t module, const ModuleRun& run)> finished;
    // Set by the front end when a person asked the runs to stop (a signal);
    // runs watch it. Null: never.
    const std::atomic<bool>* stop = nullptr;
    // The code a stopped run ends with (128 + the signal's number).
    std::function<int()> interruptedCode;
    // The clock each run's time limits read, asked for as the run begins (a
    // test gives a modelled one); empty: the system's.
    std::function<RunClock()> clock;
    // Starts the thread of one module's run (a test makes it fail); empty:
    // std::thread. A start that throws fails that module's run alone.
    ThreadStarter startThread;
};

// ---- listing ----

struct ModuleListing {
    AttachedModules attached;
    // Channels without an MPSSE engine that the driver left out, one by one
    // and as notes (one line per device).
    std::vector<LeftOutChannel> leftOut;
    std::vector<std::string> leftOutNotes;
    // What `list` says besides the modules: empty when the list is fine,
    // else the failure word and message (the driver could not list, no
    // module is attached).
    const char* failure = nullptr;
    std::string error;
    int exitCode = kExitSuccess;
    // The lines to show (the first twenty described modules: description,
    // serial number (empty when it has none) and, with a driver that knows
    // ports, port), their fields escaped and joined by tabs.
    std::vector<std::string> lines;
    // Notes on modules without a description and past the twentieth.
    std::vector<std::string> notes;
    // `list -1`: the serial number of every module that has one of its own
    // (escaped), in the driver's order: each one -s takes. The modules left
    // out, because they have none or share theirs, in one note (or empty).
    std::vector<std::string> serials;
    std::string serialsNote;
};
ModuleListing ListModules(const std::shared_ptr<Driver>& driver, const CoreSinks& sinks);

// ---- choice ----

struct ChosenModules {
    // kExitSuccess when `names` is set; else the failure word, the message
    // and, when the person should choose, the attached modules to show.
    int exitCode = kExitSuccess;
    const char* failure = nullptr;
    std::string error;
    std::optional<AttachedModulesText> attached;  // "no module is attached" when empty
    bool noneAttached = false;
    std::vector<ModuleName> names;
    std::vector<AttachedModule> records;  // as the driver listed them
    std::string leftOut;                  // --all: the note on modules left out
};
// Lists the modules afresh and chooses among them (ChooseModules), or says
// why no choice can be made. Failures of the listing go to `failures`.
ChosenModules ChooseForRun(const std::shared_ptr<Driver>& driver, FailureLines& failures,
                           const std::vector<ModuleName>& named, bool all);

// ---- programming ----

struct ProgramRequest {
    std::vector<ModuleName> modules;  // -d, -s, -p in the order given
    bool all = false;
    std::string file;
    bool exact = false;    // the exact run; else streamed
    ClockRequest clock;    // DCLK as asked
    RunOptions fpga;       // clocks after CONF_DONE, part or family
    bool progress = true;  // report progress to the sink
    // The driver's modules are simulated (LoadedDriver::simulated,
    // realPace): a pass gives its modelled DCLK time, not a speed.
    bool simulated = false;
    bool realPace = false;
};

// One module's run, as values.
struct ModuleRun {
    ModuleName module;
    AttachedModule listed;                   // as the driver listed it
    std::string label;                       // ModuleLabel(module)
    std::optional<std::string> outcomeText;  // as the engine handed it to its sink
    RunResult result;
    double seconds = 0;                 // the run's wall time
    std::vector<std::string> failures;  // driver failure lines (FailureLines::Said)
    std::vector<std::string> notes;     // said unless quiet: clock note, after-run notes
    std::vector<std::string> errors;    // said always: engine silent, rate refused
    std::string interruption;           // what an interruption did, or empty
    // Why a run that did not pass failed (FailureReason), or empty; a
    // front end says it unless a line it already showed holds it.
    std::string reason;
    std::string resultLine;  // "Programmed OK in 0.51 s, ..." / "Programming FAIL"
    int exitCode = kExitSuccess;
};

// What is known once the modules are chosen, before any run starts.
struct ProgramPlan {
    std::vector<std::string> labels;
    bool several = false;               // result lines name their module
    std::vector<std::string> warnings;  // about the file
    std::string leftOut;                // --all: modules left out
};

struct ProgramResult {
    // Not kExitSuccess with no runs: the command stopped before them.
    ChosenModules choice;
    bool interruptedBefore = false;  // an interruption came before any module was opened
    ProgramPlan plan;
    std::vector<ModuleRun> runs;
    int exitCode = kExitSuccess;  // the worst of the runs' (and at least 3 with modules left out)
};

// Chooses the modules and configures each, side by side (one thread and
// one run each). `started` is called once the plan is known, before any
// run begins.
ProgramResult Program(const std::shared_ptr<Driver>& driver, const ProgramRequest& request,
                      const CoreSinks& sinks,
                      const std::function<void(const ProgramPlan&)>& started = {});

// ---- commands on one module: reset and a look at the FPGA ----

// What a command on one chosen module gives back.
struct OneModuleResult {
    ChosenModules choice;
    bool interruptedBefore = false;
    AttachedModule listed;
    RunResult result;
    double seconds = 0;
    std::vector<std::string> failures;
    std::string resultLine;    // "Reset OK", "Board A: configured"
    std::string error;         // engine silent, or empty
    std::string interruption;  // what an interruption did, or empty
    std::string reason;        // why it failed, or empty
    int exitCode = kExitSuccess;
};

// ---- reset ----

struct ResetResult : OneModuleResult {};
// `board`: where the module's board has its reset line; a board without one
// is refused (NoResetLine, exit code 2) before any module is listed.
ResetResult Reset(const std::shared_ptr<Driver>& driver, const std::vector<ModuleName>& modules,
                  const CoreSinks& sinks, const Board& board = DefaultBoard());

// ---- a look at the FPGA ----

// The state as the lines say it: "configured", "waiting for configuration",
// "error (nSTATUS low)"; and as a stable word: "configured", "waiting",
// "nstatus_low".
const char* FpgaStateText(FpgaState state);
const char* FpgaStateWord(FpgaState state);
// The line of a look whose state could not be read: "state unknown".
constexpr const char* kStateUnknown = "state unknown";

struct StatusResult : OneModuleResult {
    // The module as the result line names it: its description as listed,
    // else ModuleLabel of the name given.
    std::string label;
    std::optional<FpgaState> state;  // when read (result Passed)
    bool nStatus = false;            // the pins read, when read
    bool confDone = false;
    std::string stateText;  // FpgaStateText, or kStateUnknown
    // exitCode: kExitSuccess whenever the state was read, whatever it is;
    // else the run's code (3 for the module or driver, 128 + the signal's
    // number).
};
// Chooses the module as Reset does and reads its FPGA's state
// (ReadFpgaState) on the lines where `board` has them: nothing is clocked
// and nothing pulsed.
StatusResult ReadStatus(const std::shared_ptr<Driver>& driver,
                        const std::vector<ModuleName>& modules, const CoreSinks& sinks,
                        const Board& board = DefaultBoard());

// ---- a file ----

// What a file looks like (`info`): its facts and their description, exit
// code 0 for a file that looks like a raw bitstream, 1 otherwise. An input
// failure (exit code 2) when it cannot be read (also a FIFO, a device or a
// file of /proc or /sys: nothing is read from those) or is empty, as for
// a file to send.
struct FileInspection {
    bitstream::FileFacts facts;
    std::string description;  // lines (bitstream::Describe)
    int exitCode = kExitSuccess;
};
Expected<FileInspection> InspectFile(const std::string& path);

// The exit code of a failure at an edge: 2 for a value the person gave or a
// file they named, 3 for a driver or module that cannot be used.
int ExitCodeOf(const Failure& failure);

// What every program says of an option given more than once, whose second
// value would otherwise silently replace the first: "--clock is given
// twice; give it once".
std::string GivenMoreThanOnce(const std::string& option, std::size_t times);

// Said when an interruption came before any module was opened.
constexpr const char* kInterruptedBeforeTheRun =
    "interrupted before any module was opened: the FPGA is as it was";

}  // namespace qv::app
