#include "form_controller.h"

#include "app_core.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "bitstream.h"
#include "front.h"
#include "input_checks.h"

namespace qv::app {

// What the run's thread and the tasks it posts share with the controller.
// The tasks hold it, so a task that runs after the controller is gone finds
// `alive` false and does nothing.
struct FormController::Shared {
    std::mutex mutex;
    std::condition_variable boxClosed;
    // Under mutex: boxes are no longer shown or waited for (the controller
    // is going away, or the program is ending).
    bool boxesOff = false;
    bool alive = true;  // GUI thread only
    // The run in progress is asked to stop: its run's stop signal.
    std::atomic<bool> stop{false};
    FormController* owner = nullptr;
};

namespace {

// The engine's texts are phrases ("the module's engine did not answer"); a
// box says them as a sentence.
std::string AsSentence(std::string text) {
    const std::size_t first = text.find_first_not_of(' ');
    text.erase(0, first == std::string::npos ? text.size() : first);
    if (text.empty())
        return text;
    text[0] = char(std::toupper(static_cast<unsigned char>(text[0])));
    if (text.back() != '.')
        text += '.';
    return text;
}

// Two box texts that say the same, one as the engine's phrase, the other as
// a sentence.
bool SameText(const std::string& a, const std::string& b) {
    return AsSentence(a) == AsSentence(b);
}

// The failures of one run of the window, each in a box as it comes: a box a
// line (the note that counts the repeats of one is no news); until the
// module is open only the first, since once the listing or the open has
// failed nothing else is news. The sinks are used on the run's thread only.
class RunBoxes {
  public:
    explicit RunBoxes(ErrorReporter box) : box_(std::move(box)) {}
    RunBoxes(const RunBoxes&) = delete;
    RunBoxes& operator=(const RunBoxes&) = delete;

    CoreSinks Sinks() {
        CoreSinks sinks;
        sinks.failure = [this](const std::string&, const std::string& text, bool isRepeatNote) {
            Failure(text, isRepeatNote);
        };
        sinks.opened = [this](std::size_t) { opened_ = true; };
        return sinks;
    }
    // The text of the last box shown; empty when none was.
    const std::string& last() const { return last_; }

  private:
    void Failure(const std::string& text, bool isRepeatNote) {
        if (isRepeatNote)
            return;
        if (!opened_) {
            if (failedBeforeOpen_)
                return;
            failedBeforeOpen_ = true;
        }
        last_ = text;
        box_(text);
    }

    ErrorReporter box_;
    bool opened_ = false;
    bool failedBeforeOpen_ = false;
    std::string last_;
};

// The window's Program or Reset, through the core as the command line's:
// the one module named, chosen by the core's rules (a description, serial
// number or port no attached module has, one two modules share, and a
// channel without an MPSSE engine are refused). A module that cannot be
// chosen is not touched, and the reason is the run's text.
RunResult RunThroughCore(bool program, const std::shared_ptr<Driver>& driver,
                         const ModuleName& module, const std::string& file,
                         const RunOptions& options, const CoreSinks& sinks) {
    const std::vector<ModuleName> modules = {module};
    auto refused = [](const ChosenModules& choice) {
        RunResult r;
        r.outcome = RunOutcome::DriverError;
        r.text = choice.error;
        return r;
    };
    if (!program) {
        const ResetResult reset = Reset(driver, modules, sinks, options.board);
        return reset.choice.exitCode != kExitSuccess ? refused(reset.choice) : reset.result;
    }
    ProgramRequest request;
    request.modules = modules;
    request.file = file;
    request.exact = options.policy == StreamPolicy::Exact;
    request.clock.hz = options.dclkHz;
    request.fpga = options;
    const ProgramResult programmed = Program(driver, request, sinks);
    return programmed.runs.empty() ? refused(programmed.choice) : programmed.runs.front().result;
}

// The tooltip of the status after a look at the FPGA: the module and both
// pins; after one that failed, why.
std::string StateTip(const StatusResult& status) {
    if (!status.state)
        return status.choice.exitCode != kExitSuccess ? status.choice.error : status.reason;
    return status.label + ": nSTATUS " + (status.nStatus ? "high" : "low") + ", CONF_DONE " +
           (status.confDone ? "high" : "low");
}

// What the box after a look that failed says; empty for one that read the
// state or was stopped.
std::string StateBoxText(const StatusResult& status) {
    if (status.choice.exitCode != kExitSuccess)
        return AsSentence(status.choice.error);
    return status.reason.empty() ? std::string() : AsSentence(status.reason);
}

}  // namespace

ProgressSteps ScaleProgress(std::uint64_t sent, std::uint64_t total) {
    int shift = 0;
    while ((total >> shift) > std::uint64_t(INT_MAX)) ++shift;
    ProgressSteps steps;
    steps.maximum = std::max(1, int(total >> shift));
    steps.value = int(std::min<std::uint64_t>(std::uint64_t(steps.maximum), sent >> shift));
    return steps;
}

bool AcceptsDroppedFiles(const std::vector<std::string>& paths) {
    if (paths.size() != 1)
        return false;
    const std::string& path = paths.front();
    const std::size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || path.find_first_of("/\\", dot) != std::string::npos)
        return false;
    std::string suffix = path.substr(dot + 1);
    for (char& c : suffix) c = char(std::tolower(static_cast<unsigned char>(c)));
    return suffix == "rbf";
}

std::string CaptionText(const Board& board, bool simulated) {
    std::string caption = std::string(kCaptionPrefix) + VersionText;
    if (simulated)
        caption += kCaptionSimulated;
    if (!IsDefaultBoard(board))
        caption += " - board " + (board.name == "--pins" ? DescribeWiring(board) : board.name);
    return caption;
}

std::string StatusTip(const std::string& fileWarning, const std::string& afterRunNote) {
    if (fileWarning.empty())
        return afterRunNote;
    if (afterRunNote.empty())
        return fileWarning;
    return fileWarning + "\n" + afterRunNote;
}

std::string OutcomeBoxText(const RunResult& result, std::uint32_t askedHz, bool reset) {
    switch (result.outcome) {
        case RunOutcome::Passed:
        case RunOutcome::Stopped:
            return {};
        case RunOutcome::EngineNotAnswering:
            if (result.bytesSent > 0)
                return "The module's engine stopped answering after " +
                       bitstream::GroupThousands(result.bytesSent) +
                       " bytes of the file; the FPGA is not configured.";
            return AsSentence(kTextEngineSilent);
        case RunOutcome::ClockNotSupported:
            if (const std::string note = ClockNote(result, askedHz); !note.empty())
                return AsSentence(note);
            break;
        default:
            break;
    }
    return AsSentence(FailureReason(result, reset));
}

std::string DclkMenuText(std::uint32_t hz) {
    // Whole MHz, else as many decimals as the rate needs (at most three).
    char text[32];
    if (hz % 1000000 == 0) {
        std::snprintf(text, sizeof text, "%u MHz", unsigned(hz / 1000000));
        return text;
    }
    std::snprintf(text, sizeof text, "%.3f", hz / 1e6);
    std::string number = text;
    while (number.back() == '0') number.pop_back();
    // A rate that rounds to whole MHz keeps no bare point ("6 MHz").
    if (number.back() == '.')
        number.pop_back();
    return number + " MHz";
}

std::string TwinEntryText(const AttachedModule& module, bool portsKnown) {
    std::string text = module.description + " (";
    text += module.hasSerial ? "serial " + module.serial : std::string("no serial number");
    if (portsKnown && !module.port.empty())
        text += ", port " + module.port;
    return text + ")";
}

std::string ExistingFolderOf(const std::string& fileText) {
    namespace fs = std::filesystem;
    if (fileText.empty())
        return {};
    std::error_code error;
    const fs::path folder = fs::path(fileText).parent_path();
    if (folder.empty() || !fs::is_directory(folder, error))
        return {};
    return folder.string();
}

std::vector<std::uint32_t> MenuDclkRates() {
    return {30000000, 15000000, 10000000, 6000000, 3000000, 1000000};
}

std::vector<std::string> MenuFamilies() {
    std::vector<std::string> names;
    for (const bitstream::FamilyTiming& family : bitstream::kFamilies)
        names.push_back(family.family);
    return names;
}

void FormController::SetExactRun(bool exact) {
    if (RunInProgress())
        return;
    m_runOptions.policy = exact ? StreamPolicy::Exact : StreamPolicy::Streamed;
}

void FormController::SetDclkHz(std::uint32_t hz) {
    if (RunInProgress())
        return;
    m_runOptions.dclkHz = hz;
}

bool FormController::SetFpga(const std::string& partOrFamily) {
    if (RunInProgress())
        return false;
    // Nothing named: the count of clocks the start options gave, else the
    // documented one.
    RunOptions none = m_runOptions;
    none.fpgaPart.clear();
    none.fpgaFamily.clear();
    if (!none.initClocksGiven)
        none.initClocks = RunOptions().initClocks;
    if (partOrFamily.empty()) {
        m_runOptions = none;
        return true;
    }
    // --init-clocks given at start stays, whatever is named.
    const std::string initClocks = std::to_string(none.initClocks);
    const std::string* given = none.initClocksGiven ? &initClocks : nullptr;
    Expected<RunOptions> named = ApplyFpgaOptions(&partOrFamily, nullptr, given, none);
    if (!named)
        named = ApplyFpgaOptions(nullptr, &partOrFamily, given, none);
    if (!named) {
        m_view.ShowError("\"" + Printable(partOrFamily.substr(0, 40)) +
                         "\" is neither a part nor a family of the catalogue "
                         "(quorvane-cli parts names them all).");
        return false;
    }
    m_runOptions = std::move(named).value();
    return true;
}

std::vector<std::string> FormController::DeviceEntries() const {
    std::vector<std::string> texts;
    for (const DeviceEntry& entry : m_entries) texts.push_back(entry.text);
    return texts;
}

ModuleName FormController::ModuleNamed(const std::string& deviceText) const {
    // A description of its own is meant as such, even should a twin's item
    // read the same.
    for (const DeviceEntry& entry : m_entries)
        if (entry.text == deviceText && !entry.module.bySerial && !entry.module.byPort &&
            entry.module.text == deviceText)
            return entry.module;
    for (const DeviceEntry& entry : m_entries)
        if (entry.text == deviceText)
            return entry.module;
    return ModuleName{deviceText};
}

FormController::FormController(FormView& view, std::shared_ptr<Driver> driver,
                               RunOptions runOptions)
    : m_view(view),
      m_driver(std::move(driver)),
      m_runOptions(runOptions),
      m_shared(std::make_shared<Shared>()) {
    m_shared->owner = this;
    m_deviceNames.fill(std::string());
}

FormController::~FormController() {
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->boxesOff = true;
    }
    m_shared->stop.store(true);
    m_shared->boxClosed.notify_all();
    if (m_runThread.joinable())
        m_runThread.join();
    m_shared->alive = false;
}

ErrorReporter FormController::BoxReporter() {
    return [this, shared = m_shared](const std::string& message) {
        if (m_view.OnGuiThread()) {
            bool boxesOff;
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
                boxesOff = shared->boxesOff;
            }
            if (!boxesOff)
                m_view.ShowError(message);
            return;
        }
        // The run waits on its thread until the box is closed.
        auto closed = std::make_shared<bool>(false);
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            if (shared->boxesOff)
                return;
        }
        m_view.Post([shared, closed, message] {
            bool show;
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
                show = !shared->boxesOff && shared->alive;
            }
            if (show)
                shared->owner->m_view.ShowError(message);
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
                *closed = true;
            }
            shared->boxClosed.notify_all();
        });
        std::unique_lock<std::mutex> lock(shared->mutex);
        shared->boxClosed.wait(lock, [&] { return *closed || shared->boxesOff; });
    };
}

void FormController::SetStatus(const std::string& text, const std::string& tip) {
    m_statusText = text;
    m_statusTip = tip;
    m_view.SetStatus(text, tip);
}

void FormController::EmptyProgress() {
    if (m_progressShown)
        m_view.ShowProgress(1, 0);
}

void FormController::FormCreate() {
    RefreshDeviceList();
    // A driver whose modules are simulated says so in the caption, whatever
    // name its library was loaded by.
    const bool simulated = m_driver && m_driver->Simulation() != kNotSimulated;
    m_view.SetCaption(CaptionText(m_runOptions.board, simulated));
}

void FormController::ComboBox1DropDown() {
    RefreshDeviceList();
}

void FormController::RefreshDeviceList() {
    // The device layer is not to be touched while a run owns it.
    if (RunInProgress())
        return;
    m_deviceNames.fill(std::string());
    m_entries.clear();
    m_view.ClearDeviceList();
    CoreSinks sinks;
    const ErrorReporter box = BoxReporter();
    sinks.failure = [box](const std::string&, const std::string& text, bool isRepeatNote) {
        if (!isRepeatNote)
            box(text);
    };
    const ModuleListing listing = ListModules(m_driver, sinks);
    const AttachedModules& attached = listing.attached;
    std::vector<std::string> names;
    for (const AttachedModule& m : attached.modules) {
        if (!m.described)
            continue;
        if (names.size() == m_deviceNames.size())
            break;
        m_deviceNames[names.size()] = m.description;
        DeviceEntry entry{m.description, ModuleName{m.description}};
        if (attached.CountDescribed(m.description) > 1) {
            // Twins: the item names its module by a name that is its own,
            // as -s and -p do on the command line. Twins that share both
            // their serial number and their port (or have no port known)
            // keep the description, which the core refuses, saying that
            // nothing tells them apart.
            entry.text = TwinEntryText(m, attached.portsKnown);
            if (m.hasSerial && attached.CountSerial(m.serial) == 1)
                entry.module = ModuleName{m.serial, true};
            else if (attached.portsKnown && !m.port.empty() && attached.CountPort(m.port) == 1)
                entry.module = ModuleName{m.port, false, true};
        }
        names.push_back(entry.text);
        m_entries.push_back(std::move(entry));
    }
    m_view.FillDeviceList(names);
}

void FormController::Button1Click() {
    if (RunInProgress())
        return;
    const std::string device = m_view.DeviceText();
    if (device.empty()) {
        SetStatus(kDeviceNameNotValid, std::string());
        EmptyProgress();
        return;
    }
    const std::string file = m_view.FileText();
    if (file == kFileMask) {
        SetStatus(kFileNameNotValid, std::string());
        EmptyProgress();
        return;
    }
    // An empty name goes on to the run, which says so without touching the
    // module.
    std::string warning;
    if (!file.empty()) {
        // A file that cannot be sent is refused here, before the module is
        // opened. (The run as it was first written went on with an empty
        // file, or one under /proc that reads as empty: it opened the
        // module, sent the extra clocks and pulsed USER_RESET, resetting a
        // configured design for a file that could not configure anything.)
        if (const Expected<void> usable = CheckConfigurationFile(file); !usable) {
            SetStatus(kProgrammingFail, std::string());
            EmptyProgress();
            m_view.ShowError(usable.failure().text);
            return;
        }
        // A file that does not look like a raw bitstream is still sent; the
        // status line's tooltip says so.
        warning = StatusTip(FileWarning(file), FpgaSizeWarning(file, m_runOptions));
    }
    StartRun(RunKind::Program, ModuleNamed(device), file, warning);
}

void FormController::Button2Click() {
    if (RunInProgress())
        return;
    StartRun(RunKind::Reset, ModuleNamed(m_view.DeviceText()), std::string(), std::string());
}

void FormController::CheckFpgaState() {
    if (RunInProgress())
        return;
    StartRun(RunKind::Status, ModuleNamed(m_view.DeviceText()), std::string(), std::string());
}

void FormController::Button3Click() {
    if (RunInProgress())
        return;
    const std::string folder = ExistingFolderOf(m_view.FileText());
    if (const std::optional<std::string> chosen = m_view.ChooseFile(folder))
        m_view.SetFileText(*chosen);
}

void FormController::FileNamedAtStart(const std::string& path) {
    if (!path.empty())
        m_view.SetFileText(path);
}

bool FormController::FilesDropped(const std::vector<std::string>& paths) {
    if (!AcceptsDroppedFiles(paths))
        return false;
    m_view.SetFileText(paths.front());
    return true;
}

bool FormController::CloseRequested() {
    if (!RunInProgress())
        return true;
    // The run holds the module: it stops at the next block of the file, and
    // the window closes once the run has closed the module.
    if (!m_closeAfterRun) {
        m_closeAfterRun = true;
        m_shared->stop.store(true);
        SetStatus(kStatusStopping, m_statusTip);
    }
    return false;
}

bool FormController::EndRequested() {
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->boxesOff = true;
    }
    // A run waiting for a box goes on at once.
    m_shared->boxClosed.notify_all();
    return CloseRequested();
}

void FormController::StartRun(RunKind kind, const ModuleName& module, const std::string& file,
                              const std::string& fileWarning) {
    m_runKind = kind;
    m_fileWarning = fileWarning;
    m_shared->stop.store(false);
    m_running.store(true);
    m_view.SetRunControlsEnabled(false);
    if (kind == RunKind::Program) {
        // During the run the tooltip carries the file's warning; the result
        // replaces the status at the end.
        SetStatus(kStatusProgramming, fileWarning);
        m_progressShown = true;
        m_view.ShowProgress(1, 0);
    } else {
        SetStatus(kind == RunKind::Reset ? kStatusResetting : kStatusChecking, std::string());
        EmptyProgress();
    }
    ErrorReporter reporter = BoxReporter();
    std::shared_ptr<Shared> shared = m_shared;
    FormView* view = &m_view;
    const RunOptions options = m_runOptions;
    const std::shared_ptr<Driver> driver = m_driver;
    auto work = [=] {
        // The run's failures in boxes, its progress in the bar, its stop
        // request from the window.
        RunBoxes boxes(reporter);
        CoreSinks sinks = boxes.Sinks();
        sinks.progress = [shared, view](std::size_t, std::uint64_t sent, std::uint64_t total) {
            view->Post([shared, view, sent, total] {
                if (!shared->alive)
                    return;
                const ProgressSteps steps = ScaleProgress(sent, total);
                view->ShowProgress(steps.maximum, steps.value);
            });
        };
        sinks.stop = &shared->stop;
        if (kind == RunKind::Status) {
            auto status =
                std::make_shared<StatusResult>(ReadStatus(driver, {module}, sinks, options.board));
            const std::string lastBox = boxes.last();
            view->Post([shared, status, lastBox] {
                if (shared->alive)
                    shared->owner->OnRunFinished(status->result, lastBox, status.get());
            });
            return;
        }
        const RunResult result =
            RunThroughCore(kind == RunKind::Program, driver, module, file, options, sinks);
        const std::string lastBox = boxes.last();
        view->Post([shared, result, lastBox] {
            if (shared->alive)
                shared->owner->OnRunFinished(result, lastBox);
        });
    };
    try {
        m_runThread = m_startThread ? m_startThread(work) : std::thread(work);
    } catch (const std::system_error& e) {
        // The module was not touched: the run fails with the reason.
        RunResult refused;
        refused.outcome = RunOutcome::DriverError;
        refused.text = ThreadRefusedText(e);
        OnRunFinished(refused, std::string());
    }
}

void FormController::OnRunFinished(const RunResult& result, const std::string& lastBox,
                                   const StatusResult* status) {
    if (m_runThread.joinable())
        m_runThread.join();
    const bool passed = result.passed();
    if (m_runKind == RunKind::Status)
        SetStatus(status && status->state
                      ? kStatusStatePrefix + std::string(FpgaStateText(*status->state))
                      : std::string(kStatusStateUnknown),
                  status ? StateTip(*status) : result.text);
    else if (m_runKind == RunKind::Program)
        SetStatus(ProgramResultText(result),
                  StatusTip(m_fileWarning, StatusTip(ClockNote(result, m_runOptions.dclkHz),
                                                     AfterRunNote(result, m_runOptions))));
    else
        SetStatus(ResetResultText(result), std::string());
    m_running.store(false);
    m_view.SetRunControlsEnabled(true);
    if (m_closeAfterRun) {
        m_closeAfterRun = false;
        m_view.RunFinished(passed);
        m_view.CloseWindow();
        return;
    }
    // Why the run failed, in one box after those the run showed as it went,
    // unless the last of them said just that. (A driver that is missing was
    // said once, at start.)
    const std::string box =
        m_runKind == RunKind::Status
            ? (status ? StateBoxText(*status) : AsSentence(result.text))
            : OutcomeBoxText(result, m_runOptions.dclkHz, m_runKind == RunKind::Reset);
    if (!box.empty() && !SameText(box, lastBox) && m_driver)
        BoxReporter()(box);
    m_view.RunFinished(passed);
}

}  // namespace qv::app
