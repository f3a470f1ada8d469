// The program's only window: file name, module drop-down, Program and Reset,
// a one-line status, and a context menu (right-click, the menu key or
// Shift+F10) that sets how Program runs and reads the FPGA's state. A thin
// view over the form controller (app/), which decides what each click means,
// runs the engine on a worker thread and says what to show; this class only
// draws it with Qt widgets.
#pragma once

#include <QComboBox>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "form_controller.h"
#include "window_options.h"

class QFileDialog;
class QFrame;
class QLabel;
class QMenu;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QThread;

namespace qv::ui {

// The module drop-down. It announces its list opening before the list is
// shown, so the list can be refreshed each time.
class DeviceComboBox : public QComboBox {
    Q_OBJECT
  public:
    explicit DeviceComboBox(QWidget* parent = nullptr);
    void showPopup() override;

  signals:
    void dropDown();
};

// The version shown in the caption after creation.
inline constexpr const char* VersionText = qv::app::VersionText;

}  // namespace qv::ui

class TForm1 : public QWidget, private qv::app::FormView {
    Q_OBJECT
  public:
    // The window lists and drives modules through `driver`; runs go out as
    // `runOptions` say (the streamed run at 6 MHz unless the start options
    // ask otherwise), until the context menu changes them.
    explicit TForm1(std::shared_ptr<qv::Driver> driver = nullptr,
                    qv::RunOptions runOptions = qv::app::WindowRunDefaults(),
                    QWidget* parent = nullptr);
    ~TForm1() override;

    // True from the start of a Program or Reset run until its result is shown.
    bool RunInProgress() const { return m_controller->RunInProgress(); }
    // What the form does; the handlers below call it.
    qv::app::FormController& Controller() { return *m_controller; }

    // The controls, as laid out at 96 dpi.
    QFrame* Panel1;
    QLabel* Label1;
    QLabel* Label2;
    QLabel* Label3;
    QLabel* Label4;
    QLineEdit* Edit1;
    QPushButton* Button1;
    QPushButton* Button2;
    QPushButton* Button3;
    qv::ui::DeviceComboBox* ComboBox1;
    QFileDialog* OpenDialog1;
    QProgressBar* ProgressBar1;

    // The buffer that the device list fills.
    const qv::app::DeviceNameList& DeviceNames() const { return m_controller->DeviceNames(); }

  public slots:
    void FormCreate();
    void ComboBox1DropDown();
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void RefreshDeviceList();
    // The context menu at `globalPos`: the run ("Streamed run", "Exact
    // run"), the DCLK rate and the FPGA, and "Check FPGA state"; its entries
    // are disabled during a run. Returns once the menu has closed and the
    // choice is made.
    void ShowSettingsMenu(const QPoint& globalPos);

  signals:
    // A run's result has been shown and the controls are enabled again.
    void runFinished(bool result);
    // The window has agreed to close (at once, or once the run has stopped
    // and closed the module).
    void closed();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    void CreateControls();
    void ApplyOuterSize();
    // The menu from the keyboard: below the control that has the focus.
    void ShowSettingsMenuAtFocus();
    // Asks for a part name and names it the FPGA.
    void AskForPart();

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
    void RunFinished(bool passed) override;
    void Post(std::function<void()> task) override;
    bool OnGuiThread() const override;

    // Where the keyboard focus was when the run started; disabling the
    // buttons moves it away.
    QPointer<QWidget> m_focusBeforeRun;
    bool m_outerSizeApplied = false;
    std::unique_ptr<qv::app::FormController> m_controller;
};
