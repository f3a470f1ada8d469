// The commands of quorvane-cli, one file each: each asks the core
// (app/app_core.h) for the work, prints what it returns through the console
// and ends with the core's exit code.
#pragma once

#include <functional>
#include <string>

#include "app_core.h"
#include "interrupts.h"
#include "options.h"
#include "output.h"

namespace qv::cli {

// What every command that touches modules needs besides its options.
struct CommandContext {
    const std::shared_ptr<Driver>& driver;
    const Options& options;
    Console& console;
    const app::InterruptLatch& interrupts;
    std::function<RunClock()> runClock;
};

int ListCommand(const CommandContext& context);
int ProgramCommand(const CommandContext& context);
int ResetCommand(const CommandContext& context);
// No driver needed.
int InfoCommand(const std::string& file, Console& console);

// The sinks of a command's work: failures on the error stream (after the
// module's description when several modules run), progress through the
// console's view, the interrupt latch's flag and code.
app::CoreSinks SinksFor(const CommandContext& context);

// Prints why no module could be chosen (and the attached modules, when the
// person should choose among them).
void PrintChoiceFailure(Console& console, const app::ChosenModules& choice);

// Said when an interruption came before any module was opened.
int InterruptedBeforeTheRun(const CommandContext& context);

}  // namespace qv::cli
