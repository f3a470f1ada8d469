// quorvane-cli program: configures the modules named (or the single one, or
// --all) with FILE, side by side, and prints each module's result.
#include <CLI/CLI.hpp>
#include <memory>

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
    clock->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

int ProgramCommand::Check(Options& options, Console& console) {
    if (const int code =
            GivenOnce({{all, "--all"}, {exact, "--exact"}, {clock, "--clock"}}, console);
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
// starts with the module's label. `module` (--json) takes the same texts as
// fields.
void PrintRun(Console& console, const Options& options, bool several, const app::ModuleRun& run,
              Json* module) {
    const std::string prefix = several ? run.label + ":" : "";
    auto line = [&](const std::string& text) { return several ? prefix + " " + text : text; };
    if (!options.quiet) {
        for (const std::string& n : run.notes) console.Error(line(n));
        if (run.outcomeText)
            console.Line(prefix +
                         *run.outcomeText);  // exactly as the engine gives it, blanks included
        console.Line(line(run.resultLine));
    }
    for (const std::string& e : run.errors) console.Error(line(e));
    if (!run.interruption.empty())
        console.Error(line(run.interruption));
    if (module) {
        Json& j = *module;
        j["outcome_text"] = run.outcomeText ? *run.outcomeText : run.result.text;
        j["result"] = run.resultLine;
        j["exit_code"] = run.exitCode;
        for (const std::string& n : run.notes) j["notes"].push_back(n);
        if (!run.interruption.empty())
            j["notes"].push_back(run.interruption);
        for (const std::string& e : run.errors) j["errors"].push_back(e);
    }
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
    request.progress = !options.quiet;

    std::unique_ptr<ProgressView> view;
    auto started = [&](const app::ProgramPlan& plan) {
        // --all: the modules without a name of their own are not touched, and
        // the exit code says that not every module was configured.
        if (!plan.leftOut.empty())
            console.Error(plan.leftOut);
        // A file that does not look like a raw bitstream is still sent; the
        // person hears of it first.
        if (!options.quiet)
            for (const std::string& warning : plan.warnings) console.Error(warning);
        view = std::make_unique<ProgressView>(
            console.err(), console.columns(), "Programming", console.errorsOnTerminal(),
            plan.several ? plan.labels : std::vector<std::string>{});
        console.SetView(view.get());
    };
    const app::ProgramResult result =
        app::Program(context.driver, request, SinksFor(context), started);
    if (result.choice.exitCode != app::kExitSuccess || result.interruptedBefore) {
        if (result.choice.exitCode != app::kExitSuccess)
            PrintChoiceFailure(console, result.choice);
        return result.interruptedBefore ? InterruptedBeforeTheRun(context) : result.exitCode;
    }
    console.Break();
    console.SetView(nullptr);

    for (const app::ModuleRun& run : result.runs) {
        JsonReport* json = console.json();
        if (!json) {
            PrintRun(console, options, result.plan.several, run, nullptr);
            continue;
        }
        Json module = RunJson(run.listed, run.result, run.seconds);
        for (const std::string& w : result.plan.warnings) module["warnings"].push_back(w);
        for (const std::string& e : run.failures) module["errors"].push_back(e);
        PrintRun(console, options, result.plan.several, run, &module);
        json->doc()["modules"].push_back(module);
    }
    return result.exitCode;
}

}  // namespace

std::unique_ptr<Command> MakeProgramCommand() {
    return std::make_unique<ProgramCommand>();
}

}  // namespace qv::cli
