// The window's form, without a toolkit: what each handler of Form1 does, the
// run on a worker thread through the application core (app_core.h, as the
// command line's runs go), progress, error boxes that the run waits for,
// closing during a run, and the status line with its tooltip.
// A window (the Qt one in ui/, the Win32 one in win32/) implements FormView
// and only draws what the controller tells it; its handlers call the
// controller's handlers of the same names.
//
// Texts cross the view interface as the engine takes them: device
// descriptions as the driver's 8-bit texts, file names in the narrow encoding
// the engine opens files with. Each view converts to and from what it shows.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_core.h"
#include "driver.h"
#include "module_choice.h"
#include "quorvane_version.h"
#include "reporter.h"
#include "runs.h"

namespace qv::app {

// The caption while the form is being created, and after FormCreate
// kCaptionPrefix followed by VersionText, and by kCaptionSimulated when the
// driver's modules are simulated.
inline constexpr const char* kCaptionAtCreation = "Quorvane V1.0";
inline constexpr const char* kCaptionPrefix = "Quorvane V";
inline constexpr const char* kCaptionSimulated = " (simulated)";
inline constexpr const char* VersionText = QUORVANE_VERSION;
// The status line's text until the first result: six blanks.
inline constexpr const char* kStatusAtStart = "      ";
// The title of the error boxes of driver and file failures.
inline constexpr const char* kErrorBoxTitle = "Error";
// The title of the box that tells, once at start, that the driver is missing.
inline constexpr const char* kStartBoxTitle = "Quorvane";
// The status line's text from the moment the window is asked to close during
// a run until the run has stopped and closed the module.
inline constexpr const char* kStatusStopping = "Stopping...";
// The status line's text while a Program or a Reset run goes on.
inline constexpr const char* kStatusProgramming = "Programming...";
inline constexpr const char* kStatusResetting = "Resetting...";
// The status line's text while the FPGA's state is read, and after it: "FPGA "
// followed by the state (FpgaStateText: "FPGA configured", "FPGA waiting for
// configuration", "FPGA error (nSTATUS low)"), or kStatusStateUnknown when it
// could not be read.
inline constexpr const char* kStatusChecking = "Checking the FPGA...";
inline constexpr const char* kStatusStatePrefix = "FPGA ";
inline constexpr const char* kStatusStateUnknown = "FPGA state unknown";

// What a window must do for the form. Post and OnGuiThread are called from
// any thread; everything else only on the GUI thread, from the controller's
// handlers or from tasks it posted.
class FormView {
  public:
    virtual ~FormView() = default;

    // The status line's text, and its tooltip (empty: none).
    virtual void SetStatus(const std::string& text, const std::string& tip) = 0;
    virtual void SetCaption(const std::string& caption) = 0;
    // A modal error box with one OK button; returns when it has been closed.
    virtual void ShowError(const std::string& message) = 0;
    // Asks for an existing file to load, starting in `folder` (empty: where
    // the dialog likes): its name, or nothing when the person cancels. The
    // controller passes the folder of the file text when that folder exists.
    virtual std::optional<std::string> ChooseFile(const std::string& folder) = 0;

    // Removes every item of the device list and its text.
    virtual void ClearDeviceList() = 0;
    // Adds the names as the list's items, in this order; afterwards no item
    // is picked and the device text is empty. An item is a module's
    // description, or for modules that share theirs, the description with
    // the serial number (and the port, where the driver knows ports).
    virtual void FillDeviceList(const std::vector<std::string>& names) = 0;
    virtual std::string DeviceText() const = 0;

    virtual std::string FileText() const = 0;
    virtual void SetFileText(const std::string& text) = 0;

    // Program, Reset, Browse and the device list, all at once (also while the
    // FPGA's state is read).
    virtual void SetRunControlsEnabled(bool enabled) = 0;
    // The progress bar: shown from the first call on, filled to value of
    // maximum (0 <= value <= maximum, maximum >= 1). Each run starts it
    // empty, and a refused input empties a bar that is shown.
    virtual void ShowProgress(int maximum, int value) = 0;

    // Closes the window (asked for during a run, done once the run is over).
    virtual void CloseWindow() = 0;
    // A run's result has been shown and the controls are enabled again.
    virtual void RunFinished(bool passed) { (void)passed; }

    // Runs the task on the GUI thread, later, in the order posted. Tasks
    // posted after the window is gone may be dropped.
    virtual void Post(std::function<void()> task) = 0;
    virtual bool OnGuiThread() const = 0;
};

// A progress bar's range and value for `sent` of `total` bytes: both halved
// until the total fits an int.
struct ProgressSteps {
    int maximum = 1;
    int value = 0;
};
ProgressSteps ScaleProgress(std::uint64_t sent, std::uint64_t total);

// One dropped file that ends in .rbf (any letter case): it may fill the file
// box. Anything else (other files, several files) is refused.
bool AcceptsDroppedFiles(const std::vector<std::string>& paths);

// The caption after FormCreate: kCaptionPrefix and VersionText, then
// kCaptionSimulated when the modules are simulated, then for a board other
// than the default one " - board NAME" (for --pins, its wiring). The
// simulated mark comes first, where a narrow title bar still shows it.
std::string CaptionText(const Board& board, bool simulated = false);

// The status tooltip's lines: the file warning before a run, the note after
// it; either may be empty.
std::string StatusTip(const std::string& fileWarning, const std::string& afterRunNote);

// What the box after a run that failed says: why it failed, as a sentence
// (FailureReason, front.h; the engine's silence with the bytes sent before
// it, the DCLK rate the chip cannot make as ClockNote says it). Empty for a
// pass and a stop. `askedHz` is the DCLK rate the run was asked for; `reset`
// for a Reset run.
std::string OutcomeBoxText(const RunResult& result, std::uint32_t askedHz, bool reset = false);

// A DCLK rate as the window's menu names it: "6 MHz", "12.5 MHz".
std::string DclkMenuText(std::uint32_t hz);

// An item of the device list for a module whose description other attached
// modules share: "Twin (serial QVTWIN01)", with the port where the driver
// knows it ("Twin (serial QVTWIN01, port 1-1.4)"), "Twin (no serial
// number)" without one.
std::string TwinEntryText(const AttachedModule& module, bool portsKnown);

// The folder of the file named by `fileText`, when it names one that exists
// (the folder Browse starts in); empty otherwise.
std::string ExistingFolderOf(const std::string& fileText);

// The DCLK rates the window's menu offers, in Hz, fastest first.
std::vector<std::uint32_t> MenuDclkRates();
// The FPGA families the window's menu offers, by their catalogue names, in
// the catalogue's order.
std::vector<std::string> MenuFamilies();

// The descriptions the device list shows, in the driver's order.
using DeviceNameList = std::array<std::string, kMaxDeviceNames>;

class FormController {
  public:
    // The view must outlive the controller. Runs go out as `runOptions` say.
    FormController(FormView& view, std::shared_ptr<Driver> driver,
                   RunOptions runOptions = RunOptions());
    // Asks a run in progress to stop and waits for it to end (every wait
    // inside a run has its own time limit); error boxes it would still show
    // are left out.
    ~FormController();
    FormController(const FormController&) = delete;
    FormController& operator=(const FormController&) = delete;

    // ---- Form1's handlers (GUI thread) ----
    // The device list, then the caption with the version (and "(simulated)"
    // when the driver's modules are simulated).
    void FormCreate();
    // The list is read afresh each time it opens.
    void ComboBox1DropDown();
    // Lists the attached modules (the first 20 descriptions, in the driver's
    // order) through the core; not while a run owns the module. A module
    // whose description others share is listed with its serial number (and
    // port), and its item names that very module for Program and Reset.
    void RefreshDeviceList();
    // Program: an empty device text and the untouched file mask are refused
    // with their status texts, a file that cannot be sent (missing,
    // unreadable, empty, not a regular file of known size) with
    // "Programming FAIL" and a box naming the reason, all before anything
    // touches the module (each refusal empties the progress bar); otherwise
    // the status says "Programming...", the bar starts empty and the run
    // starts on a worker thread. The core chooses the module as it does for
    // the command line: an item of a module whose description others share
    // names it by its serial number (or its port, when serial numbers repeat
    // too); a text typed names a module by its description, and one no
    // attached module has, one two modules share, or a channel without an
    // MPSSE engine is refused with one box that says so, and no module is
    // touched. After a run that failed, one box says why (unless the run's
    // last box said just that), except for a run stopped by a close.
    void Button1Click();
    // Reset: the device text as it is (an empty one reaches the core, which
    // says that no module is described so), chosen as Program chooses;
    // "Resetting..." while it runs.
    void Button2Click();
    // The menu's "Check FPGA state": the module chosen as Reset chooses it,
    // its FPGA's state read through the core (ReadStatus: nothing clocked,
    // nothing pulsed). "Checking the FPGA..." while it runs, then the state
    // in the status line ("FPGA configured") with the module and both pins
    // in its tooltip ("Board A: nSTATUS high, CONF_DONE high").
    // A module that cannot be chosen, opened or read: "FPGA state unknown"
    // and one box that says why.
    void CheckFpgaState();
    // Browse: the dialog starts in the folder of the file text when that
    // folder exists; the chosen file's name replaces the file text; cancel
    // changes nothing.
    void Button3Click();

    // The file named on the window's command line fills the file text, as
    // it was given; an empty name leaves the mask.
    void FileNamedAtStart(const std::string& path);
    // Files dropped on the window: one .rbf fills the file text. True when
    // taken.
    bool FilesDropped(const std::vector<std::string>& paths);
    // The window is asked to close: true when it may close now. During a
    // run false: the run is asked to stop (at the next block of the file),
    // the status says "Stopping...", and the window is closed (CloseWindow)
    // once the run has closed the module; the run's result gets no box.
    bool CloseRequested();
    // The program is asked to end (a signal, the end of the session): as
    // CloseRequested, and the boxes the run would still show are left out,
    // so that nothing waits for a person who may not be there.
    bool EndRequested();

    // ---- the window's menu (GUI thread; the menu is disabled during a run,
    // and these change nothing while one goes on) ----
    // How Program runs: as the start options said, until the menu changes it.
    const RunOptions& Settings() const { return m_runOptions; }
    // The exact run, or the streamed run.
    void SetExactRun(bool exact);
    // DCLK for the runs that follow, in Hz (one of MenuDclkRates, or what
    // --clock gave).
    void SetDclkHz(std::uint32_t hz);
    // The FPGA the file is for: a family or a part of the catalogue (any
    // letter case), or empty for none, as --part and --family name it
    // (ApplyFpgaOptions): the family's count of clocks after CONF_DONE,
    // unless --init-clocks gave one at start, which stays. A name the
    // catalogue does not have is refused in a box and changes nothing
    // (false).
    bool SetFpga(const std::string& partOrFamily);

    // True from the start of a Program or Reset run (or a look at the FPGA's
    // state) until its result is shown.
    bool RunInProgress() const { return m_running.load(); }
    // The buffer that the device list fills: the descriptions.
    const DeviceNameList& DeviceNames() const { return m_deviceNames; }
    // The list's items as shown (FillDeviceList).
    std::vector<std::string> DeviceEntries() const;
    const std::string& StatusText() const { return m_statusText; }
    const std::string& StatusTipText() const { return m_statusTip; }

    // How the run's thread is started (a test makes it fail); empty: a
    // std::thread. A thread that cannot be started fails the run at once,
    // its reason in one box, and the window goes on working.
    void SetThreadStarter(ThreadStarter start) { m_startThread = std::move(start); }

    // Shows each message in an error box: at once on the GUI thread; from
    // another thread the box is posted and the caller waits until it has
    // been closed.
    ErrorReporter BoxReporter();

  private:
    enum class RunKind { Program, Reset, Status };
    struct Shared;
    // An item of the device list and the module it names.
    struct DeviceEntry {
        std::string text;
        ModuleName module;
    };

    void SetStatus(const std::string& text, const std::string& tip);
    // Empties a progress bar that is shown.
    void EmptyProgress();
    // The module the device text names: a twin's item names its module,
    // any other text a description.
    ModuleName ModuleNamed(const std::string& deviceText) const;
    void StartRun(RunKind kind, const ModuleName& module, const std::string& file,
                  const std::string& fileWarning);
    // `lastBox`: the last failure the run showed in a box while it ran
    // (empty: none). `status`: what a look at the FPGA found (Status runs).
    void OnRunFinished(const RunResult& result, const std::string& lastBox,
                       const StatusResult* status = nullptr);

    FormView& m_view;
    std::shared_ptr<Driver> m_driver;  // null: none could be loaded
    RunOptions m_runOptions;
    std::shared_ptr<Shared> m_shared;
    std::thread m_runThread;
    ThreadStarter m_startThread;
    std::atomic<bool> m_running{false};
    RunKind m_runKind = RunKind::Program;
    std::string m_fileWarning;
    bool m_closeAfterRun = false;
    bool m_progressShown = false;
    DeviceNameList m_deviceNames;
    std::vector<DeviceEntry> m_entries;
    std::string m_statusText = kStatusAtStart;
    std::string m_statusTip;
};

}  // namespace qv::app
