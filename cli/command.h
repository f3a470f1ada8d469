// The commands of quorvane-cli, one file each (list.cpp, program.cpp,
// reset.cpp, status.cpp, info.cpp, parts.cpp): each is its own name, its help line, its options,
// their checks and its work, which it asks of the core (app/app_core.h),
// printing what comes back through the console and ending with the core's
// exit code. MakeCommands() is the one table of them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_core.h"
#include "interrupts.h"
#include "json_report.h"
#include "options.h"
#include "output.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace qv::cli {

// What a command's work needs besides its options.
struct CommandContext {
    const std::shared_ptr<Driver>& driver;  // null for a command that needs none
    const Options& options;
    Console& console;
    const app::InterruptLatch& interrupts;
    std::function<RunClock()> runClock;
    // The driver in use (app::LoadedDriver): a simulated module's passes say
    // so, and a hardware driver's "no module" gives the hint where to look.
    bool simulated = false;
    bool realPace = false;
    // Starts each module's run thread (app::CoreSinks::startThread).
    app::ThreadStarter startThread;
};

class Command {
  public:
    virtual ~Command() = default;

    // Its name on the command line, and its line in --help.
    virtual const char* name() const = 0;
    virtual const char* description() const = 0;

    // Adds its options to `command`, the parser's subcommand for it; the
    // values land in the command itself.
    virtual void AddOptions(CLI::App& command) = 0;
    // Once the arguments parsed: its options' values checked and put into
    // `options`, before any driver is loaded or module touched. -1 when the
    // command is to run, else the exit code (the reason said on `console`).
    virtual int Check(Options& options, Console& console) = 0;
    // Its fields of the --json document, there from the start whatever
    // stops it.
    virtual void StartJson(Json& doc) const = 0;

    // A command that reads only a file needs no driver.
    virtual bool needsDriver() const { return true; }
    // A listing says which driver stood in for the one asked for, and is
    // printed whole even when interrupted.
    virtual bool isListing() const { return false; }
    // Its last argument is a file (a name that starts with "-" goes after
    // "--").
    virtual bool takesFile() const { return false; }

    virtual int Execute(const CommandContext& context) const = 0;
};

// Every command, in the order --help lists them: list, program, reset,
// status, info, parts.
// Made afresh for each parse: a command holds the values of its options.
std::vector<std::unique_ptr<Command>> MakeCommands();

std::unique_ptr<Command> MakeListCommand();
std::unique_ptr<Command> MakeProgramCommand();
std::unique_ptr<Command> MakeResetCommand();
std::unique_ptr<Command> MakeStatusCommand();
std::unique_ptr<Command> MakeInfoCommand();
std::unique_ptr<Command> MakePartsCommand();

// ---- what the commands share ----

// The sinks of a command's work: failures on the error stream (after the
// module's description when several modules run), progress through the
// console's view, the interrupt latch's flag and code.
app::CoreSinks SinksFor(const CommandContext& context);

// Prints why no module could be chosen (and the attached modules, when the
// person should choose among them; when none is, where to look).
void PrintChoiceFailure(const CommandContext& context, const app::ChosenModules& choice);

// After "no module is attached": where to look (app::kNoModuleHint), with
// every driver but the simulated module's, whose bench says what is attached.
void PrintNoModuleHint(const CommandContext& context);

// Said when an interruption came before any module was opened.
int InterruptedBeforeTheRun(const CommandContext& context);

// Whether why a run failed, `reason`, is still to be said: it is not empty,
// and no line of `said` (those the run already put on the error stream)
// holds it.
bool ReasonStillToSay(const std::vector<std::string>& said, const std::string& reason);

// A usage error: the failure word "usage" noted, the message said.
int UsageError(Console& console, const std::string& message);

// How often an option was given at most: a second value would otherwise
// silently replace the first. The exit code of the first given more often
// ("-d is given twice; give it once"), or -1.
struct OnceOption {
    const CLI::Option* option;
    const char* name;
};
int GivenOnce(const std::vector<OnceOption>& options, Console& console);

// The modules named: none may be empty, and none named twice. -1 when fine.
int CheckModulesNamed(const std::vector<app::ModuleName>& modules, Console& console);

// ---- commands on one module: reset and status ----

// A command on the module chosen by -d DESCRIPTION, -s SERIAL or -p PORT
// (one of them, once), or on the single attached module.
class OneModuleCommand : public Command {
  public:
    void AddOptions(CLI::App& command) override;
    int Check(Options& options, Console& console) override;
    void StartJson(Json& doc) const override { doc["modules"] = Json::array(); }

  private:
    std::string description_, serial_, port_;
    CLI::Option* descriptionOption_ = nullptr;
    CLI::Option* serialOption_ = nullptr;
    CLI::Option* portOption_ = nullptr;
};

// When no module was chosen, or an interruption came first: says why and
// gives the exit code; else nothing.
std::optional<int> EndedBeforeTheModule(const CommandContext& context,
                                        const app::OneModuleResult& outcome);

// The result line (unless quiet), the engine's error and the interruption's
// note, and why it failed (also with -q) unless a line already said holds
// it.
void SayOutcome(const CommandContext& context, const app::OneModuleResult& outcome);

// The module's JSON entry: RunJson's fields, `outcome_text`, `result`,
// `exit_code`, `errors` and `notes`; the caller adds its own and pushes it.
Json OutcomeJson(const app::OneModuleResult& outcome, const std::string& outcomeText);

}  // namespace qv::cli
