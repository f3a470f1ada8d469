#include "app_core.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <thread>
#include <utility>

#include "config_file.h"
#include "input_checks.h"
#include "modules.h"
#include "printable.h"
#include "run_context.h"

namespace qv::app {

int ExitCodeOf(const Failure& failure) {
    switch (failure.kind) {
        case FailureKind::Usage:
        case FailureKind::Input:
            return kExitUsage;
        case FailureKind::Driver:
        case FailureKind::Module:
            return kExitNoModule;
    }
    return kExitNoModule;
}

int ExitCodeOf(RunOutcome outcome, int interruptedCode) {
    switch (outcome) {
        case RunOutcome::Passed:
            return kExitSuccess;
        case RunOutcome::NStatus:
        case RunOutcome::NStatusStayedLow:
        case RunOutcome::RanOutOfFile:
        case RunOutcome::NotConfigured:
            return kExitRunFailed;
        case RunOutcome::NoFile:
        case RunOutcome::FileError:
        case RunOutcome::ClockNotSupported:
        case RunOutcome::NoResetLine:
            return kExitUsage;
        case RunOutcome::EngineNotAnswering:
        case RunOutcome::LostStep:
        case RunOutcome::DriverError:
            return kExitNoModule;
        case RunOutcome::Stopped:
            return interruptedCode;
    }
    return kExitNoModule;
}

const char* OutcomeWord(RunOutcome outcome) {
    switch (outcome) {
        case RunOutcome::Passed:
            return "ok";
        case RunOutcome::NStatus:
            return "nstatus_low";
        case RunOutcome::NStatusStayedLow:
            return "nstatus_stayed_low";
        case RunOutcome::RanOutOfFile:
            return "conf_done_low";
        case RunOutcome::NoFile:
            return "no_file";
        case RunOutcome::NotConfigured:
            return "not_configured";
        case RunOutcome::NoResetLine:
            return "no_reset_line";
        case RunOutcome::EngineNotAnswering:
            return "engine_silent";
        case RunOutcome::LostStep:
            return "lost_step";
        case RunOutcome::ClockNotSupported:
            return "clock_not_supported";
        case RunOutcome::FileError:
            return "file_error";
        case RunOutcome::DriverError:
            return "driver_error";
        case RunOutcome::Stopped:
            return "interrupted";
    }
    return "driver_error";
}

const char* ProgramResultText(const RunResult& result) {
    return result.passed() ? kProgrammedOk : kProgrammingFail;
}

const char* ResetResultText(const RunResult& result) {
    return result.passed() ? kResetOk : kResetFail;
}

std::string Trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

std::string ModuleLabel(const ModuleName& m) {
    if (m.byPort)
        return "USB port " + PrintableStart(m.text);
    return m.bySerial ? "serial number " + PrintableStart(m.text) : PrintableStart(m.text);
}

std::string ThreadRefusedText(const std::system_error& error) {
    return "could not start a thread for the run: " + error.code().message();
}

std::string RefusedText(const std::exception& error) {
    if (dynamic_cast<const std::bad_alloc*>(&error))
        return "the system refused the memory needed";
    if (const auto* refused = dynamic_cast<const std::system_error*>(&error))
        return "the system refused a resource: " + refused->code().message();
    return std::string("stopped on an unexpected failure: ") + error.what();
}

std::string GivenMoreThanOnce(const std::string& option, std::size_t times) {
    return option + " is given " +
           (times == 2 ? std::string("twice") : std::to_string(times) + " times") +
           "; give it once";
}

// ---- driver failures ----

void FailureLines::Report(const std::string& message) {
    // A module that refuses every write is reported on each attempt of the
    // synchronisation: a wall of one line says no more than one line.
    if (!last_.empty() && message == last_) {
        ++repeats_;
        return;
    }
    End();
    if (say_)
        say_(message, false);
    said_.push_back(message);
    last_ = message;
}

void FailureLines::End() {
    if (repeats_ > 0) {
        const std::string note = "the message above was repeated " + std::to_string(repeats_) +
                                 " more time" + (repeats_ == 1 ? "" : "s");
        if (say_)
            say_(note, true);
        said_.push_back(note);
    }
    repeats_ = 0;
    last_.clear();
}

namespace {

FailureLines::Say SayFor(const CoreSinks& sinks, std::string label) {
    return [&sinks, label = std::move(label)](const std::string& text, bool repeat) {
        if (sinks.failure)
            sinks.failure(label, text, repeat);
    };
}

bool Stopping(const CoreSinks& sinks) {
    return sinks.stop && sinks.stop->load();
}

int InterruptedCode(const CoreSinks& sinks) {
    return sinks.interruptedCode ? sinks.interruptedCode() : 128;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The note lines of a text of several lines.
void AppendLines(const std::string& text, std::vector<std::string>* lines) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        lines->push_back(text.substr(at, end - at));
        at = end + 1;
    }
}

}  // namespace

// ---- listing ----

ModuleListing ListModules(const std::shared_ptr<Driver>& driver, const CoreSinks& sinks) {
    ModuleListing listing;
    FailureLines failures(SayFor(sinks, std::string()));
    if (driver) {
        listing.attached = qv::ListModules(*driver, failures.Reporter());
        failures.End();
    }
    const ListingReport report = driver ? driver->LastListing() : ListingReport();
    listing.leftOut = ChannelsLeftOut(report);
    listing.leftOutNotes = ChannelsWithoutMpsseNotes(report);
    const AttachedModules& list = listing.attached;
    if (!list.listed) {
        listing.failure = "list_failed";
        listing.error = "the driver could not list the attached modules";
        listing.exitCode = kExitNoModule;
        return listing;
    }
    if (list.modules.empty()) {
        listing.failure = "no_module";
        listing.error = "no module is attached";
        listing.exitCode = kExitNoModule;
        return listing;
    }
    std::size_t shown = 0;
    for (const AttachedModule& m : list.modules) {
        if (!m.described || shown == kMaxDeviceNames)
            continue;
        ++shown;
        // Each part escaped; the tabs between them are the list's own. The
        // same fields with every driver: description, serial number, and
        // the port where the driver knows it.
        std::string line = Printable(m.description) + "\t" + Printable(m.serial);
        if (list.portsKnown)
            line += "\t" + Printable(m.port);
        listing.lines.push_back(line);
    }
    listing.notes = DescribeAttached(list).notes;
    std::vector<std::string> without;
    for (const AttachedModule& m : list.modules) {
        if (m.hasSerial && list.CountSerial(m.serial) == 1) {
            listing.serials.push_back(Printable(m.serial));
            continue;
        }
        std::string named = "index " + std::to_string(m.index);
        if (m.described)
            named += " (\"" + PrintableStart(m.description) + "\")";
        without.push_back(named);
    }
    if (!without.empty()) {
        const bool one = without.size() == 1;
        listing.serialsNote =
            Enumeration(without) + (one ? " has" : " have") + " no serial number of " +
            (one ? "its" : "their") + " own and " + (one ? "is" : "are") + " not printed: choose " +
            (one ? "it" : "them") + " with -d DESCRIPTION" + (list.portsKnown ? " or -p PORT" : "");
    }
    return listing;
}

// ---- choice ----

ChosenModules ChooseForRun(const std::shared_ptr<Driver>& driver, FailureLines& failures,
                           const std::vector<ModuleName>& named, bool all) {
    ChosenModules out;
    const AttachedModules list =
        driver ? qv::ListModules(*driver, failures.Reporter()) : AttachedModules();
    failures.End();
    const ModuleChoice choice = ChooseModules(list, named, all);
    if (choice.result == ModuleChoice::Result::Chosen) {
        out.names = choice.chosen;
        out.records = choice.modules;
        out.leftOut = choice.leftOut;
        return out;
    }
    if (choice.result == ModuleChoice::Result::NotFound) {
        // A channel that cannot configure an FPGA is not listed: say why.
        for (const ModuleName& wanted : named) {
            if (wanted.byPort)
                continue;
            const Expected<void> usable =
                CheckChannelHasMpsse(driver, wanted.text, wanted.bySerial);
            if (!usable) {
                out.failure = "channel_without_mpsse";
                out.error = usable.failure().text;
                out.exitCode = ExitCodeOf(usable.failure());
                return out;
            }
        }
    }
    if (std::any_of(named.begin(), named.end(), [](const ModuleName& m) { return m.byPort; }) &&
        !list.portsKnown)
        out.failure = "port_unknown";
    else if (choice.result == ModuleChoice::Result::Refused)
        out.failure = "choice_refused";
    else if (!list.listed)
        out.failure = "list_failed";
    else if (list.modules.empty())
        out.failure = "no_module";
    else
        out.failure = "module_not_found";
    out.error = choice.error;
    if (choice.showAttached) {
        out.noneAttached = list.modules.empty();
        if (!out.noneAttached)
            out.attached = DescribeAttached(list);
    }
    out.exitCode = choice.result == ModuleChoice::Result::Refused ? kExitUsage : kExitNoModule;
    return out;
}

// ---- programming ----

namespace {

// A run that could not begin: the module was not opened.
// A module the driver found and could not open: what the driver says of it
// besides the open's status (another program holds it, say) follows the
// status's line.
RunResult NotOpened(const Failure& failure, const std::shared_ptr<Driver>& driver,
                    const ModuleName& module, FailureLines& failures) {
    if (failure.kind == FailureKind::Driver && driver) {
        const std::string why = WhyNotOpened(*driver, module, failure);
        if (!why.empty())
            failures.Report(why);
    }
    RunResult r;
    r.outcome = RunOutcome::DriverError;
    r.text = failure.text;
    return r;
}

// Opens the module and configures it from `file` on this thread. A module
// that cannot be opened ends the run at once, with no further driver call:
// the open's failure is the text (reported as it happened), or that no
// attached module has the name (reported here).
RunResult ProgramModule(const std::shared_ptr<Driver>& driver, std::size_t index,
                        const ModuleName& module, const AttachedModule* listed,
                        const std::string& file, const RunOptions& options, const CoreSinks& sinks,
                        FailureLines& failures, StatusSink status, ProgressSink progress) {
    // Nothing to send: the module is not touched.
    if (file.empty()) {
        if (status)
            status(kOutcomeNoFile);
        RunResult r;
        r.outcome = RunOutcome::NoFile;
        r.text = kOutcomeNoFile;
        return r;
    }
    // The module chosen from the listing, and no other that took its name
    // since.
    Expected<Device> device = listed ? OpenModule(driver, module, *listed, failures.Reporter())
                                     : OpenModule(driver, module, failures.Reporter());
    if (!device) {
        if (device.failure().kind == FailureKind::Module)
            failures.Report(device.failure().text);
        return NotOpened(device.failure(), driver, module, failures);
    }
    if (sinks.opened)
        sinks.opened(index);
    RunContext run(*device, sinks.clock ? sinks.clock() : RunClock());
    run.stopSignal = sinks.stop;
    run.reporter = failures.Reporter();
    run.status = std::move(status);
    run.progress = std::move(progress);
    run.board = options.board;
    return ProgramDevice(run, file, options);
}

// Opens the module and does `work` on it on this thread.
RunResult RunOnModule(const std::shared_ptr<Driver>& driver, const ModuleName& module,
                      const AttachedModule* listed, const CoreSinks& sinks, FailureLines& failures,
                      const Board& board, const std::function<RunResult(RunContext&)>& work) {
    Expected<Device> device = listed ? OpenModule(driver, module, *listed, failures.Reporter())
                                     : OpenModule(driver, module, failures.Reporter());
    if (!device)
        return NotOpened(device.failure(), driver, module, failures);
    if (sinks.opened)
        sinks.opened(0);
    RunContext run(*device, sinks.clock ? sinks.clock() : RunClock());
    run.stopSignal = sinks.stop;
    run.reporter = failures.Reporter();
    run.board = board;
    return work(run);
}

// A run that could not have what it needed (a thread, memory): it fails with
// that said, and a module it had opened was closed as the run unwound.
RunResult Refused(const std::string& text) {
    RunResult r;
    r.outcome = RunOutcome::DriverError;
    r.text = text;
    return r;
}

// Says a refusal from a run's thread; when even that cannot be had (no
// memory for its text), the run's exit code, set first, still says it.
template <typename Say>
void RefuseQuietly(Say say) {
    try {
        say();
    } catch (...) {
    }
}

// The texts of a finished run and its exit code.
void Finish(const ProgramRequest& request, const CoreSinks& sinks, ModuleRun& run) {
    const RunResult& r = run.result;
    // The refusal of a rate the chip cannot make, or the rate used instead of
    // the one asked for: said only now, when it is known which.
    const std::string clockNote = ClockNote(r, request.clock);
    if (!clockNote.empty() && r.outcome != RunOutcome::ClockNotSupported)
        run.notes.push_back(clockNote);
    AppendLines(AfterRunNote(r, request.fpga), &run.notes);
    // The engine's silence is an error of the run whenever it came: from the
    // start, or part way through the file (how far it got).
    if (r.outcome == RunOutcome::EngineNotAnswering)
        run.errors.push_back(run.outcomeText ? FailureReason(r) : kTextEngineSilent);
    if (r.outcome == RunOutcome::ClockNotSupported)
        run.errors.push_back(clockNote);
    // What an interruption did, in agreement with the FPGA: a run that had
    // seen CONF_DONE high was finished, and so was one whose data already on
    // its way when the stop came configured the FPGA.
    if (r.outcome == RunOutcome::Stopped)
        run.interruption = r.nConfigPulsed
                               ? "interrupted: the FPGA is not configured"
                               : "interrupted before the FPGA was touched: it is as it was";
    else if (r.passed() && r.stopBeforeConfDone)
        run.interruption =
            "interrupted before CONF_DONE rose: the data already sent configured the FPGA, "
            "and the run was finished";
    else if (r.passed() && Stopping(sinks))
        run.interruption = "interrupted after the FPGA was configured: the run was finished";
    // A run that passed says how long it took and how fast the file went;
    // over the simulated module, how long its DCLK took.
    if (!r.passed())
        run.resultLine = kProgrammingFail;
    else if (request.simulated)
        run.resultLine = SimulatedPassedLine(r, run.seconds, request.realPace);
    else
        run.resultLine = PassedLine(r, run.seconds);
    // An interruption says what it did instead.
    if (!r.passed() && run.interruption.empty())
        run.reason = FailureReason(r);
    run.exitCode = ExitCodeOf(r.outcome, InterruptedCode(sinks));
}

}  // namespace

ProgramResult Program(const std::shared_ptr<Driver>& driver, const ProgramRequest& request,
                      const CoreSinks& sinks,
                      const std::function<void(const ProgramPlan&)>& started) {
    ProgramResult out;
    {
        FailureLines failures(SayFor(sinks, std::string()));
        out.choice = ChooseForRun(driver, failures, request.modules, request.all);
    }
    if (out.choice.exitCode != kExitSuccess || Stopping(sinks)) {
        out.interruptedBefore = Stopping(sinks);
        out.exitCode = out.interruptedBefore ? InterruptedCode(sinks) : out.choice.exitCode;
        return out;
    }
    const std::vector<ModuleName>& modules = out.choice.names;

    RunOptions runOptions = request.fpga;
    runOptions.policy = request.exact ? StreamPolicy::Exact : StreamPolicy::Streamed;
    runOptions.dclkHz = request.clock.hz;

    // --all: the modules without a name of their own are not touched. A file
    // that does not look like a raw bitstream, or not like one for the FPGA
    // named, is still sent.
    ProgramPlan& plan = out.plan;
    plan.leftOut = out.choice.leftOut;
    for (const std::string& warning :
         {FileWarning(request.file), FpgaSizeWarning(request.file, runOptions)})
        if (!warning.empty())
            plan.warnings.push_back(warning);
    // With --all every line names its module, however many there are.
    plan.several = modules.size() > 1 || request.all;
    out.runs.resize(modules.size());
    for (std::size_t i = 0; i < modules.size(); ++i) {
        ModuleRun& run = out.runs[i];
        run.module = modules[i];
        if (i < out.choice.records.size())
            run.listed = out.choice.records[i];
        run.label = ModuleLabel(modules[i]);
        plan.labels.push_back(run.label);
    }
    if (started)
        started(plan);

    // A run that could not have what it needed fails alone, with that said:
    // the others go on, and nothing escapes its thread.
    auto refuse = [&](std::size_t i, const std::string& text) {
        ModuleRun& run = out.runs[i];
        run.exitCode = kExitNoModule;
        run.result.outcome = RunOutcome::DriverError;
        run.outcomeText.reset();
        run.reason.clear();
        run.result = Refused(text);
        run.errors.push_back(text);
        run.resultLine = kProgrammingFail;
        if (sinks.finished)
            sinks.finished(i, run);
    };
    auto runOne = [&](std::size_t i) {
        ModuleRun& run = out.runs[i];
        bool reported = false;
        try {
            FailureLines failures(SayFor(sinks, plan.several ? run.label : std::string()));
            const auto start = std::chrono::steady_clock::now();
            run.result = ProgramModule(
                driver, i, run.module,
                i < out.choice.records.size() ? &out.choice.records[i] : nullptr, request.file,
                runOptions, sinks, failures,
                [&run](const std::string& text) { run.outcomeText = text; },
                request.progress && sinks.progress
                    ? ProgressSink([&sinks, i](std::uint64_t sent, std::uint64_t total) {
                          sinks.progress(i, sent, total);
                      })
                    : ProgressSink());
            run.seconds = SecondsSince(start);
            failures.End();
            run.failures = failures.Said();
            Finish(request, sinks, run);
            reported = true;
            if (sinks.finished)
                sinks.finished(i, run);
        } catch (const std::exception& e) {
            if (!reported)
                RefuseQuietly([&] { refuse(i, RefusedText(e)); });
        } catch (...) {
            if (!reported)
                RefuseQuietly([&] { refuse(i, "stopped on an unexpected failure"); });
        }
    };
    if (modules.size() > 1) {
        // One thread and one run for each module; a thread that cannot be
        // started fails its module's run, and the others still go on.
        const ThreadStarter start =
            sinks.startThread ? sinks.startThread : ThreadStarter([](std::function<void()> work) {
                return std::thread(std::move(work));
            });
        std::vector<std::thread> threads;
        threads.reserve(modules.size());
        for (std::size_t i = 0; i < modules.size(); ++i) {
            try {
                threads.push_back(start([&runOne, i] { runOne(i); }));
            } catch (const std::system_error& e) {
                RefuseQuietly([&] { refuse(i, ThreadRefusedText(e)); });
            } catch (const std::exception& e) {
                RefuseQuietly([&] { refuse(i, RefusedText(e)); });
            }
        }
        for (std::thread& t : threads)
            if (t.joinable())
                t.join();
    } else {
        runOne(0);
    }

    int worst = kExitSuccess;
    for (const ModuleRun& run : out.runs) worst = std::max(worst, run.exitCode);
    if (!plan.leftOut.empty())
        worst = std::max(worst, kExitNoModule);
    out.exitCode = worst;
    return out;
}

// ---- reset ----

namespace {

// Chooses one module as reset chooses it and does `work` on it (on this
// thread), filling `out` with the choice, the run's result, its time and the
// failures said. False when no module was chosen or an interruption came
// first (`out`'s exit code then says which).
bool RunOnChosenModule(const std::shared_ptr<Driver>& driver,
                       const std::vector<ModuleName>& modules, const CoreSinks& sinks,
                       const Board& board, OneModuleResult& out,
                       const std::function<RunResult(RunContext&)>& work) {
    FailureLines failures(SayFor(sinks, std::string()));
    out.choice = ChooseForRun(driver, failures, modules, false);
    if (out.choice.exitCode != kExitSuccess || Stopping(sinks)) {
        out.interruptedBefore = Stopping(sinks);
        out.exitCode = out.interruptedBefore ? InterruptedCode(sinks) : out.choice.exitCode;
        out.failures = failures.Said();
        return false;
    }
    const AttachedModule* listed =
        out.choice.records.empty() ? nullptr : &out.choice.records.front();
    if (listed)
        out.listed = *listed;
    const auto start = std::chrono::steady_clock::now();
    try {
        out.result =
            RunOnModule(driver, out.choice.names.front(), listed, sinks, failures, board, work);
    } catch (const std::exception& e) {
        // A module it had opened was closed as the run unwound.
        out.result = Refused(RefusedText(e));
        failures.Report(out.result.text);
    }
    out.seconds = SecondsSince(start);
    failures.End();
    out.failures = failures.Said();
    if (out.result.outcome == RunOutcome::EngineNotAnswering)
        out.error = kTextEngineSilent;
    return true;
}

}  // namespace

ResetResult Reset(const std::shared_ptr<Driver>& driver, const std::vector<ModuleName>& modules,
                  const CoreSinks& sinks, const Board& board) {
    ResetResult out;
    // A board without a reset line: refused before any module is listed
    // or opened.
    if (!board.userReset) {
        out.result.outcome = RunOutcome::NoResetLine;
        out.result.text = kTextNoResetLine;
        out.resultLine = ResetResultText(out.result);
        out.reason = FailureReason(out.result, true);
        out.exitCode = ExitCodeOf(out.result.outcome, InterruptedCode(sinks));
        return out;
    }
    if (!RunOnChosenModule(driver, modules, sinks, board, out, ResetUserDesign))
        return out;
    const RunResult& r = out.result;
    out.resultLine = ResetResultText(r);
    if (r.outcome == RunOutcome::Stopped)
        out.interruption = "interrupted: the design was not reset";
    else if (r.passed() && Stopping(sinks))
        out.interruption = "interrupted after the reset line was pulsed";
    if (!r.passed() && out.interruption.empty())
        out.reason = FailureReason(r, true);
    out.exitCode = ExitCodeOf(r.outcome, InterruptedCode(sinks));
    return out;
}

// ---- a look at the FPGA ----

const char* FpgaStateText(FpgaState state) {
    switch (state) {
        case FpgaState::Configured:
            return "configured";
        case FpgaState::Waiting:
            return "waiting for configuration";
        case FpgaState::Error:
            return "error (nSTATUS low)";
    }
    return kStateUnknown;
}

const char* FpgaStateWord(FpgaState state) {
    switch (state) {
        case FpgaState::Configured:
            return "configured";
        case FpgaState::Waiting:
            return "waiting";
        case FpgaState::Error:
            return "nstatus_low";
    }
    return "unknown";
}

namespace {

// Why a look did not read the state, in one phrase.
std::string StatusFailureReason(const RunResult& r) {
    if (r.outcome == RunOutcome::DriverError && !DisconnectedNote(r).empty())
        return "the module was disconnected; the FPGA's state was not read";
    if (r.outcome == RunOutcome::EngineNotAnswering)
        return kTextEngineSilent;
    return r.text.empty() ? std::string("the FPGA's state was not read") : r.text;
}

}  // namespace

StatusResult ReadStatus(const std::shared_ptr<Driver>& driver,
                        const std::vector<ModuleName>& modules, const CoreSinks& sinks,
                        const Board& board) {
    StatusResult out;
    const bool ran = RunOnChosenModule(driver, modules, sinks, board, out, [&out](RunContext& run) {
        const FpgaStateReading reading = ReadFpgaState(run);
        if (reading.run.passed()) {
            out.state = reading.state;
            out.nStatus = reading.nStatus;
            out.confDone = reading.confDone;
        }
        return reading.run;
    });
    if (!ran)
        return out;
    out.label = out.choice.records.empty() || !out.listed.described
                    ? ModuleLabel(out.choice.names.front())
                    : PrintableStart(out.listed.description);
    const RunResult& r = out.result;
    out.stateText = out.state ? FpgaStateText(*out.state) : kStateUnknown;
    out.resultLine = out.label + ": " + out.stateText;
    if (r.outcome == RunOutcome::Stopped)
        out.interruption = "interrupted: the FPGA's state was not read";
    if (!r.passed() && out.interruption.empty())
        out.reason = StatusFailureReason(r);
    out.exitCode = ExitCodeOf(r.outcome, InterruptedCode(sinks));
    return out;
}

// ---- a file ----

Expected<FileInspection> InspectFile(const std::string& path) {
    // The checks of a file to send, with their texts: an input problem ends
    // `info` with the exit code it ends `program` with (an empty file too).
    if (const Expected<void> usable = CheckConfigurationFile(path); !usable)
        return usable.failure();
    Expected<bitstream::FileFacts> facts = ReadFileFacts(path);
    if (!facts)
        return facts.failure();
    FileInspection out;
    out.facts = std::move(facts).value();
    out.description = bitstream::Describe(out.facts);
    out.exitCode = bitstream::LooksLikeRawBitstream(out.facts) ? kExitSuccess : kExitRunFailed;
    return out;
}

}  // namespace qv::app
