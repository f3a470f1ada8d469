// The program's only window: file name, module drop-down, Program and Reset,
// and a one-line status. Runs go to the engine on a worker thread so the
// window keeps repainting and shows the bytes sent; everything else happens
// on the GUI thread.
#pragma once

#include <QComboBox>
#include <QPointer>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <string>

#include "device_list.h"
#include "driver_loader.h"
#include "runs.h"

class QFileDialog;
class QFrame;
class QLabel;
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
inline constexpr const char* VersionText = "2.1";

}  // namespace qv::ui

class TForm1 : public QWidget {
    Q_OBJECT
public:
    // The window lists and drives modules through `driver`; runs go out as
    // `runOptions` say (the exact run at 6 MHz unless the start options ask
    // for more).
    explicit TForm1(qv::Driver driver = qv::Driver(), qv::RunOptions runOptions = qv::RunOptions(),
                    QWidget* parent = nullptr);
    ~TForm1() override;

    // True from the start of a Program or Reset run until its result is shown.
    bool RunInProgress() const { return m_runThread != nullptr; }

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
    qv::DeviceNameList DeviceNames;

public slots:
    void FormCreate();
    void ComboBox1DropDown();
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void RefreshDeviceList();

signals:
    // A run's result has been shown and the controls are enabled again.
    void runFinished(bool result);

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    enum class RunKind { Program, Reset };

    void CreateControls();
    void SetStatusLine(const QString& text);
    void StartRun(RunKind kind, const std::string& device, const std::string& file);
    void OnRunThreadFinished();
    void SetRunControlsEnabled(bool enabled);
    void ShowProgress(std::uint64_t sent, std::uint64_t total);
    void ShowError(const QString& message);
    // A reporter that shows each message in an error box, from the GUI thread
    // at once or from a run's thread, which then waits until the box is closed.
    qv::ErrorReporter BoxReporter();
    void ApplyOuterSize();

    QThread* m_runThread = nullptr;
    // Where the keyboard focus was when the run started; disabling the
    // buttons moves it away.
    QPointer<QWidget> m_focusBeforeRun;
    RunKind m_runKind = RunKind::Program;
    std::atomic<bool> m_runResult{false};
    bool m_closeAfterRun = false;
    // Set when the window is being destroyed: boxes are no longer shown.
    std::atomic<bool> m_destroying{false};
    bool m_outerSizeApplied = false;
    qv::Driver m_driver;
    qv::RunOptions m_runOptions;
};
