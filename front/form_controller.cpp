#include "form_controller.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "config_file.h"
#include "front.h"

namespace qv::front {

// What the run's thread and the tasks it posts share with the controller.
// The tasks hold it, so a task that runs after the controller is gone finds
// `alive` false and does nothing.
struct FormController::Shared {
    std::mutex mutex;
    std::condition_variable boxClosed;
    bool destroying = false;  // under mutex: boxes are no longer shown or waited for
    bool alive = true;        // GUI thread only
    FormController* owner = nullptr;
};

ProgressSteps ScaleProgress(std::uint64_t sent, std::uint64_t total) {
    int shift = 0;
    while ((total >> shift) > std::uint64_t(INT_MAX)) ++shift;
    ProgressSteps steps;
    steps.maximum = std::max(1, int(total >> shift));
    steps.value = int(std::min<std::uint64_t>(std::uint64_t(steps.maximum), sent >> shift));
    return steps;
}

bool AcceptsDroppedFiles(const std::vector<std::string>& paths) {
    if (paths.size() != 1) return false;
    const std::string& path = paths.front();
    const std::size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || path.find_first_of("/\\", dot) != std::string::npos) return false;
    std::string suffix = path.substr(dot + 1);
    for (char& c : suffix) c = char(std::tolower(static_cast<unsigned char>(c)));
    return suffix == "rbf";
}

std::string StatusTip(const std::string& fileWarning, const std::string& afterRunNote) {
    if (fileWarning.empty()) return afterRunNote;
    if (afterRunNote.empty()) return fileWarning;
    return fileWarning + "\n" + afterRunNote;
}

FormController::FormController(FormView& view, Driver driver, RunOptions runOptions)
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
        m_shared->destroying = true;
    }
    m_shared->boxClosed.notify_all();
    if (m_runThread.joinable()) m_runThread.join();
    m_shared->alive = false;
}

ErrorReporter FormController::BoxReporter() {
    return [this, shared = m_shared](const std::string& message) {
        if (m_view.OnGuiThread()) {
            bool destroying;
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
                destroying = shared->destroying;
            }
            if (!destroying) m_view.ShowError(message);
            return;
        }
        // The run waits on its thread until the box is closed.
        auto closed = std::make_shared<bool>(false);
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            if (shared->destroying) return;
        }
        m_view.Post([shared, closed, message] {
            bool show;
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
                show = !shared->destroying && shared->alive;
            }
            if (show) shared->owner->m_view.ShowError(message);
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
                *closed = true;
            }
            shared->boxClosed.notify_all();
        });
        std::unique_lock<std::mutex> lock(shared->mutex);
        shared->boxClosed.wait(lock, [&] { return *closed || shared->destroying; });
    };
}

void FormController::SetStatus(const std::string& text, const std::string& tip) {
    m_statusText = text;
    m_statusTip = tip;
    m_view.SetStatus(text, tip);
}

void FormController::FormCreate() {
    RefreshDeviceList();
    m_view.SetCaption(std::string(kCaptionPrefix) + VersionText);
}

void FormController::ComboBox1DropDown() { RefreshDeviceList(); }

void FormController::RefreshDeviceList() {
    // The device layer is not to be touched while a run owns it.
    if (RunInProgress()) return;
    m_deviceNames.fill(std::string());
    m_view.ClearDeviceList();
    Session session(m_driver);
    session.reporter = BoxReporter();
    ListDeviceNames(session, m_deviceNames);
    std::vector<std::string> names;
    for (const std::string& name : m_deviceNames) {
        if (name.empty()) break;
        names.push_back(name);
    }
    m_view.FillDeviceList(names);
}

void FormController::Button1Click() {
    if (RunInProgress()) return;
    const std::string device = m_view.DeviceText();
    if (device.empty()) {
        SetStatus(kDeviceNameNotValid, std::string());
        return;
    }
    const std::string file = m_view.FileText();
    if (file == kFileMask) {
        SetStatus(kFileNameNotValid, std::string());
        return;
    }
    // A file that does not look like a raw bitstream is still sent; the
    // status line's tooltip says so. Only a regular file is looked into, so
    // that nothing here can wait on a pipe; the run reports any other.
    std::string warning;
    if (!file.empty() && ConfigurationFileProblem(file, false).empty())
        warning = StatusTip(FileWarning(file), FpgaSizeWarning(file, m_runOptions));
    if (RefusedChannel(device, kProgrammingFail)) return;
    StartRun(RunKind::Program, device, file, warning);
}

void FormController::Button2Click() {
    if (RunInProgress()) return;
    const std::string device = m_view.DeviceText();
    if (RefusedChannel(device, kResetFail)) return;
    StartRun(RunKind::Reset, device, std::string(), std::string());
}

bool FormController::RefusedChannel(const std::string& device, const char* failStatus) {
    const std::string problem = ChannelWithoutMpsseProblem(m_driver, device, false);
    if (problem.empty()) return false;
    BoxReporter()(problem);
    SetStatus(failStatus, std::string());
    return true;
}

void FormController::Button3Click() {
    if (RunInProgress()) return;
    if (const std::optional<std::string> chosen = m_view.ChooseFile()) m_view.SetFileText(*chosen);
}

bool FormController::FilesDropped(const std::vector<std::string>& paths) {
    if (!AcceptsDroppedFiles(paths)) return false;
    m_view.SetFileText(paths.front());
    return true;
}

bool FormController::CloseRequested() {
    if (!RunInProgress()) return true;
    // The run holds the module; the window closes once the run has closed it.
    m_closeAfterRun = true;
    return false;
}

void FormController::StartRun(RunKind kind, const std::string& device, const std::string& file,
                              const std::string& fileWarning) {
    m_runKind = kind;
    m_fileWarning = fileWarning;
    m_running.store(true);
    m_view.SetRunControlsEnabled(false);
    if (kind == RunKind::Program) {
        // Before the run the tooltip carries the file's warning; the status
        // text stays as it was until the result.
        SetStatus(m_statusText, fileWarning);
        m_view.ShowProgress(1, 0);
    }
    ErrorReporter reporter = BoxReporter();
    std::shared_ptr<Shared> shared = m_shared;
    FormView* view = &m_view;
    const RunOptions options = m_runOptions;
    const Driver driver = m_driver;
    m_runThread = std::thread([=] {
        // The run's own session: its failures in boxes, its progress in the bar.
        Session session(driver);
        session.reporter = reporter;
        session.progress = [shared, view](std::uint64_t sent, std::uint64_t total) {
            view->Post([shared, view, sent, total] {
                if (!shared->alive) return;
                const ProgressSteps steps = ScaleProgress(sent, total);
                view->ShowProgress(steps.maximum, steps.value);
            });
        };
        const RunResult result = kind == RunKind::Program
                                     ? ProgramDevice(session, device, file, options)
                                     : ResetUserDesign(session, device, options);
        view->Post([shared, result] {
            if (shared->alive) shared->owner->OnRunFinished(result);
        });
    });
}

void FormController::OnRunFinished(const RunResult& result) {
    if (m_runThread.joinable()) m_runThread.join();
    const bool passed = result.passed();
    if (m_runKind == RunKind::Program)
        SetStatus(passed ? kProgrammedOk : kProgrammingFail,
                  StatusTip(m_fileWarning, StatusTip(ClockNote(result, m_runOptions.dclkHz),
                                                     AfterRunNote(result, m_runOptions))));
    else
        SetStatus(passed ? kResetOk : kResetFail, std::string());
    m_running.store(false);
    m_view.SetRunControlsEnabled(true);
    m_view.RunFinished(passed);
    if (m_closeAfterRun) {
        m_closeAfterRun = false;
        m_view.CloseWindow();
    }
}

}  // namespace qv::front
