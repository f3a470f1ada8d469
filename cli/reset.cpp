// quorvane-cli reset: pulses the reset line of the configured design.
#include "command.h"

namespace qv::cli {
namespace {

class ResetCommand : public OneModuleCommand {
  public:
    const char* name() const override { return "reset"; }
    const char* description() const override {
        return "Pulse the reset line of the configured design";
    }
    int Execute(const CommandContext& context) const override;
};

int ResetCommand::Execute(const CommandContext& context) const {
    // Everything after this call only reports: the reset has been tried by the time r exists.
    const app::ResetResult r = app::Reset(context.driver, context.options.modules,
                                          SinksFor(context), context.options.board);
    // A code here ends the command at once, so neither the spoken outcome nor a JSON module entry
    // is produced.
    if (const std::optional<int> code = EndedBeforeTheModule(context, r))
        return *code;
    SayOutcome(context, r);
    // Null when no JSON report is wanted; the exit code is the same either way.
    if (JsonReport* json = context.console.json())
        json->doc()["modules"].push_back(OutcomeJson(r, r.result.text));
    return r.exitCode;
}

}  // namespace

std::unique_ptr<Command> MakeResetCommand() {
    return std::make_unique<ResetCommand>();
}

}  // namespace qv::cli
