// quorvane-cli reset: pulses the reset line of the configured design.
#include "commands.h"

namespace qv::cli {

int ResetCommand(const CommandContext& context) {
    Console& console = context.console;
    const app::ResetResult r =
        app::Reset(context.driver, context.options.modules, SinksFor(context));
    if (r.choice.exitCode != app::kExitSuccess || r.interruptedBefore) {
        if (r.choice.exitCode != app::kExitSuccess)
            PrintChoiceFailure(console, r.choice);
        return r.interruptedBefore ? InterruptedBeforeTheRun(context) : r.exitCode;
    }
    if (!context.options.quiet)
        console.Line(r.resultLine);
    if (!r.error.empty())
        console.Error(r.error);
    if (!r.interruption.empty())
        console.Error(r.interruption);
    if (JsonReport* json = console.json()) {
        Json module = RunJson(r.listed, r.result, r.seconds);
        module["outcome_text"] = r.result.text;
        module["result"] = r.resultLine;
        module["exit_code"] = r.exitCode;
        for (const std::string& e : r.failures) module["errors"].push_back(e);
        if (!r.error.empty())
            module["errors"].push_back(r.error);
        if (!r.interruption.empty())
            module["notes"].push_back(r.interruption);
        json->doc()["modules"].push_back(module);
    }
    return r.exitCode;
}

}  // namespace qv::cli
