#include "command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <time.h>
#endif

#include "bitstream.h"
#include "config_file.h"
#include "console.h"
#include "device.h"
#include "device_list.h"
#include "driver_loader.h"
#include "driver_port.h"
#include "front.h"
#include "interrupts.h"
#include "json_report.h"
#include "module_choice.h"
#include "printable.h"
#include "quorvane_version.h"
#include "reporter.h"
#include "run_inputs.h"
#include "runs.h"
#include "session.h"
#include "simulated_driver.h"


namespace qv::cli {
namespace {

constexpr const char* kProgramName = "quorvane-cli";

// Given to --simulate when it has no value (the default bench).
constexpr const char* kDefaultBenchMark = "-";

// The window's result texts and input checks.
using front::kDeviceNameNotValid;
using front::kProgrammedOk;
using front::kProgrammingFail;
using front::kResetFail;
using front::kResetOk;

using front::ModuleName;

constexpr const char* kDeviceHelp = "The module's description (needed when several are attached)";
constexpr const char* kProgramDeviceHelp =
    "The module's description (needed when several are attached);\n"
    "repeat it to configure several modules at once";

constexpr const char* kExitCodeHelp =
    "The options --simulate, --driver, -q and --json can come before or after the\n"
    "command. --json writes one JSON document on stdout (see the README).\n"
    "--simulate=BENCH takes precedence over the bench named by QUORVANE_SIM_BENCH.\n"
    "\n"
    "Exit codes:\n"
    "  0  success (info: the file looks like a raw bitstream)\n"
    "  1  the FPGA did not configure (program) or is not configured (reset);\n"
    "     info: the file does not look like a raw bitstream\n"
    "  2  usage or input error: bad option, missing or unreadable file or bench,\n"
    "     empty file name or description, several modules attached and no -d,\n"
    "     -p with a driver that knows no ports, a DCLK rate the chip cannot make\n"
    "  3  no usable module or driver: driver library missing, no module attached,\n"
    "     module (or port) not found, a channel without an MPSSE engine named, driver\n"
    "     failures during the run, engine not answering;\n"
    "     --all: an attached module that was left out\n"
    "  129, 130, 131, 143  interrupted (SIGHUP, Ctrl-C, SIGQUIT, SIGTERM): the run\n"
    "     stopped and the module was closed; the FPGA is not configured (or, when\n"
    "     the run had not yet pulsed nCONFIG, as it was). A run that had seen\n"
    "     CONF_DONE high finishes and exits 0.\n"
    "With several modules (or --all), each result line starts with the module's\n"
    "description and the exit code is the worst of theirs.\n"
    "-- ends the options: program -- -design.rbf\n";

// Help without the default-value mark of --simulate in its name.
class HelpFormatter : public CLI::Formatter {
  public:
    std::string make_option_name(const CLI::Option* opt, bool is_positional) const override {
        std::string name = CLI::Formatter::make_option_name(opt, is_positional);
        const std::string mark = std::string("{") + kDefaultBenchMark + "}";
        const auto at = name.find(mark);
        if (at != std::string::npos)
            name.erase(at, mark.size());
        return name;
    }
};

struct Options {
    bool simulate = false;
    std::string bench;  // empty: the bench of the environment, else the default bench
    bool driverGiven = false;
    std::string driver;
    bool quiet = false;
    bool verbose = false;  // say which driver is in use
    std::vector<ModuleName> modules;  // -d, -s and -p, in the order given
    bool all = false;                 // --all
    std::string file;
    bool exact = false;  // --exact: the run with the documented wire order
    front::ClockRequest clock;  // --clock, as asked
    // --init-clocks, --part and --family (front::ApplyFpgaOptions).
    RunOptions fpga;
    bool json = false;  // --json: one document on stdout (json_report.h)
};

// The --json document of the command running, or null: every message the
// program writes on stderr is noted in it too, and nothing else reaches
// stdout while it is set.
JsonReport* g_json = nullptr;

void NoteMessage(const std::string& text) {
    if (g_json) g_json->Message(text);
}

void NoteFailure(const char* word) {
    if (g_json) g_json->Failure(word);
}

// ---- interrupts ----

// SIGINT, SIGTERM, SIGHUP and SIGQUIT: the first asks every run to stop
// (each session watches the latch's flag), the same one again within half a
// second is the same request, and any other ends the program at once.
front::InterruptLatch g_interrupts;

std::int64_t MonotonicMs() {
#if defined(_WIN32)
    return static_cast<std::int64_t>(GetTickCount64());
#else
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);  // safe in a signal handler
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
#endif
}

extern "C" void OnInterrupt(int signal) {
    if (g_interrupts.Note(signal, MonotonicMs()) == front::InterruptLatch::Meaning::Second)
        std::_Exit(128 + signal);
#if defined(_WIN32)
    std::signal(signal, OnInterrupt);  // the runtime puts back the default each time
#endif
}

// Installed first thing, so that a signal never meets the default action
// (an end without closing the module). A signal the program was started
// with ignored (SIGHUP under nohup, SIGINT for a job a shell put in the
// background) stays ignored.
void InstallInterruptHandlers() {
#if defined(_WIN32)
    for (const int s : {SIGINT, SIGTERM}) {
        if (std::signal(s, OnInterrupt) == SIG_IGN) std::signal(s, SIG_IGN);
    }
#else
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    // One handler at a time: a signal that comes while another is handled
    // waits for it.
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&action.sa_mask, s);
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction before {};
        if (sigaction(s, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        sigaction(s, &action, nullptr);
    }
    // Progress that can no longer be written (a closed pipe) must not end a
    // run half way: writes then fail, and the run goes on.
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

bool Interrupted() { return g_interrupts.requested(); }

// 128 + the signal's number, as shells give it.
int InterruptedExitCode() { return 128 + g_interrupts.signal(); }

// A value the person or the driver gave, quoted in a message: escaped, and
// cut to its first 60 characters.
std::string Given(const std::string& text) { return front::PrintableStart(text); }

// Everything written to the standard streams goes through here, so lines of
// runs on several threads never interleave and an open progress bar is ended
// before other text.
class Output {
  public:
    void SetView(ProgressView* view) {
        std::lock_guard<std::mutex> lock(mutex_);
        view_ = view;
    }
    // Every text is escaped (front::Printable): descriptions, file names and
    // the driver's texts reach the terminal as text, never as its commands.
    void Error(const std::string& message) {
        std::lock_guard<std::mutex> lock(mutex_);
        BreakLocked();
        std::fprintf(stderr, "%s: %s\n", kProgramName, front::Printable(message).c_str());
        std::fflush(stderr);
        NoteMessage(message);
    }
    // A text as given (escaped), on a line of its own on stderr.
    void Raw(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        NoteMessage(text);
        BreakLocked();
        std::fputs(front::Printable(text).c_str(), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
    void Line(const std::string& text) { PrintableLine(front::Printable(text)); }
    // A line on stdout made of escaped parts.
    void PrintableLine(const std::string& text) {
        if (g_json) return;  // the document says it
        std::lock_guard<std::mutex> lock(mutex_);
        BreakLocked();
        std::fputs(text.c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    void Progress(std::size_t module, std::uint64_t sent, std::uint64_t total) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (view_)
            view_->Update(module, sent, total);
    }
    void Break() {
        std::lock_guard<std::mutex> lock(mutex_);
        BreakLocked();
    }

  private:
    void BreakLocked() {
        if (view_)
            view_->Break();
    }
    std::mutex mutex_;
    ProgressView* view_ = nullptr;
};

// Messages and lines outside runs; escaped like Output's.
void PrintError(const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", kProgramName, front::Printable(message).c_str());
    std::fflush(stderr);
    NoteMessage(message);
}

void PrintLine(const std::string& text) {
    if (g_json) return;  // the document says it
    std::fputs(front::Printable(text).c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Lines of several lines' text (bitstream::Describe), each escaped.
void PrintLines(const std::string& text) {
    std::size_t at = 0;
    for (;;) {
        const std::size_t end = text.find('\n', at);
        PrintLine(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
}

// An outcome text without its surrounding blanks, for use inside a message.
std::string Trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

// One module's driver failures on stderr, exactly as the window's error box
// shows them (after the module's description when several modules run): an
// identical message repeated many times is printed once, and the run of
// repeats is closed by a line with its count.
class FailurePrinter {
  public:
    FailurePrinter(Output& out, std::string prefix) : out_(out), prefix_(std::move(prefix)) {}
    FailurePrinter(const FailurePrinter&) = delete;
    FailurePrinter& operator=(const FailurePrinter&) = delete;

    void Report(const std::string& message) {
        // A module that refuses every write is reported on each attempt of
        // the synchronisation: a wall of one line says no more than one line.
        if (!last_.empty() && message == last_) {
            ++repeats_;
            return;
        }
        End();
        out_.Raw(prefix_ + message);
        reported_.push_back(message);
        last_ = message;
    }

    // Closes a run of repeated messages, before other text follows them.
    void End() {
        if (repeats_ > 0) {
            const std::string note = "the message above was repeated " + std::to_string(repeats_) +
                                     " more time" + (repeats_ == 1 ? "" : "s");
            out_.Error(prefix_ + note);
            reported_.push_back(note);
        }
        repeats_ = 0;
        last_.clear();
    }

    // Every message printed, in order (the repeats' counts included).
    const std::vector<std::string>& Reported() const { return reported_; }

    ErrorReporter Reporter() {
        return [this](const std::string& message) { Report(message); };
    }

  private:
    Output& out_;
    std::string prefix_;
    std::string last_;
    int repeats_ = 0;
    std::vector<std::string> reported_;
};

// Loads the driver library the options name. Exit code 0 when it is ready.
int LoadDriverFor(const Options& options, bool listing, Driver* driver) {
    front::DriverChoice choice;
    if (options.simulate) {
        choice.source = front::DriverSource::Simulated;
        choice.bench = options.bench;
    } else if (options.driverGiven) {
        choice = front::DriverOption(options.driver);
    }
    std::string error;
    bool benchProblem = false;
    std::string inUse;
    const bool loaded = front::LoadChosenDriver(choice, driver, &error, &benchProblem, &inUse);
    // Which driver is in use: on request, and in list's note when it is not
    // the one the options named (the built-in USB driver standing in).
    const bool fellBack = loaded && choice.source == front::DriverSource::Vendor &&
                          inUse.find("not installed") != std::string::npos;
    if (loaded && (options.verbose || (listing && fellBack)))
        PrintError(inUse);
    if (!loaded) {
        PrintError(error);
        if (choice.source == front::DriverSource::Vendor)
            PrintError("use --driver PATH to name the driver library, or --simulate");
        // A bench that cannot be used is an input error, like a missing one.
        NoteFailure(benchProblem ? "bad_bench" : "driver_missing");
        return benchProblem ? kExitUsage : kExitNoModule;
    }
    return kExitSuccess;
}

// Every attached module, past the twenty of the window's list.
front::AttachedModules ListModules(Session& session, FailurePrinter& failures) {
    front::AttachedModules list = front::ListAttachedModules(session);
    failures.End();
    return list;
}

// The modules a person can choose among, on stderr, with the notes on
// those without a description and those past the twentieth.
void PrintModules(Output& out, const front::AttachedModules& list) {
    if (list.modules.empty()) {
        out.Error("no module is attached");
        return;
    }
    const front::AttachedModulesText text = front::DescribeAttached(list);
    for (const std::string& line : text.lines) out.Raw(line);
    for (const std::string& note : text.notes) out.Error(note);
}

// Picks the modules a command works on. Exit code 0 when `chosen` is set;
// `leftOut` (--all) is the note on modules that could not be chosen.
// `records` (when given) are the chosen modules as the driver listed them.
int ChooseModules(Output& out, Session& session, FailurePrinter& failures, const Options& options,
                  std::vector<ModuleName>* chosen, std::string* leftOut = nullptr,
                  std::vector<front::AttachedModule>* records = nullptr) {
    const front::AttachedModules list = ListModules(session, failures);
    const front::ModuleChoice choice = front::ChooseModules(list, options.modules, options.all);
    switch (choice.result) {
        case front::ModuleChoice::Result::Chosen:
            *chosen = choice.chosen;
            if (leftOut) *leftOut = choice.leftOut;
            if (records) *records = choice.modules;
            return kExitSuccess;
        case front::ModuleChoice::Result::Refused:
        case front::ModuleChoice::Result::NotFound:
            break;
    }
    if (choice.result == front::ModuleChoice::Result::NotFound) {
        // A channel that cannot configure an FPGA is not listed: say why.
        for (const ModuleName& wanted : options.modules) {
            if (wanted.byPort) continue;
            const std::string problem =
                front::ChannelWithoutMpsseProblem(session.driver, wanted.text, wanted.bySerial);
            if (!problem.empty()) {
                NoteFailure("channel_without_mpsse");
                out.Error(problem);
                return kExitNoModule;
            }
        }
    }
    if (std::any_of(options.modules.begin(), options.modules.end(),
                    [](const ModuleName& m) { return m.byPort; }) &&
        !list.portsKnown)
        NoteFailure("port_unknown");
    else if (choice.result == front::ModuleChoice::Result::Refused)
        NoteFailure("choice_refused");
    else if (!list.listed)
        NoteFailure("list_failed");
    else if (list.modules.empty())
        NoteFailure("no_module");
    else
        NoteFailure("module_not_found");
    out.Error(choice.error);
    if (choice.showAttached) PrintModules(out, list);
    return choice.result == front::ModuleChoice::Result::Refused ? kExitUsage : kExitNoModule;
}

int ListCommand(const Driver& driver, bool quiet) {
    Output out;
    FailurePrinter failures(out, "");
    Session session(driver);
    session.reporter = failures.Reporter();
    const front::AttachedModules list = ListModules(session, failures);
    if (g_json) {
        // Every module, described or not, past the twentieth too.
        Json modules = Json::array();
        for (const front::AttachedModule& m : list.modules) modules.push_back(ModuleJson(m));
        Json leftOut = Json::array();
        for (const front::LeftOutChannel& c : front::ChannelsLeftOut(driver)) {
            front::AttachedModule m;
            m.described = !c.description.empty();
            m.description = c.description;
            m.hasSerial = !c.serial.empty();
            m.serial = c.serial;
            m.chip = c.chip;
            m.channel = c.channel;
            m.port = c.port;
            Json j = ModuleJson(m);
            j.erase("index");
            j["reason"] = "no MPSSE engine: cannot configure an FPGA";
            leftOut.push_back(j);
        }
        g_json->doc()["count"] = list.listed ? Json(list.count) : Json(nullptr);
        g_json->doc()["ports_known"] = list.portsKnown;
        g_json->doc()["modules"] = modules;
        g_json->doc()["left_out"] = leftOut;
    }
    if (!list.listed) {
        NoteFailure("list_failed");
        out.Error("the driver could not list the attached modules");
        return kExitNoModule;
    }
    // Channels that cannot configure an FPGA are left out of the list.
    if (!quiet)
        for (const std::string& note : front::ChannelsWithoutMpsseNotes(driver))
            out.Error("left out: " + note);
    if (list.modules.empty()) {
        NoteFailure("no_module");
        out.Error("no module is attached");
        return kExitNoModule;
    }
    std::size_t shown = 0;
    for (const front::AttachedModule& m : list.modules) {
        if (!m.described || shown == kMaxDeviceNames) continue;
        ++shown;
        // Each part escaped; the tabs between them are the list's own. With
        // a driver that knows ports, every line has three fields:
        // description, serial number, port.
        std::string line = front::Printable(m.description);
        if (list.portsKnown)
            line += "\t" + front::Printable(m.serial) + "\t" + front::Printable(m.port);
        else if (list.CountDescribed(m.description) > 1 && m.hasSerial)
            line += "\t" + front::Printable(m.serial);
        out.PrintableLine(line);
    }
    for (const std::string& note : front::DescribeAttached(list).notes) out.Error(note);
    return kExitSuccess;
}

// The exit code of a run's outcome (an interrupted run's is 128 + the signal).
int ExitCode(RunOutcome outcome) {
    switch (outcome) {
        case RunOutcome::Passed:
            return kExitSuccess;
        case RunOutcome::NStatus:
        case RunOutcome::NStatusStayedLow:
        case RunOutcome::RanOutOfFile:
        case RunOutcome::NotConfigured:
            return kExitRunFailed;
        case RunOutcome::NoFile:
        case RunOutcome::FileError:
        case RunOutcome::ClockNotSupported:
            return kExitUsage;
        case RunOutcome::EngineNotAnswering:
        case RunOutcome::LostStep:
        case RunOutcome::DriverError:
            return kExitNoModule;
        case RunOutcome::Stopped:
            return InterruptedExitCode();
    }
    return kExitNoModule;
}

// One module's configuration run and what it printed.
struct ModuleRun {
    ModuleName module;
    front::AttachedModule listed;  // as the driver listed it
    std::string label;  // how result lines name the module
    std::optional<std::string> outcomeText;  // as the engine handed it to its sink
    RunResult result;
    double seconds = 0;  // the run's wall time
};

// A module of a run in the --json document: what the driver listed, and
// how the run went.
Json RunJson(const front::AttachedModule& listed, const RunResult& r, double seconds) {
    Json j;
    j["description"] = listed.described ? Json(listed.description) : Json(nullptr);
    j["serial"] = listed.hasSerial ? Json(listed.serial) : Json(nullptr);
    j["port"] = TextOrNull(listed.port);
    j["chip"] = TextOrNull(listed.chip);
    j["channel"] = listed.channel ? Json(std::string(1, listed.channel)) : Json(nullptr);
    j["outcome"] = OutcomeWord(r.outcome);
    j["outcome_text"] = nullptr;
    j["result"] = nullptr;
    j["exit_code"] = nullptr;
    j["bytes_sent"] = r.bytesSent;
    j["file_bytes"] = r.fileBytes;
    j["seconds"] = std::round(seconds * 1000.0) / 1000.0;
    j["dclk_hz"] = r.dclkHz ? Json(r.dclkHz) : Json(nullptr);
    j["notes"] = Json::array();
    j["warnings"] = Json::array();
    j["errors"] = Json::array();
    return j;
}

// Prints a finished run's result lines and returns its exit code. With
// several modules (or --all) every line starts with the module's label.
// `module` (--json) takes the same texts as fields.
int Finish(Output& out, const Options& options, bool several, const ModuleRun& run,
           Json* module = nullptr) {
    const RunResult& r = run.result;
    const std::string prefix = several ? run.label + ":" : "";
    auto line = [&](const std::string& text) { return several ? prefix + " " + text : text; };
    // The refusal of a rate the chip cannot make, or the rate used instead of
    // the one asked for: said only now, when it is known which.
    const std::string clockNote = front::ClockNote(r, options.clock);
    std::vector<std::string> notes;  // said unless quiet
    if (!clockNote.empty() && r.outcome != RunOutcome::ClockNotSupported) notes.push_back(clockNote);
    const std::string note = front::AfterRunNote(r, options.fpga);
    for (std::size_t at = 0; at < note.size();) {
        const std::size_t end = std::min(note.find('\n', at), note.size());
        notes.push_back(note.substr(at, end - at));
        at = end + 1;
    }
    std::vector<std::string> errors;  // said always
    if (r.outcome == RunOutcome::EngineNotAnswering && !run.outcomeText)
        errors.push_back(kTextEngineSilent);
    if (r.outcome == RunOutcome::ClockNotSupported) errors.push_back(clockNote);
    // What an interruption did, in agreement with the FPGA: a run that had
    // seen CONF_DONE high was finished.
    std::string interruption;
    if (r.outcome == RunOutcome::Stopped)
        interruption = r.nConfigPulsed ? "interrupted: the FPGA is not configured"
                                       : "interrupted before the FPGA was touched: it is as it was";
    else if (r.passed() && Interrupted())
        interruption = "interrupted after the FPGA was configured: the run was finished";
    // A run that passed says how long it took and how fast the file went.
    const std::string result = r.passed() ? front::PassedLine(r, run.seconds) : kProgrammingFail;

    if (!options.quiet) {
        for (const std::string& n : notes) out.Error(line(n));
        if (run.outcomeText)
            out.Line(prefix + *run.outcomeText);  // exactly as the engine gives it, blanks included
        out.Line(line(result));
    }
    for (const std::string& e : errors) out.Error(line(e));
    if (!interruption.empty()) out.Error(line(interruption));

    const int code = ExitCode(r.outcome);
    if (module) {
        Json& j = *module;
        j["outcome_text"] = run.outcomeText ? *run.outcomeText : r.text;
        j["result"] = result;
        j["exit_code"] = code;
        if (!interruption.empty()) notes.push_back(interruption);
        for (const std::string& n : notes) j["notes"].push_back(n);
        for (const std::string& e : errors) j["errors"].push_back(e);
    }
    return code;
}

std::string Label(const ModuleName& m) {
    if (m.byPort) return "USB port " + Given(m.text);
    return m.bySerial ? "serial number " + Given(m.text) : Given(m.text);
}

// Said when an interruption came before any module was opened.
int InterruptedBeforeTheRun(Output& out) {
    NoteFailure("interrupted");
    out.Error("interrupted before any module was opened: the FPGA is as it was");
    return InterruptedExitCode();
}

int ProgramCommand(const Driver& driver, const Options& options) {
    Output out;
    std::vector<ModuleName> modules;
    std::vector<front::AttachedModule> records;
    std::string leftOut;
    {
        FailurePrinter failures(out, "");
        Session listing(driver);
        listing.reporter = failures.Reporter();
        if (const int code =
                ChooseModules(out, listing, failures, options, &modules, &leftOut, &records);
            code != kExitSuccess)
            return Interrupted() ? InterruptedBeforeTheRun(out) : code;
    }
    if (Interrupted()) return InterruptedBeforeTheRun(out);
    // --all: the modules without a name of their own are not touched, and
    // the exit code says that not every module was configured.
    if (!leftOut.empty()) out.Error(leftOut);

    RunOptions runOptions = options.fpga;
    runOptions.policy = options.exact ? StreamPolicy::Exact : StreamPolicy::Streamed;
    runOptions.dclkHz = options.clock.hz;

    // A file that does not look like a raw bitstream, or not like one for
    // the FPGA named, is still sent; the person hears of it first.
    std::vector<std::string> warnings;
    for (const std::string& warning :
         {front::FileWarning(options.file), front::FpgaSizeWarning(options.file, runOptions)})
        if (!warning.empty()) warnings.push_back(warning);
    if (!options.quiet)
        for (const std::string& warning : warnings) out.Error(warning);

    // With --all every line names its module, however many there are.
    const bool several = modules.size() > 1 || options.all;
    std::vector<ModuleRun> runs(modules.size());
    std::vector<std::string> labels;
    std::vector<std::unique_ptr<FailurePrinter>> printers;
    for (std::size_t i = 0; i < modules.size(); ++i) {
        runs[i].module = modules[i];
        if (i < records.size()) runs[i].listed = records[i];
        runs[i].label = Label(modules[i]);
        labels.push_back(runs[i].label);
        printers.push_back(std::make_unique<FailurePrinter>(out, several ? runs[i].label + ": " : ""));
    }
    ProgressView view("Programming", ErrorStreamIsTerminal(), several ? labels : std::vector<std::string>{});
    out.SetView(&view);

    auto runOne = [&](std::size_t i) {
        Session session(driver);
        session.stopSignal = &g_interrupts.flag();
        session.reporter = printers[i]->Reporter();
        ModuleRun& run = runs[i];
        session.status = [&run](const std::string& text) { run.outcomeText = text; };
        if (!options.quiet)
            session.progress = [&out, i](std::uint64_t sent, std::uint64_t total) {
                out.Progress(i, sent, total);
            };
        RunOptions mine = runOptions;
        mine.bySerial = run.module.bySerial;
        mine.byPort = run.module.byPort;
        const auto start = std::chrono::steady_clock::now();
        run.result = ProgramDevice(session, run.module.text, options.file, mine);
        run.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        printers[i]->End();
    };
    if (modules.size() > 1) {
        // One thread and one session for each module.
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < modules.size(); ++i) threads.emplace_back(runOne, i);
        for (std::thread& t : threads) t.join();
    } else {
        runOne(0);
    }
    out.Break();
    out.SetView(nullptr);

    int worst = kExitSuccess;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const ModuleRun& run = runs[i];
        if (!g_json) {
            worst = std::max(worst, Finish(out, options, several, run));
            continue;
        }
        Json module = RunJson(run.listed, run.result, run.seconds);
        for (const std::string& w : warnings) module["warnings"].push_back(w);
        for (const std::string& e : printers[i]->Reported()) module["errors"].push_back(e);
        worst = std::max(worst, Finish(out, options, several, run, &module));
        g_json->doc()["modules"].push_back(module);
    }
    if (!leftOut.empty()) worst = std::max(worst, kExitNoModule);
    return worst;
}

// What the file looks like: its size, whether it starts like a raw
// bitstream, whether it looks like text, the parts whose size it has. Exit 0
// for a file that looks like a raw bitstream, 1 otherwise, 2 when it cannot
// be read (also a FIFO, a device or a file of /proc or /sys: nothing is read
// from those).
int InfoCommand(const std::string& file) {
    if (const std::string problem = ConfigurationFileProblem(file, false); !problem.empty()) {
        NoteFailure("bad_file");
        PrintError(problem);
        return kExitUsage;
    }
    bitstream::FileFacts facts;
    std::string error;
    if (!front::ReadFileFacts(file, &facts, &error)) {
        NoteFailure("bad_file");
        PrintError(error);
        return kExitUsage;
    }
    if (g_json) {
        const Json fields = FileFactsJson(file, facts);
        for (const auto& [key, value] : fields.items()) g_json->doc()[key] = value;
    }
    PrintLines(bitstream::Describe(facts));
    return bitstream::LooksLikeRawBitstream(facts) ? kExitSuccess : kExitRunFailed;
}

int ResetCommand(const Driver& driver, const Options& options) {
    Output out;
    FailurePrinter failures(out, "");
    Session session(driver);
    session.stopSignal = &g_interrupts.flag();
    session.reporter = failures.Reporter();
    std::vector<ModuleName> modules;
    std::vector<front::AttachedModule> records;
    if (const int code = ChooseModules(out, session, failures, options, &modules, nullptr, &records);
        code != kExitSuccess)
        return Interrupted() ? InterruptedBeforeTheRun(out) : code;
    if (Interrupted()) return InterruptedBeforeTheRun(out);

    RunOptions runOptions;
    runOptions.bySerial = modules.front().bySerial;
    runOptions.byPort = modules.front().byPort;
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = ResetUserDesign(session, modules.front().text, runOptions);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    failures.End();

    const std::string result = r.passed() ? kResetOk : kResetFail;
    if (!options.quiet)
        out.Line(result);
    std::string error, note;
    if (r.outcome == RunOutcome::EngineNotAnswering)
        error = kTextEngineSilent;
    if (r.outcome == RunOutcome::Stopped)
        note = "interrupted: the design was not reset";
    else if (r.passed() && Interrupted())
        note = "interrupted after the reset line was pulsed";
    if (!error.empty()) out.Error(error);
    if (!note.empty()) out.Error(note);
    const int code = ExitCode(r.outcome);
    if (g_json) {
        Json module = RunJson(records.empty() ? front::AttachedModule{} : records.front(), r, seconds);
        module["outcome_text"] = r.text;
        module["result"] = result;
        module["exit_code"] = code;
        for (const std::string& e : failures.Reported()) module["errors"].push_back(e);
        if (!error.empty()) module["errors"].push_back(error);
        if (!note.empty()) module["notes"].push_back(note);
        g_json->doc()["modules"].push_back(module);
    }
    return code;
}

// Checks made before the driver is loaded and the module is touched.
int CheckInputs(const Options& options, bool programming) {
    for (const ModuleName& m : options.modules) {
        if (m.text.empty()) {
            NoteFailure("usage");
            PrintError(std::string(kDeviceNameNotValid) + ": the " +
                       (m.byPort     ? "USB port given with -p"
                        : m.bySerial ? "serial number given with -s"
                                     : "description given with -d") +
                       " is empty");
            return kExitUsage;
        }
    }
    for (std::size_t i = 0; i < options.modules.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (options.modules[i].text == options.modules[j].text &&
                options.modules[i].bySerial == options.modules[j].bySerial &&
                options.modules[i].byPort == options.modules[j].byPort) {
                NoteFailure("usage");
                PrintError("the module " + Label(options.modules[i]) + " is named twice; name it once");
                return kExitUsage;
            }
        }
    }
    if (programming) {
        if (options.file.empty()) {
            NoteFailure("bad_file");
            PrintError(Trimmed(kOutcomeNoFile) + ": the file name is empty");
            return kExitUsage;
        }
        // Only a regular file of at least one byte; looked at without
        // opening it, so a FIFO can neither hang the program nor lose data.
        if (const std::string problem = ConfigurationFileProblem(options.file, true);
            !problem.empty()) {
            NoteFailure("bad_file");
            PrintError(problem);
            return kExitUsage;
        }
    }
    return kExitSuccess;
}

enum class Command { List, Program, Reset, Info };

// The command line, parsed and checked, before any driver is loaded.
struct Parsed {
    Options options;
    Command command = Command::List;
    std::string infoFile;
    // The --json document, from the moment the arguments parsed (usage
    // errors of the parser itself stay text).
    std::unique_ptr<JsonReport> json;
};

// Sets g_json for as long as it lives.
class JsonScope {
  public:
    explicit JsonScope(JsonReport* report) { g_json = report; }
    ~JsonScope() { g_json = nullptr; }
    JsonScope(const JsonScope&) = delete;
    JsonScope& operator=(const JsonScope&) = delete;
};

const char* CommandName(Command c) {
    switch (c) {
        case Command::List: return "list";
        case Command::Program: return "program";
        case Command::Reset: return "reset";
        case Command::Info: return "info";
    }
    return "list";
}

// Parses the arguments and checks the options' values. -1 when the command
// is to run, else the exit code to end with (help and version included).
// Prints what parsing has to say; loads nothing and touches no module.
int Parse(int argc, char** argv, Parsed* parsed) {
    Options& options = parsed->options;
    CLI::App app{
        "Loads a raw configuration bitstream (.rbf) into the FPGA of a USB module, pulses\n"
        "the reset line of the configured design, or lists the attached modules.",
        kProgramName};
    app.formatter(std::make_shared<HelpFormatter>());
    app.get_formatter()->column_width(32);
    app.footer(kExitCodeHelp);
    app.set_version_flag("--version", std::string(kProgramName) + " " + QUORVANE_VERSION,
                         "Print the version and exit");
    app.require_subcommand(1);
    // The common options are accepted before and after the command's name.
    app.fallthrough();

    std::string simulateValue;
    CLI::Option* simulate =
        app.add_flag(std::string("--simulate{") + kDefaultBenchMark + "}", simulateValue,
                     front::kSimulateHelp)
            ->type_name("[=BENCH]");
    CLI::Option* driverOption = app.add_option("--driver", options.driver, front::kDriverHelp)
                                    ->type_name("PATH")
                                    ->excludes(simulate);
    CLI::Option* quiet = app.add_flag("-q,--quiet", options.quiet, "Print errors only (and the list)");
    CLI::Option* verbose = app.add_flag("-v,--verbose", options.verbose, "Say which driver is in use");
    CLI::Option* json = app.add_flag("--json", options.json,
                                     "Write one JSON document on stdout (see the README)");

    CLI::App* list = app.add_subcommand("list", "Print the attached modules, one a line");
    CLI::App* program = app.add_subcommand("program", "Load FILE into the module's FPGA");
    CLI::App* reset = app.add_subcommand("reset", "Pulse the reset line of the configured design");
    CLI::App* info = app.add_subcommand(
        "info", "Say what FILE looks like: a raw bitstream (and for which parts) or not");
    std::string infoFile;
    info->add_option("FILE", infoFile, "The file to look at")->required();
    std::vector<std::string> programDescriptions, programSerials;
    CLI::Option* programDevice =
        program->add_option("-d,--device", programDescriptions, kProgramDeviceHelp);
    programDevice->type_name("DESCRIPTION");
    CLI::Option* programSerial =
        program->add_option("-s,--serial", programSerials,
                            "The module's serial number (for modules that share a\n"
                            "description); repeat it for several modules");
    programSerial->type_name("SERIAL");
    std::vector<std::string> programPorts;
    CLI::Option* programPort =
        program->add_option("-p,--port", programPorts,
                            "The USB port path the module is plugged into (as list\n"
                            "shows it, e.g. 1-1.2:A); repeat it for several modules");
    programPort->type_name("PATH");
    CLI::Option* all = program->add_flag("--all", options.all,
                                         "Configure every attached module, all at once");
    all->excludes(programDevice)->excludes(programSerial)->excludes(programPort);
    CLI::Option* exact = program->add_flag("--exact", options.exact,
                      "One write per 512-byte block, each followed by two pin reads waited\n"
                      "for (slower; the default streams the file)");
    std::string clockText;
    CLI::Option* clock = program->add_option("--clock", clockText, front::kClockHelp);
    clock->type_name("MHZ");
    std::string initClocksText, partText, familyText;
    CLI::Option* initClocks =
        program->add_option("--init-clocks", initClocksText, front::kInitClocksHelp);
    initClocks->type_name("N");
    CLI::Option* part = program->add_option("--part", partText, front::kPartHelp);
    part->type_name("NAME");
    CLI::Option* family = program->add_option("--family", familyText, front::kFamilyHelp);
    family->type_name("NAME");
    program->add_option("FILE", options.file, "The configuration file (.rbf)")->required();
    // Options of one value are counted, not refused, by the parser when
    // given twice (see `once` below: the message is ours).
    for (CLI::Option* o : {driverOption, clock}) o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    std::string resetDeviceName, resetSerial;
    CLI::Option* resetDevice = reset->add_option("-d,--device", resetDeviceName, kDeviceHelp);
    resetDevice->type_name("DESCRIPTION");
    CLI::Option* resetSerialOption =
        reset->add_option("-s,--serial", resetSerial, "The module's serial number");
    resetSerialOption->type_name("SERIAL")->excludes(resetDevice);
    std::string resetPort;
    CLI::Option* resetPortOption = reset->add_option(
        "-p,--port", resetPort, "The USB port path the module is plugged into");
    resetPortOption->type_name("PATH")->excludes(resetDevice)->excludes(resetSerialOption);
    for (CLI::Option* o : {resetDevice, resetSerialOption, resetPortOption})
        o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // A misspelt command is otherwise only "a subcommand is required".
        const std::vector<std::string> rest = app.remaining();
        if (app.get_subcommands().empty() && !rest.empty() && rest.front().rfind("-", 0) != 0) {
            PrintError("unknown command \"" + rest.front() +
                       "\" (the commands are list, program, reset and info)");
            return kExitUsage;
        }
        // An argument that looks like an option and is none: most likely a
        // file whose name starts with "-".
        for (const std::string& r : rest) {
            if (r.size() > 1 && r[0] == '-' && r != "--") {
                PrintError("unknown option \"" + Given(r) + "\"" +
                           (program->parsed() ? "; a file whose name starts with \"-\" goes after "
                                                "--: program -- " + Given(r)
                                              : std::string()));
                PrintError("run with --help for more information");
                return kExitUsage;
            }
        }
        PrintError(e.what());
        PrintError("run with --help for more information");
        return kExitUsage;
    }
    if (list->parsed()) parsed->command = Command::List;
    if (program->parsed()) parsed->command = Command::Program;
    if (reset->parsed()) parsed->command = Command::Reset;
    if (info->parsed()) parsed->command = Command::Info;
    parsed->infoFile = infoFile;
    // From here on every outcome is a document of its own with --json.
    if (json->count() > 0) {
        parsed->json = std::make_unique<JsonReport>(CommandName(parsed->command));
        g_json = parsed->json.get();
        // The command's fields are there from the start, whatever stops it.
        Json& doc = g_json->doc();
        switch (parsed->command) {
            case Command::List:
                doc["count"] = nullptr;
                doc["ports_known"] = false;
                doc["modules"] = Json::array();
                doc["left_out"] = Json::array();
                break;
            case Command::Program:
                doc["file"] = options.file;
                doc["modules"] = Json::array();
                break;
            case Command::Reset:
                doc["modules"] = Json::array();
                break;
            case Command::Info:
                doc["file"] = infoFile;
                break;
        }
    }

    // Every option but -d and -s of program is given once: a second value
    // would otherwise silently replace the first.
    const std::vector<std::pair<const CLI::Option*, const char*>> once = {
        {simulate, "--simulate"}, {driverOption, "--driver"}, {quiet, "--quiet"},
        {verbose, "--verbose"},   {all, "--all"},             {exact, "--exact"},
        {clock, "--clock"},       {resetDevice, "-d"},        {resetSerialOption, "-s"},
        {json, "--json"},         {resetPortOption, "-p"}};
    for (const auto& [option, name] : once) {
        if (option->count() > 1) {
            NoteFailure("usage");
            const std::size_t n = option->count();
            PrintError(std::string(name) + " is given " +
                       (n == 2 ? std::string("twice") : std::to_string(n) + " times") +
                       "; give it once");
            return kExitUsage;
        }
    }

    options.simulate = simulate->count() > 0;
    if (options.simulate && simulateValue != kDefaultBenchMark) {
        // The same checks, with the same texts, as the window's start options.
        if (const std::string problem = front::CheckBenchValue(simulateValue); !problem.empty()) {
            NoteFailure("usage");
            PrintError(problem);
            return kExitUsage;
        }
        options.bench = simulateValue;
    }
    options.driverGiven = driverOption->count() > 0;
    if (options.driverGiven) {
        if (const std::string problem = front::CheckDriverValue(options.driver); !problem.empty()) {
            NoteFailure("usage");
            PrintError(problem);
            return kExitUsage;
        }
    }
    if (clock->count() > 0) {
        if (const std::string problem = front::CheckClockRequest(clockText, &options.clock);
            !problem.empty()) {
            NoteFailure("usage");
            PrintError(problem);
            return kExitUsage;
        }
    }
    if (const std::string problem = front::ApplyFpgaOptions(
            part->count() > 0 ? &partText : nullptr, family->count() > 0 ? &familyText : nullptr,
            initClocks->count() > 0 ? &initClocksText : nullptr, &options.fpga);
        !problem.empty()) {
        NoteFailure("usage");
        PrintError(problem);
        return kExitUsage;
    }
    for (const std::string& d : programDescriptions) options.modules.push_back({d, false});
    for (const std::string& sn : programSerials) options.modules.push_back({sn, true});
    for (const std::string& port : programPorts) options.modules.push_back({port, false, true});
    if (resetDevice->count() > 0)
        options.modules.push_back({resetDeviceName, false});
    if (resetSerialOption->count() > 0)
        options.modules.push_back({resetSerial, true});
    if (resetPortOption->count() > 0)
        options.modules.push_back({resetPort, false, true});
    if (parsed->command != Command::Info)
        if (const int code = CheckInputs(options, parsed->command == Command::Program);
            code != kExitSuccess)
            return code;
    return -1;
}

// Runs a parsed command.
int Execute(const Parsed& parsed) {
    const Options& options = parsed.options;
    if (parsed.command == Command::Info) {
        const int code = InfoCommand(parsed.infoFile);  // no driver needed
        return Interrupted() ? InterruptedExitCode() : code;
    }
    const bool listing = parsed.command == Command::List;
    Driver driver;
    if (const int code = LoadDriverFor(options, listing, &driver); code != kExitSuccess)
        return Interrupted() ? InterruptedExitCode() : code;
    int code = kExitSuccess;
    if (listing)
        code = ListCommand(driver, options.quiet);
    else if (parsed.command == Command::Program)
        code = ProgramCommand(driver, options);
    else
        code = ResetCommand(driver, options);
    // A list that was interrupted is still printed whole.
    if (Interrupted() && code == kExitSuccess && listing) return InterruptedExitCode();
    return code;
}

}  // namespace

int ParseArguments(int argc, char** argv) {
    Parsed parsed;
    const int code = Parse(argc, argv, &parsed);
    g_json = nullptr;
    return code;
}

int Run(int argc, char** argv) {
    InstallInterruptHandlers();
    Parsed parsed;
    int code = Parse(argc, argv, &parsed);
    JsonScope scope(parsed.json.get());
    if (code < 0) code = Execute(parsed);
    if (parsed.json) {
        if (code >= 128) NoteFailure("interrupted");
        const std::string document = parsed.json->Dump(code);
        std::fwrite(document.data(), 1, document.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    return code;
}

}  // namespace qv::cli
