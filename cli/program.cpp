// quorvane-cli program: configures the modules named (or the single one, or
// --all) with FILE, side by side, and prints each module's result.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <memory>
#include <mutex>

#include "command.h"
#include "front.h"
#include "input_checks.h"
#include "run_inputs.h"

namespace qv::cli {
namespace {

constexpr const char* kProgramDeviceHelp =
    "The module's description (needed when several are attached);\n"
    "repeat it to configure several modules at once";

class ProgramCommand : public Command {
  public:
    const char* name() const override { return "program"; }
    const char* description() const override { return "Load FILE into the module's FPGA"; }
    void AddOptions(CLI::App& command) override;
    int Check(Options& options, Console& console) override;
    void StartJson(Json& doc) const override {
        doc["file"] = file_;
        doc["modules"] = Json::array();
    }
    bool takesFile() const override { return true; }
    int Execute(const CommandContext& context) const override;

  private:
    std::vector<std::string> descriptions_, serials_, ports_;
    bool all_ = false;
    bool exact_ = false;
    std::string clockText_, initClocksText_, partText_, familyText_, file_;
    CLI::Option* all = nullptr;
    CLI::Option* exact = nullptr;
    CLI::Option* clock = nullptr;
    CLI::Option* initClocks = nullptr;
    CLI::Option* part = nullptr;
    CLI::Option* family = nullptr;
};

void ProgramCommand::AddOptions(CLI::App& command) {
    CLI::Option* device = command.add_option("-d,--device", descriptions_, kProgramDeviceHelp);
    device->type_name("DESCRIPTION");
    CLI::Option* serial =
        command.add_option("-s,--serial", serials_,
                           "The module's serial number (for modules that share a\n"
                           "description); repeat it for several modules");
    serial->type_name("SERIAL");
    CLI::Option* port =
        command.add_option("-p,--port", ports_,
                           "The USB port path the module is plugged into (as list\n"
                           "shows it, e.g. 1-1.2:A); repeat it for several modules");
    port->type_name("PATH");
    all = command.add_flag("--all", all_, "Configure every attached module, all at once");
    all->excludes(device)->excludes(serial)->excludes(port);
    exact = command.add_flag("--exact", exact_,
                             "One write per 512-byte block, each followed by two pin reads waited\n"
                             "for (slower; the default streams the file)");
    clock = command.add_option("--clock", clockText_, app::kClockHelp);
    clock->type_name("MHZ");
    initClocks = command.add_option("--init-clocks", initClocksText_, app::kInitClocksHelp);
    initClocks->type_name("N");
    part = command.add_option("--part", partText_, app::kPartHelp);
    part->type_name("NAME");
    family = command.add_option("--family", familyText_, app::kFamilyHelp);
    family->type_name("NAME");
    command.add_option("FILE", file_, "The configuration file (.rbf)")->required();
    // Given twice, a value is counted, not refused, by the parser (see Check:
    // the message is ours).
    for (CLI::Option* o : {clock, initClocks, part, family})
        o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

int ProgramCommand::Check(Options& options, Console& console) {
    if (const int code = GivenOnce({{all, "--all"},
                                    {exact, "--exact"},
                                    {clock, "--clock"},
                                    {initClocks, "--init-clocks"},
                                    {part, "--part"},
                                    {family, "--family"}},
                                   console);
        code >= 0)
        return code;
    options.all = all_;
    options.exact = exact_;
    options.file = file_;
    if (clock->count() > 0) {
        Expected<app::ClockRequest> request = app::CheckClockRequest(clockText_);
        if (!request)
            return UsageError(console, request.failure().text);
        options.clock = *request;
    }
    Expected<RunOptions> fpga = app::ApplyFpgaOptions(
        part->count() > 0 ? &partText_ : nullptr, family->count() > 0 ? &familyText_ : nullptr,
        initClocks->count() > 0 ? &initClocksText_ : nullptr, options.fpga);
    if (!fpga)
        return UsageError(console, fpga.failure().text);
    options.fpga = std::move(*fpga);
    for (const std::string& d : descriptions_) options.modules.push_back({d, false});
    for (const std::string& sn : serials_) options.modules.push_back({sn, true});
    for (const std::string& p : ports_) options.modules.push_back({p, false, true});
    if (const int code = CheckModulesNamed(options.modules, console); code >= 0)
        return code;
    if (options.file.empty()) {
        console.NoteFailure("bad_file");
        console.Error(app::Trimmed(kOutcomeNoFile) + ": the file name is empty");
        return app::kExitUsage;
    }
    // Only a regular file of at least one byte; looked at without opening
    // it, so a FIFO can neither hang the program nor lose data.
    if (const Expected<void> usable = app::CheckFileToSend(options.file); !usable) {
        console.NoteFailure("bad_file");
        console.Error(usable.failure().text);
        return app::kExitUsage;
    }
    return -1;
}

// Prints a finished run's lines. With several modules (or --all) every line
// starts with the module's label. -q leaves out the notes and the lines on
// the output stream; a run that failed still says why, in one line on the
// error stream, unless a line already said holds the reason.
void PrintRun(Console& console, const Options& options, bool several, const app::ModuleRun& run) {
    const std::string prefix = several ? run.label + ":" : "";
    auto line = [&](const std::string& text) { return several ? prefix + " " + text : text; };
    std::vector<std::string> said = run.failures;  // on the error stream already
    auto error = [&](const std::string& text) {
        console.Error(line(text));
        said.push_back(text);
    };
    if (!options.quiet) {
        for (const std::string& n : run.notes) error(n);
        if (run.outcomeText)
            console.Line(prefix +
                         *run.outcomeText);  // exactly as the engine gives it, blanks included
        console.Line(line(run.resultLine));
    }
    for (const std::string& e : run.errors) error(e);
    if (!run.interruption.empty())
        error(run.interruption);
    if (ReasonStillToSay(said, run.reason))
        error(run.reason);
}

// A run's entry of the --json document.
Json RunEntry(const app::ModuleRun& run, const app::ProgramPlan& plan) {
    Json j = RunJson(run.listed, run.result, run.seconds);
    for (const std::string& w : plan.warnings) j["warnings"].push_back(w);
    for (const std::string& e : run.failures) j["errors"].push_back(e);
    j["outcome_text"] = run.outcomeText ? *run.outcomeText : run.result.text;
    j["result"] = run.resultLine;
    j["exit_code"] = run.exitCode;
    for (const std::string& n : run.notes) j["notes"].push_back(n);
    if (!run.interruption.empty())
        j["notes"].push_back(run.interruption);
    for (const std::string& e : run.errors) j["errors"].push_back(e);
    return j;
}

// The last line of a run of several modules: "2 of 3 modules programmed,
// 1 failed".
std::string ClosingLine(const std::vector<app::ModuleRun>& runs) {
    const std::size_t passed = static_cast<std::size_t>(std::count_if(
        runs.begin(), runs.end(), [](const app::ModuleRun& r) { return r.result.passed(); }));
    std::string text = std::to_string(passed) + " of " + std::to_string(runs.size()) +
                       (runs.size() == 1 ? " module" : " modules") + " programmed";
    if (passed < runs.size())
        text += ", " + std::to_string(runs.size() - passed) + " failed";
    return text;
}

int ProgramCommand::Execute(const CommandContext& context) const {
    Console& console = context.console;
    const Options& options = context.options;
    app::ProgramRequest request;
    request.modules = options.modules;
    request.all = options.all;
    request.file = options.file;
    request.exact = options.exact;
    request.clock = options.clock;
    request.fpga = options.fpga;
    request.fpga.board = options.board;
    request.progress = !options.quiet;
    request.simulated = context.simulated;
    request.realPace = context.realPace;

    std::unique_ptr<ProgressView> view;
    bool several = false;
    auto started = [&](const app::ProgramPlan& plan) {
        // --all: the modules without a name of their own are not touched, and
        // the exit code says that not every module was configured.
        if (!plan.leftOut.empty())
            console.Error(plan.leftOut);
        // A file that does not look like a raw bitstream is still sent; the
        // person hears of it first.
        if (!options.quiet)
            for (const std::string& warning : plan.warnings) console.Error(warning);
        several = plan.several;
        view = std::make_unique<ProgressView>(
            console.err(), console.columns(), "Programming", console.errorsOnTerminal(),
            plan.several ? plan.labels : std::vector<std::string>{});
        console.SetView(view.get());
    };
    // Each module's lines as its run ends, while the others go on; one
    // module's lines at a time.
    app::CoreSinks sinks = SinksFor(context);
    std::mutex printing;
    sinks.finished = [&](std::size_t module, const app::ModuleRun& run) {
        std::lock_guard<std::mutex> lock(printing);
        console.EndProgress(module, run.result.passed());
        PrintRun(console, options, several, run);
    };
    const app::ProgramResult result = app::Program(context.driver, request, sinks, started);
    if (result.choice.exitCode != app::kExitSuccess || result.interruptedBefore) {
        if (result.choice.exitCode != app::kExitSuccess)
            PrintChoiceFailure(context, result.choice);
        return result.interruptedBefore ? InterruptedBeforeTheRun(context) : result.exitCode;
    }
    console.Break();
    console.SetView(nullptr);
    if (result.plan.several && !options.quiet)
        console.Line(ClosingLine(result.runs));
    if (JsonReport* json = console.json()) {
        // In the order the modules were named, whichever ended first.
        for (const app::ModuleRun& run : result.runs)
            json->doc()["modules"].push_back(RunEntry(run, result.plan));
    }
    return result.exitCode;
}

}  // namespace

std::unique_ptr<Command> MakeProgramCommand() {
    return std::make_unique<ProgramCommand>();
}

}  // namespace qv::cli
