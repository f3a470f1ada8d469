// The program's window in plain Win32 and common controls: the same form as
// the Qt window, control for control, at the same places at 96 dpi (scaled
// by the window's DPI elsewhere). A thin view over the form controller
// (app/), which decides what each click means and runs the engine on a
// worker thread; this class only draws what it says. Its shortcut menu (a
// right-click on the panel or its labels, the menu key, Shift+F10) changes
// how Program runs and reads the FPGA's state; the labels' and buttons'
// mnemonics (Alt+letter) work as in a dialog.
#pragma once

#include <windows.h>

#include <shellapi.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "form_controller.h"
#include "resource.h"

namespace qv::win32 {

// The window classes of the form and of its panel.
constexpr const wchar_t* kFormClass = L"TForm1";
constexpr const wchar_t* kPanelClass = L"TPanel";

// Registers the window classes and the common controls the form uses. Once
// per process; true when everything is there.
bool RegisterFormClasses(HINSTANCE instance);

class TForm1 : private qv::app::FormView {
  public:
    // Creates the window (not yet shown) with its controls; then FormCreate
    // lists the modules and sets the caption. `driver` lists and drives the
    // modules; runs go out as `runOptions` say.
    TForm1(HINSTANCE instance, std::shared_ptr<qv::Driver> driver,
           qv::RunOptions runOptions = qv::RunOptions());
    // Stops a run in progress and waits until it has closed the module, then
    // destroys the window if it still exists.
    ~TForm1();
    TForm1(const TForm1&) = delete;
    TForm1& operator=(const TForm1&) = delete;

    // Tests: called after the controls exist and before FormCreate.
    static std::function<void(TForm1&)> beforeFormCreate;

    HWND Handle() const { return Form1; }
    // The program's main window ends the message loop when it is destroyed.
    void SetMainWindow(bool main) { m_mainWindow = main; }

    bool RunInProgress() const { return m_controller && m_controller->RunInProgress(); }
    qv::app::FormController& Controller() { return *m_controller; }
    // The window's DPI, which its layout follows.
    UINT Dpi() const { return m_dpi; }
    // The status line's tooltip, as the tooltip control holds it.
    std::wstring StatusTip() const;
    // The file box's tooltip: the whole of the box's text (none for the
    // untouched mask or an empty box).
    std::wstring FileTip() const;
    // Tests: the form as the controller sees it.
    qv::app::FormView& View() { return *this; }

    // The file named on the command line fills the file box, as it was given.
    void FileNamedAtStart(const std::wstring& path);

    // ---- the form's handlers ----
    void FormCreate();
    void ComboBox1DropDown();
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void RefreshDeviceList();

    // The controls, named as in the form.
    HWND Form1 = nullptr;
    HWND Panel1 = nullptr;
    HWND Label1 = nullptr;
    HWND Label2 = nullptr;
    HWND Label3 = nullptr;
    HWND Label4 = nullptr;
    HWND Edit1 = nullptr;
    HWND Button1 = nullptr;
    HWND Button2 = nullptr;
    HWND Button3 = nullptr;
    HWND ComboBox1 = nullptr;
    HWND ProgressBar1 = nullptr;
    HWND StatusTip1 = nullptr;  // the status line's tooltip
    HWND FileTip1 = nullptr;    // the file box's tooltip

  private:
    friend LRESULT CALLBACK FormProc(HWND, UINT, WPARAM, LPARAM);

    LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void CreateControls();
    // Places every control and sets the fonts for `dpi`.
    void Layout(UINT dpi);
    int Scale(int pixels) const;
    void FitStatusLine();
    void OnCommand(int id, int code);
    void OnDropFiles(HDROP drop);
    void UpdateFileTip();
    // The shortcut menu at `at` (screen coordinates; (-1, -1): asked for
    // from the keyboard, shown at the focused control). Refused during a run.
    void ShowContextMenu(POINT at);
    HMENU BuildContextMenu();
    void OnMenuCommand(UINT id);
    void RunPostedTasks();

    // ---- the view of the form controller ----
    void SetStatus(const std::string& text, const std::string& tip) override;
    void SetCaption(const std::string& caption) override;
    void ShowError(const std::string& message) override;
    std::optional<std::string> ChooseFile(const std::string& folder) override;
    void ClearDeviceList() override;
    void FillDeviceList(const std::vector<std::string>& names) override;
    std::string DeviceText() const override;
    std::string FileText() const override;
    void SetFileText(const std::string& text) override;
    void SetRunControlsEnabled(bool enabled) override;
    void ShowProgress(int maximum, int value) override;
    void CloseWindow() override;
    void Post(std::function<void()> task) override;
    bool OnGuiThread() const override;

    HINSTANCE m_instance;
    DWORD m_guiThread;
    UINT m_dpi = 96;
    HFONT m_font = nullptr;        // -11 at 96 dpi
    HFONT m_statusFont = nullptr;  // -16 at 96 dpi
    HBRUSH m_faceBrush = nullptr;
    HWND m_focus = nullptr;           // the control to focus when the form is activated
    HWND m_focusBeforeRun = nullptr;  // where the focus was when a run started
    bool m_mainWindow = false;
    bool m_progressShown = false;
    bool m_statusSet = false;  // a status has been shown (the status line fits its text)
    // The DCLK rate the window started with; the menu offers it too when it
    // is none of the menu's rates.
    std::uint32_t m_startDclkHz = 0;
    // What the last menu offered, by the order of its commands.
    std::vector<std::uint32_t> m_menuRates;
    std::vector<std::string> m_menuFamilies;

    std::mutex m_tasksMutex;
    std::deque<std::function<void()>> m_tasks;

    std::unique_ptr<qv::app::FormController> m_controller;
};

LRESULT CALLBACK FormProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace qv::win32
