// quorvane-cli status: reads the FPGA's state (configured, waiting for
// configuration, nSTATUS low) without clocking or pulsing anything.
#include "command.h"

namespace qv::cli {
namespace {

class StatusCommand : public OneModuleCommand {
  public:
    const char* name() const override { return "status"; }
    const char* description() const override {
        return "Say whether the FPGA is configured, without touching it";
    }
    int Execute(const CommandContext& context) const override;
};

int StatusCommand::Execute(const CommandContext& context) const {
    const app::StatusResult r = app::ReadStatus(context.driver, context.options.modules,
                                                SinksFor(context), context.options.board);
    if (const std::optional<int> code = EndedBeforeTheModule(context, r))
        return *code;
    // The state is the command's answer: said unless quiet, whatever it is.
    SayOutcome(context, r);
    if (JsonReport* json = context.console.json()) {
        Json module = OutcomeJson(r, r.state ? r.stateText : r.result.text);
        module["state"] = r.state ? Json(app::FpgaStateWord(*r.state)) : Json(nullptr);
        module["state_text"] = r.stateText;
        module["nstatus"] = r.state ? Json(r.nStatus) : Json(nullptr);
        module["conf_done"] = r.state ? Json(r.confDone) : Json(nullptr);
        json->doc()["modules"].push_back(module);
    }
    return r.exitCode;
}

}  // namespace

std::unique_ptr<Command> MakeStatusCommand() {
    return std::make_unique<StatusCommand>();
}

}  // namespace qv::cli
