// quorvane-cli program: configures the modules named (or the single one, or
// --all) with FILE, side by side, and prints each module's result.
#include <memory>

#include "commands.h"

namespace qv::cli {
namespace {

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

}  // namespace

int ProgramCommand(const CommandContext& context) {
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

}  // namespace qv::cli
