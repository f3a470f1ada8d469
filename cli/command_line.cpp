#include "command_line.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#endif

#include "command.h"
#include "device.h"
#include "options.h"
#include "output.h"

namespace qv::cli {

namespace {

// ---- interrupts ----

// SIGINT, SIGTERM, SIGHUP and SIGQUIT: the first asks every run to stop
// (each run watches the latch's flag), the same one again within half a
// second is the same request, and any other ends the program at once.
app::InterruptLatch g_interrupts;

std::int64_t MonotonicMs() {
#if defined(_WIN32)
    return static_cast<std::int64_t>(GetTickCount64());
#else
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);  // safe in a signal handler
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
#endif
}

#if !defined(_WIN32)
// After the first signal, a run inside a driver write that does not return
// (a library without write limits, an engine that stopped taking data) would
// keep the program for good: every 100 ms the watch looks, and once the
// write has been inside the driver 2 s past its limit (3 s without one), the
// program ends with the signal's code and without closing the module.
constexpr std::int64_t kWriteGraceMs = 2000;
constexpr std::int64_t kUnlimitedWriteWaitMs = 3000;

extern "C" void OnWriteWatch(int) {
    const std::int64_t inside = WriteInDriverForMs();
    const std::uint32_t limit = WriteInDriverLimitMs();
    const std::int64_t bound = limit > 0 ? limit + kWriteGraceMs : kUnlimitedWriteWaitMs;
    if (inside < bound)
        return;
    static const char kText[] =
        "quorvane-cli: the driver did not return from a write; ending without closing the "
        "module\n";
    (void)!write(STDERR_FILENO, kText, sizeof kText - 1);
    std::_Exit(128 + g_interrupts.signal());
}

void StartWriteWatch() {
    itimerval every{};
    every.it_interval.tv_usec = 100000;
    every.it_value.tv_usec = 100000;
    setitimer(ITIMER_REAL, &every, nullptr);
}
#endif

extern "C" void OnInterrupt(int signal) {
    const app::InterruptLatch::Meaning meaning = g_interrupts.Note(signal, MonotonicMs());
    if (meaning == app::InterruptLatch::Meaning::Second)
        std::_Exit(128 + signal);
#if !defined(_WIN32)
    if (meaning == app::InterruptLatch::Meaning::First)
        StartWriteWatch();
#endif
#if defined(_WIN32)
    std::signal(signal, OnInterrupt);  // the runtime puts back the default each time
#endif
}

// Installed first thing, so that a signal never meets the default action
// (an end without closing the module). A signal the program was started
// with ignored (SIGHUP under nohup, SIGINT for a job a shell put in the
// background) stays ignored.
void InstallInterruptHandlers() {
#if defined(_WIN32)
    for (const int s : {SIGINT, SIGTERM}) {
        if (std::signal(s, OnInterrupt) == SIG_IGN)
            std::signal(s, SIG_IGN);
    }
#else
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    // One handler at a time: a signal that comes while another is handled
    // waits for it.
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&action.sa_mask, s);
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction before {};
        if (sigaction(s, nullptr, &before) == 0 && before.sa_handler == SIG_IGN)
            continue;
        sigaction(s, &action, nullptr);
    }
    // Progress that can no longer be written (a closed pipe) must not end a
    // run half way: writes then fail, and the run goes on.
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction watch {};
    watch.sa_handler = OnWriteWatch;
    watch.sa_flags = SA_RESTART;
    sigemptyset(&watch.sa_mask);
    sigaction(SIGALRM, &watch, nullptr);
#endif
}

// Loads the driver library the options name. Exit code 0 when it is ready.
int LoadDriverFor(const Invocation& invocation, const Options& options, Console& console,
                  app::LoadedDriver* driver) {
    app::DriverChoice choice;
    if (options.simulate) {
        choice.source = app::DriverSource::Simulated;
        choice.bench = options.bench;
    } else if (options.driverGiven) {
        choice = app::DriverOption(options.driver);
    }
    // What the built-in USB driver's listings leave out is said as it comes up.
    const app::DriverNotes notes = [&console](const std::string& line) { console.Error(line); };
    const Expected<app::LoadedDriver> loaded = invocation.loadDriver
                                                   ? invocation.loadDriver(choice, notes)
                                                   : app::LoadChosenDriver(choice, notes);
    if (!loaded) {
        console.Error(loaded.failure().text);
        if (choice.source == app::DriverSource::Vendor)
            console.Error("use --driver PATH to name the driver library, or --simulate");
        // A bench that cannot be used is an input error, like a missing one.
        const bool benchProblem = loaded.failure().kind == FailureKind::Input;
        console.NoteFailure(benchProblem ? "bad_bench" : "driver_missing");
        return app::ExitCodeOf(loaded.failure());
    }
    // Which driver is in use, on request.
    if (options.verbose) {
        console.Error(loaded->InUse());
        console.Error("using the board " + app::BoardInUseText(options.board));
    }
    *driver = *loaded;
    return kExitSuccess;
}

// Runs a parsed command.
int Execute(const Invocation& invocation, const Parsed& parsed, Console& console,
            const app::InterruptLatch& interrupts) {
    const Options& options = parsed.options;
    const Command& command = *parsed.command;
    const auto interruptedCode = [&] { return 128 + interrupts.signal(); };
    app::LoadedDriver loaded;
    if (command.needsDriver()) {
        if (const int code = LoadDriverFor(invocation, options, console, &loaded);
            code != kExitSuccess)
            return interrupts.requested() ? interruptedCode() : code;
    }
    const CommandContext context{
        loaded.driver,       options,          console,         interrupts,
        invocation.runClock, loaded.simulated, loaded.realPace, invocation.startThread};
    const int code = command.Execute(context);
    // A file looked at, or a list, is still printed whole when interrupted;
    // the exit code says that it was.
    if (interrupts.requested() &&
        (!command.needsDriver() || (command.isListing() && code == kExitSuccess)))
        return interruptedCode();
    return code;
}

std::vector<char*> ArgumentPointers(std::vector<std::string>& args) {
    std::vector<char*> pointers;
    for (std::string& a : args) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

int ParseArguments(int argc, char** argv) {
    Console console(std::cout, std::cerr, false, {});
    Parsed parsed;
    return Parse(argc, argv, &parsed, console);
}

int Run(const Invocation& invocation) {
    static const app::InterruptLatch kNever;
    const app::InterruptLatch& interrupts = invocation.interrupts ? *invocation.interrupts : kNever;
    Console console(invocation.out ? *invocation.out : std::cout,
                    invocation.err ? *invocation.err : std::cerr, invocation.errorsOnTerminal,
                    invocation.columns);
    std::vector<std::string> args = invocation.args;
    if (args.empty())
        args.emplace_back("quorvane-cli");
    std::vector<char*> argv = ArgumentPointers(args);
    Parsed parsed;
    int code = kExitNoModule;
    try {
        code = Parse(static_cast<int>(args.size()), argv.data(), &parsed, console);
        if (code < 0)
            code = Execute(invocation, parsed, console, interrupts);
    } catch (const std::exception& e) {
        // What the system refused outside any module's run (memory, a
        // thread): said, and the document still written.
        console.NoteFailure("resource_refused");
        console.Error(app::RefusedText(e));
        code = kExitNoModule;
    }
    if (parsed.json) {
        if (code >= 128)
            parsed.json->Failure("interrupted");
        console.SetJson(nullptr);
        console.PrintableLine(parsed.json->Dump(code));
    }
    // Output that did not reach its place (a full disk, a closed pipe) is a
    // failure a script must not take for success: said, and a command that
    // went well ends with the code of an input or output problem instead.
    console.FlushOutput();
    const std::string lost = console.OutputFailure();
    if (!lost.empty()) {
        console.Error("could not write to the standard output: " + lost);
        if (code == kExitSuccess)
            code = kExitUsage;
    }
    return code;
}

int Run(int argc, char** argv) {
    InstallInterruptHandlers();
    Invocation invocation;
    invocation.args.assign(argv, argv + argc);
    invocation.out = &std::cout;
    invocation.err = &std::cerr;
    invocation.errorsOnTerminal = ErrorStreamIsTerminal();
    invocation.columns = ErrorStreamColumns;
    invocation.interrupts = &g_interrupts;
    return Run(invocation);
}

}  // namespace qv::cli
