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

#include "bitstream.h"
#include "config_file.h"
#include "console.h"
#include "device.h"
#include "device_list.h"
#include "driver_loader.h"
#include "front.h"
#include "reporter.h"
#include "runs.h"
#include "session.h"
#include "simulated_driver.h"

#ifndef QUORVANE_VERSION
#define QUORVANE_VERSION "2.1"
#endif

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

// Exit codes after an interrupt: 128 + the signal's number, as shells do.
constexpr int kExitInterrupted = 130;  // SIGINT
constexpr int kExitTerminated = 143;   // SIGTERM

constexpr const char* kDeviceHelp = "The module's description (needed when several are attached)";
constexpr const char* kProgramDeviceHelp =
    "The module's description (needed when several are attached);\n"
    "repeat it to configure several modules at once";

constexpr const char* kExitCodeHelp =
    "The options --simulate, --driver and -q can come before or after the command.\n"
    "--simulate=BENCH takes precedence over the bench named by QUORVANE_SIM_BENCH.\n"
    "\n"
    "Exit codes:\n"
    "  0  success (info: the file looks like a raw bitstream)\n"
    "  1  the FPGA did not configure (program) or is not configured (reset);\n"
    "     info: the file does not look like a raw bitstream\n"
    "  2  usage or input error: bad option, missing or unreadable file or bench,\n"
    "     empty file name or description, several modules attached and no -d,\n"
    "     a DCLK rate the module's chip cannot make\n"
    "  3  no usable module or driver: driver library missing, no module attached,\n"
    "     module not found, a channel without an MPSSE engine named, driver\n"
    "     failures during the run, engine not answering\n"
    "  130, 143  interrupted (Ctrl-C, SIGTERM): the run stopped, the module was\n"
    "     closed, and the FPGA is not configured\n"
    "With several modules, each result line starts with the module's description and\n"
    "the exit code is the worst of theirs.\n";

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

// A module as the person named it.
struct ModuleName {
    std::string text;
    bool bySerial = false;  // -s SERIAL rather than -d DESCRIPTION
};

struct Options {
    bool simulate = false;
    std::string bench;  // empty: the bench of the environment, else the default bench
    bool driverGiven = false;
    std::string driver;
    bool quiet = false;
    bool verbose = false;  // say which driver is in use
    std::vector<ModuleName> modules;  // -d and -s, in the order given
    bool all = false;                 // --all
    std::string file;
    bool exact = false;  // --exact: the run with the documented wire order
    std::uint32_t dclkHz = kDefaultDclkHz;
    // --init-clocks, --part and --family (front::ApplyFpgaOptions).
    RunOptions fpga;
};

// ---- interrupts ----

// Set by the first SIGINT or SIGTERM; every run's session watches it.
std::atomic<bool> g_stop{false};
std::atomic<int> g_signal{0};

extern "C" void OnInterrupt(int signal) {
    if (g_signal.exchange(signal) != 0) {
        // A second one: end at once.
        std::_Exit(128 + signal);
    }
    g_stop.store(true);
}

void InstallInterruptHandlers() {
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
#if !defined(_WIN32)
    // Progress that can no longer be written (a closed pipe) must not end a
    // run half way: writes then fail, and the run goes on.
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

int InterruptedExitCode() {
    return g_signal.load() == SIGTERM ? kExitTerminated : kExitInterrupted;
}

// Descriptions are shown with control characters escaped.
using front::Printable;

// A value the person gave, quoted in a message: escaped, and cut to its
// first 60 characters (a 10 MB argument is not worth repeating).
std::string Given(const std::string& text) {
    constexpr std::size_t kShown = 60;
    if (text.size() <= kShown) return Printable(text);
    return Printable(text.substr(0, kShown)) + "...";
}

// Everything written to the standard streams goes through here, so lines of
// runs on several threads never interleave and an open progress bar is ended
// before other text.
class Output {
  public:
    void SetView(ProgressView* view) {
        std::lock_guard<std::mutex> lock(mutex_);
        view_ = view;
    }
    void Error(const std::string& message) {
        std::lock_guard<std::mutex> lock(mutex_);
        BreakLocked();
        std::fprintf(stderr, "%s: %s\n", kProgramName, message.c_str());
        std::fflush(stderr);
    }
    // A text exactly as given, on a line of its own on stderr.
    void Raw(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        BreakLocked();
        std::fputs(text.c_str(), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
    void Line(const std::string& text) {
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

void PrintError(const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", kProgramName, message.c_str());
    std::fflush(stderr);
}

void PrintLine(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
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
        last_ = message;
    }

    // Closes a run of repeated messages, before other text follows them.
    void End() {
        if (repeats_ > 0)
            out_.Error(prefix_ + "the message above was repeated " + std::to_string(repeats_) +
                       " more time" + (repeats_ == 1 ? "" : "s"));
        repeats_ = 0;
        last_.clear();
    }

    ErrorReporter Reporter() {
        return [this](const std::string& message) { Report(message); };
    }

  private:
    Output& out_;
    std::string prefix_;
    std::string last_;
    int repeats_ = 0;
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
        return benchProblem ? kExitUsage : kExitNoModule;
    }
    return kExitSuccess;
}

// One attached module as the driver lists it.
struct ListedModule {
    std::uint32_t index = 0;
    bool described = false;  // its description could be read and is not empty
    std::string description;
    bool hasSerial = false;
    std::string serial;
};

struct ModuleList {
    bool listed = false;       // the driver counted the modules
    std::uint32_t count = 0;   // modules the driver counted
    std::vector<ListedModule> modules;

    std::vector<std::string> Descriptions() const {
        std::vector<std::string> out;
        for (const ListedModule& m : modules)
            if (m.described) out.push_back(m.description);
        return out;
    }
    int CountDescribed(const std::string& description) const {
        int n = 0;
        for (const ListedModule& m : modules) n += m.described && m.description == description;
        return n;
    }
};

// Every attached module, past the twenty of the window's list.
ModuleList ListModules(Session& session, FailurePrinter& failures) {
    ModuleList list;
    session.DeviceIsOpen = false;
    list.listed = GetFTDeviceCount(session) == kStatusOk;
    failures.End();
    if (!list.listed)
        return list;
    list.count = session.DeviceCount;
    for (std::uint32_t i = 0; i < session.DeviceCount; ++i) {
        ListedModule m;
        m.index = i;
        m.described = GetDeviceDescriptionByIndex(session, i) == kStatusOk &&
                      session.DeviceStringBuffer[0] != '\0';
        if (m.described)
            m.description = session.DeviceDescription;
        m.hasSerial = GetDeviceSerialByIndex(session, i, &m.serial) == kStatusOk && !m.serial.empty();
        list.modules.push_back(m);
    }
    return list;
}

std::string Plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The modules a person can choose among, on stderr: descriptions (with the
// serial number where two share one), the first twenty; then a note on the
// modules without a description and on those past the twentieth.
void PrintModules(const ModuleList& list) {
    const std::vector<std::string> described = list.Descriptions();
    if (described.empty() && list.count == 0) {
        PrintError("no module is attached");
        return;
    }
    if (!described.empty()) {
        std::fputs("Attached modules:\n", stderr);
        std::size_t shown = 0;
        for (const ListedModule& m : list.modules) {
            if (!m.described || shown == kMaxDeviceNames)
                continue;
            ++shown;
            std::string line = "  " + Printable(m.description);
            if (list.CountDescribed(m.description) > 1)
                line += "  (serial number " + (m.hasSerial ? Printable(m.serial) : "unknown") + ")";
            std::fprintf(stderr, "%s\n", line.c_str());
        }
        std::fflush(stderr);
    }
    std::vector<std::string> unnamed;
    for (const ListedModule& m : list.modules) {
        if (m.described)
            continue;
        std::string name = "index " + std::to_string(m.index);
        if (m.hasSerial)
            name += " (serial number " + Printable(m.serial) + ")";
        unnamed.push_back(name);
    }
    if (!unnamed.empty()) {
        std::string note = Plural(unnamed.size(), "module has", "modules have") +
                           " no readable description: ";
        for (std::size_t i = 0; i < unnamed.size(); ++i) note += (i ? ", " : "") + unnamed[i];
        PrintError(note + "; choose by serial number with -s SERIAL");
    }
}

void PrintTruncationNote(const ModuleList& list) {
    PrintError("the driver reports " + std::to_string(list.count) + " modules; only the first " +
               std::to_string(kMaxDeviceNames) + " descriptions are listed");
}

// Picks the modules a command works on. Exit code 0 when `chosen` is set.
int ChooseModules(Session& session, FailurePrinter& failures, const Options& options,
                  std::vector<ModuleName>* chosen) {
    const ModuleList list = ListModules(session, failures);
    if (!list.listed) {
        PrintError("the driver could not list the attached modules");
        return kExitNoModule;
    }
    const std::vector<std::string> described = list.Descriptions();
    if (options.all) {
        if (list.count == 0) {
            PrintError("no module is attached");
            return kExitNoModule;
        }
        // Every module, by its serial number where its description is not
        // its own (or missing).
        for (const ListedModule& m : list.modules) {
            if (m.described && list.CountDescribed(m.description) == 1)
                chosen->push_back({m.description, false});
            else if (m.hasSerial)
                chosen->push_back({m.serial, true});
        }
        if (chosen->size() < list.modules.size()) {
            PrintError("some attached modules have neither a description of their own nor a "
                       "serial number; they are left out");
            PrintModules(list);
        }
        if (chosen->empty())
            return kExitNoModule;
        return kExitSuccess;
    }
    if (!options.modules.empty()) {
        // A channel that cannot configure an FPGA is not listed: why.
        auto unusable = [&](const ModuleName& wanted) {
            const std::string problem =
                front::ChannelWithoutMpsseProblem(session.driver, wanted.text, wanted.bySerial);
            if (!problem.empty()) PrintError(problem);
            return !problem.empty();
        };
        for (const ModuleName& wanted : options.modules) {
            if (wanted.bySerial) {
                const bool found = std::any_of(list.modules.begin(), list.modules.end(),
                                               [&](const ListedModule& m) {
                                                   return m.hasSerial && m.serial == wanted.text;
                                               });
                if (!found) {
                    if (unusable(wanted)) return kExitNoModule;
                    PrintError("no attached module has the serial number \"" +
                               Given(wanted.text) + "\"");
                    PrintModules(list);
                    return kExitNoModule;
                }
                continue;
            }
            const int matches = list.CountDescribed(wanted.text);
            if (matches == 0) {
                if (unusable(wanted)) return kExitNoModule;
                PrintError("no attached module is described \"" + Given(wanted.text) + "\"");
                PrintModules(list);
                return kExitNoModule;
            }
            if (matches > 1) {
                PrintError(std::to_string(matches) + " attached modules are described \"" +
                           Given(wanted.text) +
                           "\"; choose one by its serial number with -s SERIAL");
                PrintModules(list);
                return kExitUsage;
            }
        }
        *chosen = options.modules;
        return kExitSuccess;
    }
    if (list.count == 0) {
        PrintError("no module is attached");
        return kExitNoModule;
    }
    if (list.count > 1 || described.size() != 1) {
        if (described.empty())
            PrintError(Plural(list.count, "module is", "modules are") +
                       " attached, without a readable description");
        else
            PrintError(Plural(list.count, "module is", "modules are") +
                       " attached; choose one with -d DESCRIPTION or -s SERIAL");
        PrintModules(list);
        if (described.size() > kMaxDeviceNames)
            PrintTruncationNote(list);
        return kExitUsage;
    }
    chosen->push_back({described.front(), false});
    return kExitSuccess;
}

int ListCommand(const Driver& driver, bool quiet) {
    Output out;
    FailurePrinter failures(out, "");
    Session session(driver);
    session.reporter = failures.Reporter();
    const ModuleList list = ListModules(session, failures);
    if (!list.listed) {
        PrintError("the driver could not list the attached modules");
        return kExitNoModule;
    }
    const std::vector<std::string> described = list.Descriptions();
    // Channels that cannot configure an FPGA are left out of the list.
    if (!quiet)
        for (const std::string& note : front::ChannelsWithoutMpsseNotes(driver))
            PrintError("left out: " + note);
    if (list.count == 0) {
        PrintError("no module is attached");
        return kExitNoModule;
    }
    std::size_t shown = 0;
    for (const ListedModule& m : list.modules) {
        if (!m.described || shown == kMaxDeviceNames)
            continue;
        ++shown;
        std::string line = Printable(m.description);
        if (list.CountDescribed(m.description) > 1 && m.hasSerial)
            line += "\t" + Printable(m.serial);
        PrintLine(line);
    }
    if (described.size() != list.count)
        PrintModules(ModuleList{true, list.count, [&] {
                                    std::vector<ListedModule> unnamed;
                                    for (const ListedModule& m : list.modules)
                                        if (!m.described) unnamed.push_back(m);
                                    return unnamed;
                                }()});
    if (described.size() > kMaxDeviceNames)
        PrintTruncationNote(list);
    return kExitSuccess;
}

// The exit code of a run's outcome.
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
        case RunOutcome::Stopped:
            return kExitNoModule;
    }
    return kExitNoModule;
}

// One module's configuration run and what it printed.
struct ModuleRun {
    ModuleName module;
    std::string label;  // how result lines name the module
    std::optional<std::string> outcomeText;  // as the engine handed it to its sink
    RunResult result;
    double seconds = 0;  // the run's wall time
};

// Prints a finished run's result lines and returns its exit code. With
// several modules every line starts with the module's label.
int Finish(Output& out, const Options& options, bool several, const ModuleRun& run) {
    const RunResult& r = run.result;
    const std::string prefix = several ? run.label + ":" : "";
    auto line = [&](const std::string& text) { return several ? prefix + " " + text : text; };
    // The refusal of a rate the chip cannot make, or the rate used instead of
    // the one asked for: said only now, when it is known which.
    const std::string clockNote = front::ClockNote(r, options.dclkHz);
    if (!options.quiet) {
        if (!clockNote.empty() && r.outcome != RunOutcome::ClockNotSupported)
            out.Error(line(clockNote));
        const std::string note = front::AfterRunNote(r, options.fpga);
        for (std::size_t at = 0; at < note.size();) {
            const std::size_t end = std::min(note.find('\n', at), note.size());
            out.Error(line(note.substr(at, end - at)));
            at = end + 1;
        }
        if (run.outcomeText)
            out.Line(prefix + *run.outcomeText);  // exactly as the engine gives it, blanks included
        // A run that passed says how long it took and how fast the file went.
        out.Line(line(r.passed() ? front::PassedLine(r, run.seconds) : kProgrammingFail));
    }
    if (r.outcome == RunOutcome::EngineNotAnswering && !run.outcomeText)
        out.Error(line(kTextEngineSilent));
    if (r.outcome == RunOutcome::ClockNotSupported)
        out.Error(line(clockNote));
    if (r.outcome == RunOutcome::Stopped)
        out.Error(line("interrupted: the FPGA is not configured"));
    return ExitCode(r.outcome);
}

std::string Label(const ModuleName& m) {
    return m.bySerial ? "serial number " + Given(m.text) : Given(m.text);
}

int ProgramCommand(const Driver& driver, const Options& options) {
    Output out;
    std::vector<ModuleName> modules;
    {
        FailurePrinter failures(out, "");
        Session listing(driver);
        listing.reporter = failures.Reporter();
        if (const int code = ChooseModules(listing, failures, options, &modules);
            code != kExitSuccess)
            return code;
    }

    RunOptions runOptions = options.fpga;
    runOptions.policy = options.exact ? StreamPolicy::Exact : StreamPolicy::Streamed;
    runOptions.dclkHz = options.dclkHz;

    // A file that does not look like a raw bitstream, or not like one for
    // the FPGA named, is still sent; the person hears of it first.
    if (!options.quiet) {
        if (const std::string warning = front::FileWarning(options.file); !warning.empty())
            out.Error(warning);
        if (const std::string warning = front::FpgaSizeWarning(options.file, runOptions);
            !warning.empty())
            out.Error(warning);
    }

    const bool several = modules.size() > 1;
    std::vector<ModuleRun> runs(modules.size());
    std::vector<std::string> labels;
    std::vector<std::unique_ptr<FailurePrinter>> printers;
    for (std::size_t i = 0; i < modules.size(); ++i) {
        runs[i].module = modules[i];
        runs[i].label = Label(modules[i]);
        labels.push_back(runs[i].label);
        printers.push_back(std::make_unique<FailurePrinter>(out, several ? runs[i].label + ": " : ""));
    }
    ProgressView view("Programming", ErrorStreamIsTerminal(), several ? labels : std::vector<std::string>{});
    out.SetView(&view);

    auto runOne = [&](std::size_t i) {
        Session session(driver);
        session.stopSignal = &g_stop;
        session.reporter = printers[i]->Reporter();
        ModuleRun& run = runs[i];
        session.status = [&run](const std::string& text) { run.outcomeText = text; };
        if (!options.quiet)
            session.progress = [&out, i](std::uint64_t sent, std::uint64_t total) {
                out.Progress(i, sent, total);
            };
        RunOptions mine = runOptions;
        mine.bySerial = run.module.bySerial;
        const auto start = std::chrono::steady_clock::now();
        run.result = ProgramDevice(session, run.module.text, options.file, mine);
        run.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        printers[i]->End();
    };
    if (several) {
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
    bool stopped = false;
    for (const ModuleRun& run : runs) {
        worst = std::max(worst, Finish(out, options, several, run));
        stopped = stopped || run.result.outcome == RunOutcome::Stopped;
    }
    if (stopped || g_stop.load())
        return InterruptedExitCode();
    return worst;
}

// What the file looks like: its size, whether it starts like a raw
// bitstream, whether it looks like text, the parts whose size it has. Exit 0
// for a file that looks like a raw bitstream, 1 otherwise, 2 when it cannot
// be read.
int InfoCommand(const std::string& file) {
    if (const std::string problem = ConfigurationFileProblem(file, false); !problem.empty()) {
        PrintError(problem);
        return kExitUsage;
    }
    bitstream::FileFacts facts;
    std::string error;
    if (!bitstream::ReadFacts(file, &facts, &error)) {
        PrintError(error);
        return kExitUsage;
    }
    PrintLine(bitstream::Describe(facts));
    return bitstream::LooksLikeRawBitstream(facts) ? kExitSuccess : kExitRunFailed;
}

int ResetCommand(const Driver& driver, const Options& options) {
    Output out;
    FailurePrinter failures(out, "");
    Session session(driver);
    session.reporter = failures.Reporter();
    std::vector<ModuleName> modules;
    if (const int code = ChooseModules(session, failures, options, &modules); code != kExitSuccess)
        return code;

    RunOptions runOptions;
    runOptions.bySerial = modules.front().bySerial;
    const RunResult r = ResetUserDesign(session, modules.front().text, runOptions);
    failures.End();

    if (!options.quiet)
        out.Line(r.passed() ? kResetOk : kResetFail);
    if (r.outcome == RunOutcome::EngineNotAnswering)
        out.Error(kTextEngineSilent);
    return ExitCode(r.outcome);
}

// Checks made before the driver is loaded and the module is touched.
int CheckInputs(const Options& options, bool programming) {
    for (const ModuleName& m : options.modules) {
        if (m.text.empty()) {
            PrintError(std::string(kDeviceNameNotValid) + ": the " +
                       (m.bySerial ? "serial number given with -s" : "description given with -d") +
                       " is empty");
            return kExitUsage;
        }
    }
    for (std::size_t i = 0; i < options.modules.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (options.modules[i].text == options.modules[j].text &&
                options.modules[i].bySerial == options.modules[j].bySerial) {
                PrintError("the module " + Label(options.modules[i]) + " is named twice");
                return kExitUsage;
            }
        }
    }
    if (programming) {
        if (options.file.empty()) {
            PrintError(Trimmed(kOutcomeNoFile) + ": the file name is empty");
            return kExitUsage;
        }
        // Only a regular file of at least one byte; looked at without
        // opening it, so a FIFO can neither hang the program nor lose data.
        if (const std::string problem = ConfigurationFileProblem(options.file, true);
            !problem.empty()) {
            PrintError(problem);
            return kExitUsage;
        }
    }
    return kExitSuccess;
}

}  // namespace

int Run(int argc, char** argv) {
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

    Options options;
    std::string simulateValue;
    CLI::Option* simulate =
        app.add_flag(std::string("--simulate{") + kDefaultBenchMark + "}", simulateValue,
                     front::kSimulateHelp)
            ->type_name("[=BENCH]");
    CLI::Option* driverOption = app.add_option("--driver", options.driver, front::kDriverHelp)
                                    ->type_name("PATH")
                                    ->excludes(simulate);
    app.add_flag("-q,--quiet", options.quiet, "Print errors only (and the list)");
    app.add_flag("-v,--verbose", options.verbose, "Say which driver is in use");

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
    CLI::Option* all = program->add_flag("--all", options.all,
                                         "Configure every attached module, all at once");
    all->excludes(programDevice)->excludes(programSerial);
    program->add_flag("--exact", options.exact,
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
    std::string resetDeviceName, resetSerial;
    CLI::Option* resetDevice = reset->add_option("-d,--device", resetDeviceName, kDeviceHelp);
    resetDevice->type_name("DESCRIPTION");
    CLI::Option* resetSerialOption =
        reset->add_option("-s,--serial", resetSerial, "The module's serial number");
    resetSerialOption->type_name("SERIAL")->excludes(resetDevice);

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
        app.exit(e);
        return kExitUsage;
    }

    options.simulate = simulate->count() > 0;
    if (options.simulate && simulateValue != kDefaultBenchMark) {
        // The same checks, with the same texts, as the window's start options.
        if (const std::string problem = front::CheckBenchValue(simulateValue); !problem.empty()) {
            PrintError(problem);
            return kExitUsage;
        }
        options.bench = simulateValue;
    }
    options.driverGiven = driverOption->count() > 0;
    if (options.driverGiven) {
        if (const std::string problem = front::CheckDriverValue(options.driver); !problem.empty()) {
            PrintError(problem);
            return kExitUsage;
        }
    }
    if (clock->count() > 0) {
        if (const std::string problem = front::CheckClockValue(clockText, &options.dclkHz);
            !problem.empty()) {
            PrintError(problem);
            return kExitUsage;
        }
    }
    if (const std::string problem = front::ApplyFpgaOptions(
            part->count() > 0 ? &partText : nullptr, family->count() > 0 ? &familyText : nullptr,
            initClocks->count() > 0 ? &initClocksText : nullptr, &options.fpga);
        !problem.empty()) {
        PrintError(problem);
        return kExitUsage;
    }
    for (const std::string& d : programDescriptions) options.modules.push_back({d, false});
    for (const std::string& sn : programSerials) options.modules.push_back({sn, true});
    if (resetDevice->count() > 0)
        options.modules.push_back({resetDeviceName, false});
    if (resetSerialOption->count() > 0)
        options.modules.push_back({resetSerial, true});
    const bool programming = program->parsed();

    if (info->parsed())
        return InfoCommand(infoFile);  // no driver needed
    if (const int code = CheckInputs(options, programming); code != kExitSuccess)
        return code;

    InstallInterruptHandlers();
    Driver driver;
    if (const int code = LoadDriverFor(options, list->parsed(), &driver); code != kExitSuccess)
        return code;
    int code = kExitSuccess;
    if (list->parsed())
        code = ListCommand(driver, options.quiet);
    else if (programming)
        code = ProgramCommand(driver, options);
    else
        code = ResetCommand(driver, options);
    if (g_stop.load() && code == kExitSuccess && !programming)
        return InterruptedExitCode();
    return code;
}

}  // namespace qv::cli
