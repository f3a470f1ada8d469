/*
 * Builds the command table and holds the steps commands share before and after the core's work.
 * For a command on one module, AddOptions registers the options, Check runs once they are parsed
 * and fills options.modules, and the outcome then passes through EndedBeforeTheModule, with
 * SayOutcome and OutcomeJson to report it. The checks share one convention: -1 means go on, any
 * other value is the exit code, and its message has already been printed. Failures reach the
 * person through the console, which also takes a short failure word for some of them.
 */
#include "command.h"

#include <CLI/CLI.hpp>
#include <algorithm>

#include "printable.h"

namespace qv::cli {

std::vector<std::unique_ptr<Command>> MakeCommands() {
    // Filled by push_back because an initializer list would have to copy its elements, and a
    // unique_ptr cannot be copied.
    std::vector<std::unique_ptr<Command>> commands;
    commands.push_back(MakeListCommand());
    commands.push_back(MakeProgramCommand());
    commands.push_back(MakeResetCommand());
    commands.push_back(MakeStatusCommand());
    commands.push_back(MakeInfoCommand());
    commands.push_back(MakePartsCommand());
    return commands;
}

app::CoreSinks SinksFor(const CommandContext& context) {
    app::CoreSinks sinks;
    // The callbacks capture the addresses of the console and the latch, not the context, so the
    // sinks may outlive the context but neither of those two.
    Console* console = &context.console;
    // The driver's own lines carry the program's name like every other line.
    sinks.failure = [console](const std::string& label, const std::string& text, bool) {
        // With label "A" and text "x" the line reads "A: x"; with an empty label it is just "x".
        console->Error(label.empty() ? text : label + ": " + text);
    };
    sinks.progress = [console](std::size_t module, std::uint64_t sent, std::uint64_t total) {
        console->Progress(module, sent, total);
    };
    const app::InterruptLatch* latch = &context.interrupts;
    sinks.stop = &latch->flag();
    // Worked out when called, since no signal may have arrived yet when the sinks are built.
    sinks.interruptedCode = [latch] { return 128 + latch->signal(); };
    sinks.clock = context.runClock;
    sinks.startThread = context.startThread;
    return sinks;
}

void PrintChoiceFailure(const CommandContext& context, const app::ChosenModules& choice) {
    Console& console = context.console;
    console.NoteFailure(choice.failure);
    console.Error(choice.error);
    // The modules a person can choose among, with the notes on those without
    // a description and those past the twentieth.
    if (choice.noneAttached)
        console.Error("no module is attached");
    if (choice.attached) {
        for (const std::string& line : choice.attached->lines) console.Raw(line);
        for (const std::string& note : choice.attached->notes) console.Error(note);
    }
    // The null test comes first because a std::string must not be built from a null pointer.
    if (choice.failure && std::string(choice.failure) == "no_module")
        PrintNoModuleHint(context);
}

void PrintNoModuleHint(const CommandContext& context) {
    if (!context.simulated)
        context.console.Error(app::kNoModuleHint);
}

int InterruptedBeforeTheRun(const CommandContext& context) {
    context.console.NoteFailure("interrupted");
    context.console.Error(app::kInterruptedBeforeTheRun);
    // SIGINT is signal 2, so an interruption by it ends with 130.
    return 128 + context.interrupts.signal();
}

bool ReasonStillToSay(const std::vector<std::string>& said, const std::string& reason) {
    return !reason.empty() &&
           std::none_of(said.begin(), said.end(), [&reason](const std::string& line) {
               // A substring match, so a reason printed behind a module's label still counts as
               // said: "A: x" holds "x".
               return line.find(reason) != std::string::npos;
           });
}

int UsageError(Console& console, const std::string& message) {
    console.NoteFailure("usage");
    console.Error(message);
    return app::kExitUsage;
}

int GivenOnce(const std::vector<OnceOption>& options, Console& console) {
    for (const OnceOption& o : options) {
        const std::size_t n = o.option->count();
        // For "-d A -d B" the count is 2, so the command ends here before the surviving value "B"
        // is used.
        if (n > 1)
            return UsageError(console, app::GivenMoreThanOnce(o.name, n));
    }
    return -1;
}

int CheckModulesNamed(const std::vector<app::ModuleName>& modules, Console& console) {
    for (const app::ModuleName& m : modules) {
        if (m.text.empty())
            return UsageError(console, std::string(app::kDeviceNameNotValid) + ": the " +
                                           (m.byPort     ? "USB port given with -p"
                                            : m.bySerial ? "serial number given with -s"
                                                         : "description given with -d") +
                                           " is empty");
    }
    for (std::size_t i = 0; i < modules.size(); ++i) {
        // Comparing each entry only with earlier ones meets every pair once and never an entry
        // with itself. The same text given once as a serial number and once as a description is
        // not a duplicate.
        for (std::size_t j = 0; j < i; ++j) {
            if (modules[i].text == modules[j].text && modules[i].bySerial == modules[j].bySerial &&
                modules[i].byPort == modules[j].byPort)
                return UsageError(console, "the module " + app::ModuleLabel(modules[i]) +
                                               " is named twice; name it once");
        }
    }
    return -1;
}

void OneModuleCommand::AddOptions(CLI::App& command) {
    descriptionOption_ = command.add_option(
        "-d,--device", description_, "The module's description (needed when several are attached)");
    descriptionOption_->type_name("DESCRIPTION");
    serialOption_ = command.add_option("-s,--serial", serial_, "The module's serial number");
    // An exclusion works in both directions in CLI11, so naming only the options registered
    // earlier covers all three pairs.
    serialOption_->type_name("SERIAL")->excludes(descriptionOption_);
    portOption_ =
        command.add_option("-p,--port", port_, "The USB port path the module is plugged into");
    portOption_->type_name("PATH")->excludes(descriptionOption_)->excludes(serialOption_);
    // Given twice, a value is counted, not refused, by the parser (see Check:
    // the message is ours).
    for (CLI::Option* o : {descriptionOption_, serialOption_, portOption_})
        o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

int OneModuleCommand::Check(Options& options, Console& console) {
    // Repeats are refused before any value is read, as the parser has kept only the last one.
    if (const int code = GivenOnce(
            {{descriptionOption_, "-d"}, {serialOption_, "-s"}, {portOption_, "-p"}}, console);
        code >= 0)
        return code;
    // The count is tested, not the text, so that an empty value such as -d "" is still added and
    // then refused by CheckModulesNamed. With no option given nothing is added, and the check
    // passes.
    if (descriptionOption_->count() > 0)
        options.modules.push_back({description_, false});
    if (serialOption_->count() > 0)
        options.modules.push_back({serial_, true});
    if (portOption_->count() > 0)
        options.modules.push_back({port_, false, true});
    return CheckModulesNamed(options.modules, console);
}

std::optional<int> EndedBeforeTheModule(const CommandContext& context,
                                        const app::OneModuleResult& outcome) {
    if (outcome.choice.exitCode == app::kExitSuccess && !outcome.interruptedBefore)
        return std::nullopt;
    if (outcome.choice.exitCode != app::kExitSuccess)
        PrintChoiceFailure(context, outcome.choice);
    // When the choice failed and an interruption came too, both are printed and the signal's code
    // wins over the outcome's.
    return outcome.interruptedBefore ? InterruptedBeforeTheRun(context) : outcome.exitCode;
}

void SayOutcome(const CommandContext& context, const app::OneModuleResult& outcome) {
    Console& console = context.console;
    if (!context.options.quiet)
        console.Line(outcome.resultLine);
    if (!outcome.error.empty())
        console.Error(outcome.error);
    if (!outcome.interruption.empty())
        console.Error(outcome.interruption);
    // The run's failures are not printed here, only searched, so that the reason does not repeat
    // them. Adding an empty error is harmless, as it cannot hold a non-empty reason.
    std::vector<std::string> said = outcome.failures;
    said.push_back(outcome.error);
    if (ReasonStillToSay(said, outcome.reason))
        console.Error(outcome.reason);
}

Json OutcomeJson(const app::OneModuleResult& outcome, const std::string& outcomeText) {
    Json module = RunJson(outcome.listed, outcome.result, outcome.seconds);
    module["outcome_text"] = outcomeText;
    module["result"] = outcome.resultLine;
    module["exit_code"] = outcome.exitCode;
    for (const std::string& e : outcome.failures) module["errors"].push_back(e);
    if (!outcome.error.empty())
        module["errors"].push_back(outcome.error);
    // An interruption is recorded as a note, apart from the errors.
    if (!outcome.interruption.empty())
        module["notes"].push_back(outcome.interruption);
    return module;
}

}  // namespace qv::cli
