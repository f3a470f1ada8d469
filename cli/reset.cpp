// quorvane-cli reset: pulses the reset line of the configured design.
#include "command.h"

#include <CLI/CLI.hpp>
#include <algorithm>

namespace qv::cli {
namespace {

class ResetCommand : public Command {
  public:
    const char* name() const override { return "reset"; }
    const char* description() const override {
        return "Pulse the reset line of the configured design";
    }
    void AddOptions(CLI::App& command) override;
    int Check(Options& options, Console& console) override;
    void StartJson(Json& doc) const override { doc["modules"] = Json::array(); }
    int Execute(const CommandContext& context) const override;

  private:
    std::string description_, serial_, port_;
    CLI::Option* descriptionOption_ = nullptr;
    CLI::Option* serialOption_ = nullptr;
    CLI::Option* portOption_ = nullptr;
};

void ResetCommand::AddOptions(CLI::App& command) {
    descriptionOption_ = command.add_option(
        "-d,--device", description_, "The module's description (needed when several are attached)");
    descriptionOption_->type_name("DESCRIPTION");
    serialOption_ = command.add_option("-s,--serial", serial_, "The module's serial number");
    serialOption_->type_name("SERIAL")->excludes(descriptionOption_);
    portOption_ =
        command.add_option("-p,--port", port_, "The USB port path the module is plugged into");
    portOption_->type_name("PATH")->excludes(descriptionOption_)->excludes(serialOption_);
    // Given twice, a value is counted, not refused, by the parser (see Check:
    // the message is ours).
    for (CLI::Option* o : {descriptionOption_, serialOption_, portOption_})
        o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

int ResetCommand::Check(Options& options, Console& console) {
    if (const int code = GivenOnce(
            {{descriptionOption_, "-d"}, {serialOption_, "-s"}, {portOption_, "-p"}}, console);
        code >= 0)
        return code;
    if (descriptionOption_->count() > 0)
        options.modules.push_back({description_, false});
    if (serialOption_->count() > 0)
        options.modules.push_back({serial_, true});
    if (portOption_->count() > 0)
        options.modules.push_back({port_, false, true});
    return CheckModulesNamed(options.modules, console);
}

int ResetCommand::Execute(const CommandContext& context) const {
    Console& console = context.console;
    const app::ResetResult r = app::Reset(context.driver, context.options.modules,
                                          SinksFor(context), context.options.board);
    if (r.choice.exitCode != app::kExitSuccess || r.interruptedBefore) {
        if (r.choice.exitCode != app::kExitSuccess)
            PrintChoiceFailure(context, r.choice);
        return r.interruptedBefore ? InterruptedBeforeTheRun(context) : r.exitCode;
    }
    if (!context.options.quiet)
        console.Line(r.resultLine);
    if (!r.error.empty())
        console.Error(r.error);
    if (!r.interruption.empty())
        console.Error(r.interruption);
    // Why it failed, also with -q, unless a line already said holds it.
    std::vector<std::string> said = r.failures;
    said.push_back(r.error);
    const bool told = std::any_of(said.begin(), said.end(), [&](const std::string& s) {
        return !s.empty() && s.find(r.reason) != std::string::npos;
    });
    if (!r.reason.empty() && !told)
        console.Error(r.reason);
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

}  // namespace

std::unique_ptr<Command> MakeResetCommand() {
    return std::make_unique<ResetCommand>();
}

}  // namespace qv::cli
