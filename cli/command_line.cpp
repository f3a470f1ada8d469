#include "command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "device.h"
#include "device_list.h"
#include "driver_loader.h"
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
constexpr const char* kProgrammedOk = "Programmed OK";
constexpr const char* kProgrammingFail = "Programming FAIL";
constexpr const char* kResetOk = "Reset OK";
constexpr const char* kResetFail = "Reset FAIL";
constexpr const char* kDeviceNameNotValid = "Device Name Not Valid";

constexpr const char* kDeviceHelp = "The module's description (needed when several are attached)";
constexpr const char* kProgramDeviceHelp =
    "The module's description (needed when several are attached);\n"
    "repeat it to configure several modules at once";

constexpr const char* kExitCodeHelp =
    "The options --simulate, --driver and -q can come before or after the command.\n"
    "\n"
    "Exit codes:\n"
    "  0  success\n"
    "  1  the FPGA did not configure (program) or is not configured (reset)\n"
    "  2  usage or input error: bad option, missing or unreadable file or bench,\n"
    "     empty file name or description, several modules attached and no -d,\n"
    "     a DCLK rate the module's chip cannot make\n"
    "  3  no usable module or driver: driver library missing, no module attached,\n"
    "     module not found, driver failures during the run, engine not answering\n"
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

struct Options {
    bool simulate = false;
    std::string bench;  // empty: the simulated module's default bench
    std::string driver;
    bool quiet = false;
    std::vector<std::string> devices;  // -d, in the order given
    bool all = false;                  // --all
    std::string file;
    bool exact = false;       // --exact: the run with the documented wire order
    double clockMHz = 6.0;    // --clock
    bool clockGiven = false;
};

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
int LoadDriverFor(const Options& options, Driver* driver) {
    std::string error;
    const bool loaded = options.simulate ? sim::LoadSimulatedDriver(options.bench, driver, &error)
                                         : LoadDriver(options.driver, driver, &error);
    if (!loaded) {
        PrintError(error);
        if (!options.simulate && options.driver.empty())
            PrintError("use --driver PATH to name the driver library, or --simulate");
        return kExitNoModule;
    }
    return kExitSuccess;
}

struct ModuleList {
    bool listed = false;           // the driver counted the modules
    std::uint32_t count = 0;       // modules the driver counted
    std::vector<std::string> names;  // every non-empty description, in the driver's order
};

// Every attached module's description, past the twenty of the window's list.
ModuleList ListModules(Session& session, FailurePrinter& failures) {
    ModuleList list;
    session.DeviceIsOpen = false;
    list.listed = GetFTDeviceCount(session) == kStatusOk;
    failures.End();
    if (!list.listed)
        return list;
    list.count = session.DeviceCount;
    for (std::uint32_t i = 0; i < session.DeviceCount; ++i) {
        if (GetDeviceDescriptionByIndex(session, i) == kStatusOk &&
            session.DeviceStringBuffer[0] != '\0')
            list.names.push_back(session.DeviceDescription);
    }
    return list;
}

bool Truncated(const ModuleList& list) {
    return list.names.size() > kMaxDeviceNames;
}

void PrintModules(const ModuleList& list) {
    if (list.names.empty()) {
        PrintError("no module is attached");
        return;
    }
    std::fputs("Attached modules:\n", stderr);
    const std::size_t shown = std::min(list.names.size(), kMaxDeviceNames);
    for (std::size_t i = 0; i < shown; ++i) std::fprintf(stderr, "  %s\n", list.names[i].c_str());
    std::fflush(stderr);
}

void PrintTruncationNote(const ModuleList& list) {
    PrintError("the driver reports " + std::to_string(list.count) + " modules; only the first " +
               std::to_string(kMaxDeviceNames) + " descriptions are listed");
}

// Picks the modules a command works on. Exit code 0 when `chosen` is set.
int ChooseModules(Session& session, FailurePrinter& failures, const Options& options,
                  std::vector<std::string>* chosen) {
    const ModuleList list = ListModules(session, failures);
    if (!list.listed) {
        PrintError("the driver could not list the attached modules");
        return kExitNoModule;
    }
    if (options.all) {
        if (list.names.empty()) {
            PrintError("no module is attached");
            return kExitNoModule;
        }
        *chosen = list.names;
        return kExitSuccess;
    }
    if (!options.devices.empty()) {
        for (const std::string& wanted : options.devices) {
            if (std::find(list.names.begin(), list.names.end(), wanted) == list.names.end()) {
                PrintError("no attached module is described \"" + wanted + "\"");
                PrintModules(list);
                return kExitNoModule;
            }
        }
        *chosen = options.devices;
        return kExitSuccess;
    }
    if (list.names.empty()) {
        PrintError("no module is attached");
        return kExitNoModule;
    }
    if (list.names.size() > 1) {
        const std::size_t shown = std::min(list.names.size(), kMaxDeviceNames);
        PrintError(std::to_string(shown) + " modules are attached; choose one with -d DESCRIPTION");
        PrintModules(list);
        if (Truncated(list))
            PrintTruncationNote(list);
        return kExitUsage;
    }
    chosen->push_back(list.names.front());
    return kExitSuccess;
}

int ListCommand(const Driver& driver) {
    Output out;
    FailurePrinter failures(out, "");
    Session session(driver);
    session.reporter = failures.Reporter();
    const ModuleList list = ListModules(session, failures);
    if (!list.listed) {
        PrintError("the driver could not list the attached modules");
        return kExitNoModule;
    }
    if (list.names.empty()) {
        PrintError("no module is attached");
        return kExitNoModule;
    }
    const std::size_t shown = std::min(list.names.size(), kMaxDeviceNames);
    for (std::size_t i = 0; i < shown; ++i) PrintLine(list.names[i]);
    if (Truncated(list))
        PrintTruncationNote(list);
    return kExitSuccess;
}

// The exit code of a run's outcome.
int ExitCode(RunOutcome outcome) {
    switch (outcome) {
        case RunOutcome::Passed:
            return kExitSuccess;
        case RunOutcome::NStatus:
        case RunOutcome::RanOutOfFile:
        case RunOutcome::NotConfigured:
            return kExitRunFailed;
        case RunOutcome::NoFile:
        case RunOutcome::FileError:
        case RunOutcome::ClockNotSupported:
            return kExitUsage;
        case RunOutcome::EngineNotAnswering:
        case RunOutcome::DriverError:
        case RunOutcome::Stopped:
            return kExitNoModule;
    }
    return kExitNoModule;
}

std::string MegaHertz(double hz) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", hz / 1e6);
    return text;
}

std::uint32_t WantedDclkHz(const Options& options) {
    return static_cast<std::uint32_t>(std::llround(options.clockMHz * 1e6));
}

// One module's configuration run and what it printed.
struct ModuleRun {
    std::string device;
    std::optional<std::string> outcomeText;  // as the engine handed it to its sink
    RunResult result;
};

// Prints a finished run's result lines and returns its exit code. With
// several modules every line starts with the module's description.
int Finish(Output& out, const Options& options, bool several, const ModuleRun& run) {
    const RunResult& r = run.result;
    const std::string prefix = several ? run.device + ":" : "";
    auto line = [&](const std::string& text) { return several ? prefix + " " + text : text; };
    if (!options.quiet) {
        if (run.outcomeText)
            out.Line(prefix + *run.outcomeText);  // exactly as the engine gives it, blanks included
        out.Line(line(r.passed() ? kProgrammedOk : kProgrammingFail));
    }
    if (r.outcome == RunOutcome::EngineNotAnswering && !run.outcomeText)
        out.Error(line(kTextEngineSilent));
    if (r.outcome == RunOutcome::ClockNotSupported)
        out.Error(line(r.text + "; --clock " + MegaHertz(WantedDclkHz(options)) +
                       " asks for more"));
    return ExitCode(r.outcome);
}

int ProgramCommand(const Driver& driver, const Options& options) {
    Output out;
    std::vector<std::string> devices;
    {
        FailurePrinter failures(out, "");
        Session listing(driver);
        listing.reporter = failures.Reporter();
        if (const int code = ChooseModules(listing, failures, options, &devices);
            code != kExitSuccess)
            return code;
    }

    RunOptions runOptions;
    runOptions.policy = options.exact ? StreamPolicy::Exact : StreamPolicy::Streamed;
    runOptions.dclkHz = WantedDclkHz(options);
    const DclkSetting dclk = ChooseDclk(runOptions.dclkHz);
    if (dclk.hz != runOptions.dclkHz && !options.quiet)
        out.Error("DCLK " + MegaHertz(runOptions.dclkHz) +
                  " MHz is not a rate the chip can make; the next one below, " +
                  MegaHertz(dclk.hz) + " MHz, is used");

    const bool several = devices.size() > 1;
    ProgressView view("Programming", ErrorStreamIsTerminal(), several ? devices : std::vector<std::string>{});
    out.SetView(&view);

    std::vector<ModuleRun> runs(devices.size());
    std::vector<std::unique_ptr<FailurePrinter>> printers;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        runs[i].device = devices[i];
        printers.push_back(std::make_unique<FailurePrinter>(out, several ? devices[i] + ": " : ""));
    }
    auto runOne = [&](std::size_t i) {
        Session session(driver);
        session.reporter = printers[i]->Reporter();
        ModuleRun& run = runs[i];
        session.status = [&run](const std::string& text) { run.outcomeText = text; };
        if (!options.quiet)
            session.progress = [&out, i](std::uint64_t sent, std::uint64_t total) {
                out.Progress(i, sent, total);
            };
        run.result = ProgramDevice(session, run.device, options.file, runOptions);
        printers[i]->End();
    };
    if (several) {
        // One thread and one session for each module.
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < devices.size(); ++i) threads.emplace_back(runOne, i);
        for (std::thread& t : threads) t.join();
    } else {
        runOne(0);
    }
    out.Break();
    out.SetView(nullptr);

    int worst = kExitSuccess;
    for (const ModuleRun& run : runs)
        worst = std::max(worst, Finish(out, options, several, run));
    return worst;
}

int ResetCommand(const Driver& driver, const Options& options) {
    Output out;
    FailurePrinter failures(out, "");
    Session session(driver);
    session.reporter = failures.Reporter();
    std::vector<std::string> devices;
    if (const int code = ChooseModules(session, failures, options, &devices); code != kExitSuccess)
        return code;

    const RunResult r = ResetUserDesign(session, devices.front());
    failures.End();

    if (!options.quiet)
        out.Line(r.passed() ? kResetOk : kResetFail);
    if (r.outcome == RunOutcome::EngineNotAnswering)
        out.Error(kTextEngineSilent);
    return ExitCode(r.outcome);
}

// Checks made before the driver is loaded and the module is touched.
int CheckInputs(const Options& options, bool programming) {
    for (const std::string& device : options.devices) {
        if (device.empty()) {
            PrintError(std::string(kDeviceNameNotValid) + ": the description given with -d is empty");
            return kExitUsage;
        }
    }
    for (std::size_t i = 0; i < options.devices.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (options.devices[i] == options.devices[j]) {
                PrintError("the module \"" + options.devices[i] + "\" is named twice with -d");
                return kExitUsage;
            }
        }
    }
    if (programming) {
        if (options.file.empty()) {
            PrintError(Trimmed(kOutcomeNoFile) + ": the file name is empty");
            return kExitUsage;
        }
        std::string reason;
        if (!FileIsReadable(options.file, &reason)) {
            PrintError("cannot read the configuration file \"" + options.file + "\": " + reason);
            return kExitUsage;
        }
        if (options.clockGiven &&
            !(options.clockMHz >= kMinDclkHz / 1e6 && options.clockMHz <= kHighSpeedMaxDclkHz / 1e6)) {
            PrintError("--clock: DCLK goes from " + MegaHertz(kMinDclkHz) + " to " +
                       MegaHertz(kHighSpeedMaxDclkHz) + " MHz (" +
                       MegaHertz(kFullSpeedMaxDclkHz) + " MHz on a full-speed chip)");
            return kExitUsage;
        }
    }
    if (options.simulate && !options.bench.empty()) {
        std::string reason;
        if (!FileIsReadable(options.bench, &reason)) {
            PrintError("cannot read the bench file \"" + options.bench + "\": " + reason);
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
                     "Use the simulated module; BENCH: its bench file")
            ->type_name("[=BENCH]");
    app.add_option("--driver", options.driver, "Load the driver library from PATH")
        ->type_name("PATH")
        ->excludes(simulate);
    app.add_flag("-q,--quiet", options.quiet, "Print errors only (and the list)");

    CLI::App* list = app.add_subcommand("list", "Print the attached modules, one a line");
    CLI::App* program = app.add_subcommand("program", "Load FILE into the module's FPGA");
    CLI::App* reset = app.add_subcommand("reset", "Pulse the reset line of the configured design");
    CLI::Option* programDevice =
        program->add_option("-d,--device", options.devices, kProgramDeviceHelp);
    programDevice->type_name("DESCRIPTION");
    CLI::Option* all = program->add_flag("--all", options.all,
                                         "Configure every attached module, all at once");
    all->excludes(programDevice);
    program->add_flag("--exact", options.exact,
                      "One write per 512-byte block, each followed by two pin reads waited\n"
                      "for (slower; the default streams the file)");
    CLI::Option* clock = program->add_option("--clock", options.clockMHz,
                                             "DCLK in MHz (default 6; up to 30 on a\n"
                                             "high-speed chip)");
    clock->type_name("MHZ");
    program->add_option("FILE", options.file, "The configuration file (.rbf)")->required();
    std::string resetDeviceName;
    CLI::Option* resetDevice = reset->add_option("-d,--device", resetDeviceName, kDeviceHelp);
    resetDevice->type_name("DESCRIPTION");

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
                       "\" (the commands are list, program "
                       "and reset)");
            return kExitUsage;
        }
        app.exit(e);
        return kExitUsage;
    }

    options.simulate = simulate->count() > 0;
    if (options.simulate && simulateValue != kDefaultBenchMark)
        options.bench = simulateValue;
    if (resetDevice->count() > 0)
        options.devices.push_back(resetDeviceName);
    options.clockGiven = clock->count() > 0;
    const bool programming = program->parsed();

    if (const int code = CheckInputs(options, programming); code != kExitSuccess)
        return code;

    Driver driver;
    if (const int code = LoadDriverFor(options, &driver); code != kExitSuccess)
        return code;
    if (list->parsed())
        return ListCommand(driver);
    if (programming)
        return ProgramCommand(driver, options);
    return ResetCommand(driver, options);
}

}  // namespace qv::cli
