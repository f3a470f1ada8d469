#include "command_line.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "console.h"
#include "device.h"
#include "device_list.h"
#include "driver_loader.h"
#include "reporter.h"
#include "runs.h"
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

constexpr const char* kExitCodeHelp =
    "The options --simulate, --driver and -q can come before or after the command.\n"
    "\n"
    "Exit codes:\n"
    "  0  success\n"
    "  1  the FPGA did not configure (program) or is not configured (reset)\n"
    "  2  usage or input error: bad option, missing or unreadable file or bench,\n"
    "     empty file name or description, several modules attached and no -d\n"
    "  3  no usable module or driver: driver library missing, no module attached,\n"
    "     module not found, driver failures during the run, engine not answering\n";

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
    bool deviceGiven = false;
    std::string device;
    std::string file;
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

// Holds what the front end installs into the lower layers for one command and
// takes it all back out at the end, whatever way the command ends.
class Session {
  public:
    Session() {
        SetErrorReporter([this](const std::string& message) { Report(message); });
    }
    ~Session() {
        EndErrors();
        SetStatusSink({});
        SetProgressSink({});
        SetErrorReporter({});
        UnloadDriver();
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    int errors() const { return errors_; }
    void SetView(ProgressView* view) { view_ = view; }

    // Closes a run of repeated messages, before other text follows them.
    void EndErrors() {
        if (repeats_ > 0) {
            if (view_)
                view_->Break();
            PrintError("the message above was repeated " + std::to_string(repeats_) + " more time" +
                       (repeats_ == 1 ? "" : "s"));
        }
        repeats_ = 0;
        last_.clear();
    }

  private:
    void Report(const std::string& message) {
        ++errors_;
        // A module that refuses every write is reported on each attempt of
        // the synchronisation: a wall of one line says no more than one line.
        if (!last_.empty() && message == last_) {
            ++repeats_;
            return;
        }
        EndErrors();
        if (view_)
            view_->Break();
        // Exactly the text of the window's error box, on a line of its own.
        std::fputs(message.c_str(), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
        last_ = message;
    }

    int errors_ = 0;
    int repeats_ = 0;
    std::string last_;
    ProgressView* view_ = nullptr;
};

// Loads the driver library the options name. Exit code 0 when it is ready.
int LoadDriverFor(const Options& options) {
    std::string error;
    const bool loaded = options.simulate ? sim::LoadSimulatedDriver(options.bench, &error)
                                         : LoadDriver(options.driver, &error);
    if (!loaded) {
        PrintError(error);
        if (!options.simulate && options.driver.empty())
            PrintError("use --driver PATH to name the driver library, or --simulate");
        return kExitNoModule;
    }
    return kExitSuccess;
}

struct ModuleList {
    bool listed = false;     // the driver counted the modules
    bool truncated = false;  // more modules than the list holds
    std::vector<std::string> names;
};

ModuleList ListModules(Session& session) {
    ModuleList list;
    DeviceNameList names{};
    const int errorsBefore = session.errors();
    ListDeviceNames(names);
    list.listed = session.errors() == errorsBefore;
    session.EndErrors();
    for (const std::string& name : names) {
        if (name.empty())
            break;
        list.names.push_back(name);
    }
    list.truncated = list.names.size() == kMaxDeviceNames && DeviceCount > kMaxDeviceNames;
    return list;
}

void PrintModules(const ModuleList& list) {
    if (list.names.empty()) {
        PrintError("no module is attached");
        return;
    }
    std::fputs("Attached modules:\n", stderr);
    for (const std::string& name : list.names) std::fprintf(stderr, "  %s\n", name.c_str());
    std::fflush(stderr);
}

void PrintTruncationNote() {
    PrintError("the driver reports " + std::to_string(DeviceCount) + " modules; only the first " +
               std::to_string(kMaxDeviceNames) + " descriptions are listed");
}

// Picks the module a run uses. Exit code 0 when `chosen` is set.
int ChooseModule(Session& session, const Options& options, std::string* chosen) {
    const ModuleList list = ListModules(session);
    if (!list.listed) {
        PrintError("the driver could not list the attached modules");
        return kExitNoModule;
    }
    if (options.deviceGiven) {
        for (const std::string& name : list.names) {
            if (name == options.device) {
                *chosen = name;
                return kExitSuccess;
            }
        }
        // Past the listed ones the run itself looks the module up.
        if (list.truncated) {
            *chosen = options.device;
            return kExitSuccess;
        }
        PrintError("no attached module is described \"" + options.device + "\"");
        PrintModules(list);
        return kExitNoModule;
    }
    if (list.names.empty()) {
        PrintError("no module is attached");
        return kExitNoModule;
    }
    if (list.names.size() > 1) {
        PrintError(std::to_string(list.names.size()) +
                   " modules are attached; choose one with -d DESCRIPTION");
        PrintModules(list);
        if (list.truncated)
            PrintTruncationNote();
        return kExitUsage;
    }
    *chosen = list.names.front();
    return kExitSuccess;
}

int ListCommand(Session& session) {
    const ModuleList list = ListModules(session);
    if (!list.listed) {
        PrintError("the driver could not list the attached modules");
        return kExitNoModule;
    }
    if (list.names.empty()) {
        PrintError("no module is attached");
        return kExitNoModule;
    }
    for (const std::string& name : list.names) PrintLine(name);
    if (list.truncated)
        PrintTruncationNote();
    return kExitSuccess;
}

int ProgramCommand(Session& session, const Options& options) {
    std::string device;
    if (const int code = ChooseModule(session, options, &device); code != kExitSuccess)
        return code;

    ProgressView view("Programming", ErrorStreamIsTerminal());
    session.SetView(&view);
    std::optional<std::string> outcome;
    SetStatusSink([&outcome](const std::string& text) { outcome = text; });
    if (!options.quiet)
        SetProgressSink(
            [&view](std::uint64_t sent, std::uint64_t total) { view.Update(sent, total); });

    const int errorsBefore = session.errors();
    const bool passed = ProgramDevice(device, options.file);
    const bool driverErrors = session.errors() > errorsBefore;

    SetStatusSink({});
    SetProgressSink({});
    session.EndErrors();
    view.Break();
    session.SetView(nullptr);

    if (!options.quiet) {
        if (outcome)
            PrintLine(*outcome);  // exactly as the engine gives it, blanks included
        PrintLine(passed ? kProgrammedOk : kProgrammingFail);
    }
    if (passed)
        return kExitSuccess;
    // A run that ends without an outcome did not get past the synchronisation
    // with the module's engine (or was stopped by the error printed above).
    if (!outcome) {
        if (!driverErrors)
            PrintError("the module's engine did not answer");
        return kExitNoModule;
    }
    return driverErrors ? kExitNoModule : kExitRunFailed;
}

int ResetCommand(Session& session, const Options& options) {
    std::string device;
    if (const int code = ChooseModule(session, options, &device); code != kExitSuccess)
        return code;

    const int errorsBefore = session.errors();
    const bool reset = ResetUserDesign(device);
    const bool driverErrors = session.errors() > errorsBefore;
    session.EndErrors();

    if (!options.quiet)
        PrintLine(reset ? kResetOk : kResetFail);
    if (reset)
        return kExitSuccess;
    return driverErrors ? kExitNoModule : kExitRunFailed;
}

// Checks made before the driver is loaded and the module is touched.
int CheckInputs(const Options& options, bool programming) {
    if (options.deviceGiven && options.device.empty()) {
        PrintError(std::string(kDeviceNameNotValid) + ": the description given with -d is empty");
        return kExitUsage;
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
    CLI::Option* programDevice = program->add_option("-d,--device", options.device, kDeviceHelp);
    programDevice->type_name("DESCRIPTION");
    program->add_option("FILE", options.file, "The configuration file (.rbf)")->required();
    CLI::Option* resetDevice = reset->add_option("-d,--device", options.device, kDeviceHelp);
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
    options.deviceGiven = programDevice->count() > 0 || resetDevice->count() > 0;
    const bool programming = program->parsed();

    if (const int code = CheckInputs(options, programming); code != kExitSuccess)
        return code;

    Session session;
    if (const int code = LoadDriverFor(options); code != kExitSuccess)
        return code;
    if (list->parsed())
        return ListCommand(session);
    if (programming)
        return ProgramCommand(session, options);
    return ResetCommand(session, options);
}

}  // namespace qv::cli
