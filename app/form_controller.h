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

#include "driver.h"
#include "module_choice.h"
#include "quorvane_version.h"
#include "reporter.h"
#include "runs.h"

namespace qv::app {

// The caption while the form is being created, and after FormCreate
// kCaptionPrefix followed by VersionText.
inline constexpr const char* kCaptionAtCreation = "Quorvane V1.0";
inline constexpr const char* kCaptionPrefix = "Quorvane V";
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
    // the dialog likes): its name, or nothing when the person cancels.
    virtual std::optional<std::string> ChooseFile(const std::string& folder) = 0;

    // Removes every item of the device list and its text.
    virtual void ClearDeviceList() = 0;
    // Adds the names as the list's items, in this order; afterwards no item
    // is picked and the device text is empty.
    virtual void FillDeviceList(const std::vector<std::string>& names) = 0;
    virtual std::string DeviceText() const = 0;

    virtual std::string FileText() const = 0;
    virtual void SetFileText(const std::string& text) = 0;

    // Program, Reset, Browse and the device list, all at once.
    virtual void SetRunControlsEnabled(bool enabled) = 0;
    // The progress bar: shown from the first call on, filled to value of
    // maximum (0 <= value <= maximum, maximum >= 1).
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

// The status tooltip's lines: the file warning before a run, the note after
// it; either may be empty.
std::string StatusTip(const std::string& fileWarning, const std::string& afterRunNote);

// What the box after a run says, or empty when the status line and its
// tooltip say enough: the FPGA's own answers (nSTATUS fell, the file ran
// out, no design to reset), a pass and a stop get none. `askedHz` is the
// DCLK rate the run was asked for.
std::string OutcomeBoxText(const RunResult& result, std::uint32_t askedHz);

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
    // The device list, then the caption with the version.
    void FormCreate();
    // The list is read afresh each time it opens.
    void ComboBox1DropDown();
    // Lists the attached modules (the first 20 descriptions, in the driver's
    // order) through the core; not while a run owns the module.
    void RefreshDeviceList();
    // Program: an empty device text and the untouched file mask are refused
    // with their status texts, a file that cannot be sent (missing,
    // unreadable, empty, not a regular file of known size) with
    // "Programming FAIL" and a box naming the reason, all before anything
    // touches the module; otherwise the run starts on a worker thread, and
    // the core chooses the module as it does for the command line: a
    // description no attached module has, one two modules share, or a
    // channel without an MPSSE engine is refused with one box that says so,
    // and the module is not touched.
    void Button1Click();
    // Reset: the device text as it is (an empty one reaches the core, which
    // says that no module is described so), chosen as Program chooses.
    void Button2Click();
    // Browse: the chosen file's name replaces the file text; cancel changes
    // nothing.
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
    // letter case), or empty for none. A name the catalogue does not have
    // is refused in a box and changes nothing (false).
    bool SetFpga(const std::string& partOrFamily);

    // True from the start of a Program or Reset run until its result is shown.
    bool RunInProgress() const { return m_running.load(); }
    // The buffer that the device list fills.
    const DeviceNameList& DeviceNames() const { return m_deviceNames; }
    const std::string& StatusText() const { return m_statusText; }
    const std::string& StatusTipText() const { return m_statusTip; }

    // Shows each message in an error box: at once on the GUI thread; from
    // another thread the box is posted and the caller waits until it has
    // been closed.
    ErrorReporter BoxReporter();

  private:
    enum class RunKind { Program, Reset };
    struct Shared;

    void SetStatus(const std::string& text, const std::string& tip);
    void StartRun(RunKind kind, const std::string& device, const std::string& file,
                  const std::string& fileWarning);
    // `boxesShown`: the failures the run showed in boxes while it ran.
    void OnRunFinished(const RunResult& result, int boxesShown);

    FormView& m_view;
    std::shared_ptr<Driver> m_driver;  // null: none could be loaded
    RunOptions m_runOptions;
    std::shared_ptr<Shared> m_shared;
    std::thread m_runThread;
    std::atomic<bool> m_running{false};
    RunKind m_runKind = RunKind::Program;
    std::string m_fileWarning;
    bool m_closeAfterRun = false;
    DeviceNameList m_deviceNames;
    std::string m_statusText = kStatusAtStart;
    std::string m_statusTip;
};

}  // namespace qv::app
