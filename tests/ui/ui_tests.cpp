// The window on the offscreen platform: its layout, its handlers against the
// simulated module, runs with progress and error boxes, and the program's
// start options.
#include <QAbstractItemModel>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMimeData>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <QToolTip>

#include <sys/stat.h>
#include <QUrl>

#include <csignal>
#include <memory>

#include "dialogs.h"
#include "library_driver.h"
#include "main_window.h"
#include "sim.h"
#include "simulated_driver.h"
#include "start_options.h"
#include "ui_test_support.h"
#include "window_program.h"

using qv::ui::FileDialog;
using qv::ui::MessageBox;
using namespace qv::uitest;

namespace {

// Upper limit in real time for a run to end, for the watchdog of the signal tests and for a child
// program to start or finish. The waits that use it return as soon as their condition holds, so a
// generous value costs time just in a test that fails.
constexpr int kRunTimeoutMs = 30000;
// Serves both as the description of the simulated module and as the text typed into ComboBox1. The
// two have to agree letter for letter: reset() shows that the same text in upper case is answered
// with "Reset FAIL".
const QString kModuleA = QStringLiteral("Quorvane Sim A");
// Six spaces, compared exactly by controls(). Since nothing is left of it after trimming, that
// test leaves it out of its check that a label's text fits its box.
const QString kStatusAtStart = QStringLiteral("      ");

// Faults of the module (or of the start options) in tables of cases.
enum Fault { None, OpenFails, Silent, SilentHalfWay, ClockTooFast };

// The window with the modules attached beforehand, shown and exposed.
class WindowFixture : public QObject {
    Q_OBJECT
  protected:
    // Null until OpenWindow() builds it, so a test prepares its bench and runOptions first. The
    // fixture owns the window: one that has closed itself is hidden but can still be asked for its
    // texts until cleanup().
    std::unique_ptr<TForm1> form;
    // In place before any window exists, so a real box shown at any moment of the test finds it
    // polling. Tests set its onBox to act while a box is open.
    std::unique_ptr<BoxAnswerer> answerer;
    // A fresh folder for each test function and row, deleted with its contents when it is reset.
    // The bitstreams of a run lie in it, so it has to outlive the run.
    std::unique_ptr<QTemporaryDir> dir;
    qv::RunOptions runOptions;  // as the start options give them

    // Hands the window whatever AttachedDriver() holds at this moment, which may be null: several
    // layout tests run without a driver. It returns a bool instead of checking for itself, because
    // QVERIFY leaves the enclosing function with a plain return and so has to stand in the test
    // function. On a second call the new window is built before the old one is destroyed, unless
    // the test resets form first.
    bool OpenWindow() {
        form = std::make_unique<TForm1>(AttachedDriver(), runOptions);
        form->show();
        return QTest::qWaitForWindowExposed(form.get());
    }

    // Clicks Program or Reset and waits for the run's result.
    bool ClickAndWait(QPushButton* button) {
        // A refused click has set its status and ended before mouseClick returns, as with "Device
        // Name Not Valid"; the wait below then finds no run in progress and returns at once.
        QTest::mouseClick(button, Qt::LeftButton);
        // Waiting this way keeps the event loop turning, which the run's progress, the error boxes
        // and the BoxAnswerer timer depend on. False means that the run was still going after
        // kRunTimeoutMs.
        return QTest::qWaitFor([&] { return !form->RunInProgress(); }, kRunTimeoutMs);
    }

    // Reads the bench attached now, so it needs AttachBench() or AttachModules() before it:
    // AttachedBench() goes through the simulated driver, which is null until then. For a driver
    // loaded from a library there is no such bench to look into.
    qv::sim::Module& Module(std::size_t index = 0) { return AttachedBench().module(index); }

    // Reads the entries without opening the drop-down. That lets a test tell the list filled at
    // start from the one refreshed by showPopup().
    QStringList Items() const {
        QStringList items;
        for (int i = 0; i < form->ComboBox1->count(); ++i) items << form->ComboBox1->itemText(i);
        return items;
    }

  private slots:
    // Qt Test calls this before each test function and again before each row of its data. Settings
    // one row made, such as the 7 MHz clock of a failure row, are therefore gone for the next, and
    // recordedTexts() holds just the boxes of the current row.
    void init() {
        runOptions = qv::RunOptions();
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        answerer = std::make_unique<BoxAnswerer>();
        MessageBox::setRecording(true);
        MessageBox::clearRecordedTexts();
    }

    // Runs also when a check has ended the test early, possibly in the middle of a run. The window
    // goes first, because destroying it finishes a run under way, and that run still needs the
    // driver, the bitstream file and the answerer for its boxes. Preset answers left over are
    // dropped so that they cannot answer a box of the next test.
    void cleanup() {
        form.reset();
        answerer.reset();
        MessageBox::clearNextAnswers();
        MessageBox::setRecording(false);
        MessageBox::clearRecordedTexts();
        DetachAll();
        dir.reset();
    }
};

// ---------------------------------------------------------------------------

class LayoutTest : public WindowFixture {
    Q_OBJECT
  private slots:

    // Each row gives a control's object name, its place within its parent, the text it shows with
    // the '&' of its mnemonic, and its font height in pixels. The captions of the status line are
    // 16 pixels high, the other controls 11.
    void controls_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("fontPixels");
        QTest::newRow("Panel1") << "Panel1" << QRect(8, 8, 281, 193) << "" << 11;
        QTest::newRow("Label1") << "Label1" << QRect(16, 8, 97, 13) << "&File name for loading"
                                << 11;
        QTest::newRow("Edit1") << "Edit1" << QRect(16, 24, 121, 21) << "*.RBF" << 11;
        QTest::newRow("Button3") << "Button3" << QRect(152, 22, 75, 25) << "&Browse" << 11;
        QTest::newRow("Label2") << "Label2" << QRect(16, 56, 65, 13) << "&Device Name" << 11;
        QTest::newRow("ComboBox1") << "ComboBox1" << QRect(16, 72, 121, 21) << "" << 11;
        QTest::newRow("Button1") << "Button1" << QRect(16, 104, 75, 25) << "&Program" << 11;
        QTest::newRow("Button2") << "Button2" << QRect(104, 104, 75, 25) << "&Reset" << 11;
        QTest::newRow("Label3") << "Label3" << QRect(16, 144, 55, 20) << "Status :" << 16;
        QTest::newRow("Label4") << "Label4" << QRect(76, 144, 24, 20) << kStatusAtStart << 16;
    }

    // The controls are looked up by object name, so the names are part of what is checked.
    // Renaming one in the window makes its row fail at the lookup, before any geometry is
    // compared.
    void controls() {
        QFETCH(QString, name);
        QFETCH(QRect, geometry);
        QFETCH(QString, text);
        QFETCH(int, fontPixels);
        QVERIFY(OpenWindow());

        auto* w = form->findChild<QWidget*>(name);
        QVERIFY2(w, qPrintable(name));
        QCOMPARE(w->geometry(), geometry);
        // Geometry is relative to the parent, so the parent has to be right for the numbers to
        // mean anything. Button1 at (16, 104) inside Panel1, itself at (8, 8), stands at (24, 112)
        // in the window.
        QCOMPARE(w->parentWidget()->objectName(), name == "Panel1" ? "Form1" : "Panel1");

        QString shown;
        if (auto* label = qobject_cast<QLabel*>(w))
            shown = label->text();
        else if (auto* edit = qobject_cast<QLineEdit*>(w))
            shown = edit->text();
        else if (auto* button = qobject_cast<QPushButton*>(w))
            shown = button->text();
        else if (auto* combo = qobject_cast<QComboBox*>(w))
            shown = combo->currentText();
        // A control that matches none of the casts leaves `shown` null, and Qt treats a null
        // QString as equal to an empty one. That is how the Panel1 row passes with its empty text.
        QCOMPARE(shown, text);

        // family() gives the family that was asked for, not the one found, so this holds on a
        // system without MS Sans Serif. QFontInfo below gives the family really used.
        QCOMPARE(w->font().family(), QString("MS Sans Serif"));
        QCOMPARE(w->font().pixelSize(), fontPixels);
        // Where the family is missing, a font that exists stands in, and the
        // labels' texts (as shown: without the mnemonic's '&') still fit
        // their boxes.
        const QString actual = QFontInfo(w->font()).family();
        QVERIFY2(QFontDatabase::families().contains(actual), qPrintable(actual));
        if (qobject_cast<QLabel*>(w) && !text.trimmed().isEmpty())
            QVERIFY2(
                w->fontMetrics().horizontalAdvance(QString(text).remove('&')) <= geometry.width(),
                qPrintable(actual));
    }

    // Checks the window first without a driver and then over a simulated one, since the caption
    // depends on which driver the window was built with.
    void window() {
        QVERIFY(OpenWindow());
        QCOMPARE(form->objectName(), QString("Form1"));
        // No driver: nothing says the modules are simulated.
        QCOMPARE(form->windowTitle(), QString("Quorvane V2.1"));
        QCOMPARE(form->frameGeometry().size(), QSize(302, 234));
        QVERIFY(!form->windowIcon().isNull());
        QCOMPARE(form->Panel1->frameShadow(), QFrame::Raised);

        auto* dialog = form->findChild<QFileDialog*>("OpenDialog1");
        QVERIFY(dialog);
        QCOMPARE(dialog->fileMode(), QFileDialog::ExistingFile);
        QCOMPARE(dialog->acceptMode(), QFileDialog::AcceptOpen);
        QCOMPARE(dialog->nameFilters().size(), 1);

        // The progress bar is hidden at start and fits the panel below the
        // status line without covering a control.
        QVERIFY(form->ProgressBar1->isHidden());
        // contentsRect() leaves out the panel's frame, so a bar inside it does not cover the
        // raised edge. Both rectangles are in the panel's own coordinates and can be compared
        // directly.
        QVERIFY(form->Panel1->contentsRect().contains(form->ProgressBar1->geometry()));
        // Direct children only, because their geometry is in the panel's coordinates. A nested
        // widget, such as the text box inside ComboBox1, has a geometry relative to its own
        // parent, and comparing that with the bar would mean nothing.
        for (QWidget* w :
             form->Panel1->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (w == form->ProgressBar1)
                continue;
            QVERIFY2(!w->geometry().intersects(form->ProgressBar1->geometry()),
                     qPrintable(w->objectName()));
        }

        // Over simulated modules the caption says they are simulated.
        form.reset();
        // The driver is given to the window's constructor, so attaching one does not reach a
        // window built without it. The old window is therefore dropped above and a new one opened
        // below.
        AttachModules({SmallModule("One")});
        QVERIFY(OpenWindow());
        QCOMPARE(form->windowTitle(), QString("Quorvane V2.1 (simulated)"));
    }

    void controlsKeepTheirPlacesOnResize() {
        QVERIFY(OpenWindow());
        const QRect button = form->Button2->geometry();
        const QRect panel = form->Panel1->geometry();
        form->resize(600, 500);
        // Retried instead of compared once, because a resize of a shown window may take effect
        // only after events have been handled. The places of the controls are looked at once the
        // new size is in force.
        QTRY_COMPARE(form->size(), QSize(600, 500));
        QCOMPARE(form->Button2->geometry(), button);
        QCOMPARE(form->Panel1->geometry(), panel);
    }

    // The window has to be active first: without an active window QApplication has no focus
    // widget, and the key presses below would have no target.
    void focusStartsOnProgramAndFollowsTabOrder() {
        QVERIFY(OpenWindow());
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        QCOMPARE(QApplication::focusWidget(), form->Button1);

        // Five presses starting from Button1 come back to Button1, so the list checks the whole
        // circle and not just a stretch of it.
        const QList<QWidget*> order = {form->Edit1, form->Button2, form->Button3, form->ComboBox1,
                                       form->Button1};
        for (QWidget* expected : order) {
            // Sent to whichever widget has the focus now, as a keyboard would do; each press moves
            // the focus, so the target has to be asked for anew.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QWidget* focus = QApplication::focusWidget();
            // The drop-down's text box takes the focus on the drop-down's behalf.
            if (focus && focus->parentWidget() == form->ComboBox1)
                focus = form->ComboBox1;
            QCOMPARE(focus, expected);
        }
    }

    // Controls are disabled while a run is going, and Qt takes the focus from a widget that is
    // disabled. Button1 has the focus afterwards only if the window gives it back.
    void focusReturnsToProgramAfterARun() {
        AttachModules({SmallModule(kModuleA.toStdString(), 3000)});
        QVERIFY(OpenWindow());
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        form->ComboBox1->setEditText(kModuleA);
        form->Edit1->setText(WriteBitstream(*dir, "design.rbf", 3000));
        form->Button1->setFocus();
        QTest::keyClick(form->Button1, Qt::Key_Space);
        // keyClick delivers the press and the release before it returns, so the run has to be
        // under way here. Without this check a key press that did nothing would be noticed only by
        // the status text below.
        QVERIFY(form->RunInProgress());
        QVERIFY(QTest::qWaitFor([&] { return !form->RunInProgress(); }, kRunTimeoutMs));
        QCOMPARE(form->Label4->text(), QString("Programmed OK"));
        QCOMPARE(QApplication::focusWidget(), form->Button1);
    }

    // Label4 is 24 pixels wide at start, far too narrow for this text. Its position and height
    // have to stay as they were while its width grows. The file box still holds the untouched mask
    // here too, so this also shows that the device is reported before the file.
    void statusLineWidensWithItsText() {
        AttachModules({SmallModule(kModuleA.toStdString())});
        QVERIFY(OpenWindow());
        QTest::mouseClick(form->Button1, Qt::LeftButton);  // no device picked
        QCOMPARE(form->Label4->text(), QString("Device Name Not Valid"));
        QCOMPARE(form->Label4->pos(), QPoint(76, 144));
        QCOMPARE(form->Label4->height(), 20);
        QVERIFY(form->Label4->width() >=
                form->Label4->fontMetrics().horizontalAdvance(form->Label4->text()));
    }
};

// ---------------------------------------------------------------------------

class HandlersTest : public WindowFixture {
    Q_OBJECT
  private slots:
    // The `boxes` column counts the message boxes. The two refusals "Not Valid" are told in the
    // status line alone, while a "Programming FAIL" comes with one box giving the reason.
    void program_data() {
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("file");  // "@good": a bitstream of the FPGA's size
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("moduleOpened");
        QTest::addColumn<int>("boxes");
        QTest::newRow("no device") << ""
                                   << "@good"
                                   << "Device Name Not Valid" << false << 0;
        QTest::newRow("untouched mask") << kModuleA << "*.RBF"
                                        << "File Name Not Valid" << false << 0;
        // Only the exact mask is refused so; in lower case it names a file
        // that does not exist, which is said in a box before the module is
        // opened.
        QTest::newRow("mask in lower case") << kModuleA << "*.rbf"
                                            << "Programming FAIL" << false << 1;
        QTest::newRow("empty file name") << kModuleA << ""
                                         << "Programming FAIL" << false << 1;
        QTest::newRow("unknown module") << "Nobody"
                                        << "@good"
                                        << "Programming FAIL" << false << 1;
        QTest::newRow("run") << kModuleA << "@good"
                             << "Programmed OK" << true << 0;
    }

    void program() {
        QFETCH(QString, device);
        QFETCH(QString, file);
        QFETCH(QString, status);
        QFETCH(bool, moduleOpened);
        QFETCH(int, boxes);
        AttachModules({SmallModule(kModuleA.toStdString(), 3000)});
        QVERIFY(OpenWindow());
        Module().clear_trace();

        // The table cannot hold a real path: Qt Test builds it before init() has created this
        // row's folder. The marker is turned into a file here, of exactly the 3,000 bytes that the
        // module's FPGA takes.
        if (file == "@good")
            file = WriteBitstream(*dir, "design.rbf", 3000);
        form->Edit1->setText(file);
        form->ComboBox1->setEditText(device);
        QVERIFY(ClickAndWait(form->Button1));

        QCOMPARE(form->Label4->text(), status);
        // count() on the map of calls says whether the name occurs in it, 0 or 1, not how often
        // the function was called. It also leaves the map as it is, where looking the name up with
        // [] would add it.
        QCOMPARE(Module().counters().calls.count("FT_OpenEx") > 0, moduleOpened);
        QCOMPARE(MessageBox::recordedTexts().size(), boxes);
        QVERIFY(!Module().is_open());
        QVERIFY(Module().errors().empty());
    }

    // The rows differ in whether the FPGA holds a design and in how the module is named. In the
    // last two the FPGA is configured, so their failure can only come from the device text.
    void reset_data() {
        QTest::addColumn<QString>("device");
        QTest::addColumn<bool>("programFirst");
        QTest::addColumn<QString>("status");
        QTest::newRow("configured design") << kModuleA << true << "Reset OK";
        QTest::newRow("unconfigured FPGA") << kModuleA << false << "Reset FAIL";
        QTest::newRow("empty device text") << "" << true << "Reset FAIL";
        QTest::newRow("other letter case") << kModuleA.toUpper() << true << "Reset FAIL";
    }

    void reset() {
        QFETCH(QString, device);
        QFETCH(bool, programFirst);
        QFETCH(QString, status);
        AttachModules({SmallModule(kModuleA.toStdString(), 3000)});
        QVERIFY(OpenWindow());
        if (programFirst) {
            form->Edit1->setText(WriteBitstream(*dir, "design.rbf", 3000));
            form->ComboBox1->setEditText(kModuleA);
            QVERIFY(ClickAndWait(form->Button1));
            QCOMPARE(form->Label4->text(), QString("Programmed OK"));
        }
        // Taken after the optional programming run, so that whatever that run did to the count is
        // left out and the comparison below sees the effect of Button2 alone.
        const std::uint32_t resetsBefore = Module().fpga().design_resets();

        form->ComboBox1->setEditText(device);
        QVERIFY(ClickAndWait(form->Button2));
        QCOMPARE(form->Label4->text(), status);
        // Works in both directions: "Reset OK" has to come with a pulse that reached the design,
        // and "Reset FAIL" without one.
        QCOMPARE(Module().fpga().design_resets() > resetsBefore, status == "Reset OK");
        QVERIFY(!Module().is_open());
    }

    void listIsRefreshedOnEveryDropDown() {
        AttachModules({SmallModule("One")});
        QVERIFY(OpenWindow());
        QCOMPARE(Items(), QStringList({"One"}));
        QCOMPARE(form->ComboBox1->currentText(), QString());  // nothing picked at start

        form->ComboBox1->setEditText("typed");
        // The window is open on the simulated driver already, so AttachBench() installs these
        // modules in that same driver. The window is not told; it learns of them when showPopup()
        // makes it list the modules again.
        AttachModules({SmallModule("One"), SmallModule("Two"), SmallModule("Three")});
        form->ComboBox1->showPopup();
        QCOMPARE(Items(), QStringList({"One", "Two", "Three"}));
        QCOMPARE(form->ComboBox1->currentText(), QString());  // opening clears the text
        form->ComboBox1->hidePopup();

        // An empty bench: the refresh has to take the old entries away, not keep them because
        // nothing new was found.
        AttachModules({});
        form->ComboBox1->showPopup();
        QCOMPARE(Items(), QStringList());
        form->ComboBox1->hidePopup();
    }

    void listShowsTwentyOfTwentyFiveInDriverOrder() {
        std::vector<qv::sim::ModuleConfig> modules;
        QStringList expected;
        // The names run from "Module 25" down to "Module 01", and the first twenty, down to
        // "Module 06", are expected. A sorted list, or one that kept the last twenty, would fail.
        for (int i = 25; i >= 1; --i) {  // driver order is not alphabetical
            const QString name = QString("Module %1").arg(i, 2, 10, QChar('0'));
            modules.push_back(SmallModule(name.toStdString()));
            if (expected.size() < 20)
                expected << name;
        }
        AttachModules(modules);
        QVERIFY(OpenWindow());
        form->ComboBox1->showPopup();
        QCOMPARE(Items(), expected);
        form->ComboBox1->hidePopup();
    }

    // The description travels both ways here: it is shown in the list as Unicode, and the picked
    // entry has to become the same 8-bit text again for the module to be found. In the literal,
    // the escape \xE9 ends before the 't', which is not a hexadecimal digit.
    void eightBitDescriptionsRoundTrip() {
        // The driver's descriptions are 8-bit (Latin-1) texts.
        AttachModules({SmallModule("Carte \xE9tude", 3000)});
        QVERIFY(OpenWindow());
        QCOMPARE(Items(), QStringList({QString::fromUtf8("Carte \u00E9tude")}));

        form->ComboBox1->setCurrentIndex(0);
        form->Edit1->setText(WriteBitstream(*dir, "design.rbf", 3000));
        QVERIFY(ClickAndWait(form->Button1));
        QCOMPARE(form->Label4->text(), QString("Programmed OK"));
    }

    // Twins are listed with their serial numbers; an item opens its very
    // module, and the description typed (kept as typed, not completed to the
    // first twin's item) is refused with the command line's text.
    void twinsInTheList() {
        // The two differ in nothing but the serial number, so the right one can be opened only if
        // the picked entry leads to its serial.
        qv::sim::ModuleConfig first = SmallModule("Twin", 3000), second = SmallModule("Twin", 3000);
        first.serial = "QVTWIN01";
        second.serial = "QVTWIN02";
        AttachModules({first, second});
        QVERIFY(OpenWindow());
        QCOMPARE(Items(), QStringList({"Twin (serial QVTWIN01)", "Twin (serial QVTWIN02)"}));
        form->Edit1->setText(WriteBitstream(*dir, "design.rbf", 3000));

        // The second twin is picked on purpose: opening by description alone could end at the
        // first one. The checks below show the design in module 1, and module 0 neither opened nor
        // sent a single bit.
        form->ComboBox1->setCurrentIndex(1);
        QVERIFY(ClickAndWait(form->Button1));
        QCOMPARE(form->Label4->text(), QString("Programmed OK"));
        QVERIFY(Module(1).fpga().conf_done());
        QCOMPARE(Module(0).counters().calls.count("FT_OpenEx"), std::size_t(0));
        QCOMPARE(Module(0).fpga().bits_received(), std::uint64_t(0));

        form->ComboBox1->clearEditText();
        form->ComboBox1->lineEdit()->setFocus();
        // Typed key by key, because completion works on keyboard input; setting the text in one go
        // would not show whether "Twin" is completed to the first entry.
        QTest::keyClicks(form->ComboBox1->lineEdit(), "Twin");
        QCOMPARE(form->ComboBox1->currentText(), QString("Twin"));
        QVERIFY(ClickAndWait(form->Button1));
        QCOMPARE(form->Label4->text(), QString("Programming FAIL"));
        QCOMPARE(MessageBox::recordedTexts(),
                 QStringList({"2 attached modules are described \"Twin\"; choose one by its "
                              "serial number with -s SERIAL."}));
        // Module 1 was opened by the run before, so module 0 is the one whose record can show that
        // the ambiguous name opened nothing.
        QCOMPARE(Module(0).counters().calls.count("FT_OpenEx"), std::size_t(0));
    }

    // The file box's tooltip is the whole path, as the text changes.
    void fileBoxTooltipFollowsTheText() {
        QVERIFY(OpenWindow());
        QCOMPARE(form->Edit1->toolTip(), QString());
        const QString path = dir->filePath("a rather long folder name/and a longer file name.rbf");
        form->Edit1->setText(path);
        QCOMPARE(form->Edit1->toolTip(), path);
        // Edits through the keyboard, where the lines before used setText(), so both ways of
        // changing the text are seen to update the tooltip. One Backspace at the end leaves the
        // path without its last letter, which is path.chopped(1).
        QTest::keyClick(form->Edit1, Qt::Key_End);
        QTest::keyClick(form->Edit1, Qt::Key_Backspace);
        QCOMPARE(form->Edit1->toolTip(), path.chopped(1));
        // The untouched mask is no path, so the tooltip has to be empty again, as it was at start.
        form->Edit1->setText("*.RBF");
        QCOMPARE(form->Edit1->toolTip(), QString());
    }

    // Alt and a button's or label's letter: the button is pressed, the
    // label's control takes the focus.
    void mnemonics_data() {
        // `effect` is read in three ways by mnemonics(): "focus X" names the control that gets the
        // focus, "file chosen" means the preset file arrives in Edit1, and other texts are the
        // status expected in Label4.
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("effect");
        QTest::newRow("&File name for loading") << int(Qt::Key_F) << "focus Edit1";
        QTest::newRow("&Device Name") << int(Qt::Key_D) << "focus ComboBox1";
        QTest::newRow("&Browse") << int(Qt::Key_B) << "file chosen";
        QTest::newRow("&Program") << int(Qt::Key_P) << "Device Name Not Valid";
        QTest::newRow("&Reset") << int(Qt::Key_R) << "Reset FAIL";
    }

    void mnemonics() {
        QFETCH(int, key);
        QFETCH(QString, effect);
        AttachModules({SmallModule(kModuleA.toStdString(), 3000)});
        QVERIFY(OpenWindow());
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        // Has to be set before the key is pressed. The press leads to the Browse handler, which
        // would otherwise open a real file dialog and wait in it.
        if (effect == "file chosen")
            FileDialog::setNextFileName("/data/chosen.rbf");
        QTest::keyClick(form.get(), Qt::Key(key), Qt::AltModifier);
        // A button's mnemonic clicks it as a short animation does, later.
        auto focused = [] {
            QWidget* focus = QApplication::focusWidget();
            // The editable drop-down has a text box of its own that takes the focus, so the parent
            // is reported when it is ComboBox1. The names in the table can then stay those of the
            // form's controls.
            if (focus && focus->parentWidget() &&
                focus->parentWidget()->objectName() == "ComboBox1")
                focus = focus->parentWidget();
            return focus ? focus->objectName() : QString();
        };
        if (effect.startsWith("focus "))
            QTRY_COMPARE(focused(), effect.mid(6));
        else if (effect == "file chosen")
            QTRY_COMPARE(form->Edit1->text(), QDir::toNativeSeparators("/data/chosen.rbf"));
        else
            QTRY_COMPARE_WITH_TIMEOUT(form->Label4->text(), effect, kRunTimeoutMs);
        // The button rows may have started a run. It has to end here, or cleanup() would destroy
        // the window in the middle of it.
        QVERIFY(QTest::qWaitFor([&] { return !form->RunInProgress(); }, kRunTimeoutMs));
    }

    void browse_data() {
        QTest::addColumn<QString>("chosen");  // empty: cancel
        QTest::addColumn<QString>("edit1");
        QTest::newRow("cancel leaves the file name") << ""
                                                     << "keep/this.rbf";
        QTest::newRow("a chosen file replaces it")
            << "/data/design.rbf" << QDir::toNativeSeparators("/data/design.rbf");
    }

    // The file box starts with a text that is neither the mask nor the chosen file. Cancelling,
    // played by an empty file name, is then told apart both from a reset to the mask and from a
    // file being taken over.
    void browse() {
        QFETCH(QString, chosen);
        QFETCH(QString, edit1);
        QVERIFY(OpenWindow());
        form->Edit1->setText("keep/this.rbf");
        FileDialog::setNextFileName(chosen);
        QTest::mouseClick(form->Button3, Qt::LeftButton);
        QCOMPARE(form->Edit1->text(), edit1);
    }

    // The real dialog, shown: .rbf files in any letter case, nothing else,
    // from the folder of the file in the file box (which need not exist
    // itself).
    void browseDialogShowsRbfFilesInAnyCase() {
        for (const char* name : {"design.rbf", "DESIGN2.RBF", "Mixed.Rbf", "notes.txt"})
            QVERIFY(!WriteBitstream(*dir, name, 16).isEmpty());
        QTemporaryDir elsewhere;
        QVERIFY(OpenWindow());
        // A native dialog belongs to the platform and has no Qt widgets to look into. Qt's own one
        // has the "listView" that the timer reads.
        form->OpenDialog1->setOption(QFileDialog::DontUseNativeDialog);
        // Points the dialog at another folder first. If it then shows the test's folder, that can
        // only come from the path in Edit1, whose file other.rbf is never created.
        form->OpenDialog1->setDirectory(elsewhere.path());
        form->Edit1->setText(dir->filePath("other.rbf"));

        QString directory;
        QStringList shown;
        // In the order of a case-sensitive sort, where capitals come before small letters:
        // "DESIGN2.RBF", "Mixed.Rbf", "design.rbf". The list read from the dialog is sorted the
        // same way before the two are compared.
        const QStringList expected = {"DESIGN2.RBF", "Mixed.Rbf", "design.rbf"};
        QTimer poll;
        QDeadlineTimer deadline(10000);
        // Called every 10 ms while the dialog is open. The file list fills in the background, so
        // an incomplete list is simply read again at the next call. The dialog is rejected once
        // the list is right or 10 seconds have passed, so a wrong list fails the comparison
        // afterwards instead of hanging the test.
        connect(&poll, &QTimer::timeout, [&] {
            if (QApplication::activeModalWidget() != form->OpenDialog1)
                return;
            auto* view = form->OpenDialog1->findChild<QListView*>("listView");
            if (!view || !view->model())
                return;
            directory = form->OpenDialog1->directory().absolutePath();
            shown.clear();
            const QModelIndex root = view->rootIndex();
            for (int row = 0; row < view->model()->rowCount(root); ++row) {
                const QModelIndex index = view->model()->index(row, 0, root);
                // An entry that is greyed out cannot be chosen, so it does not count as shown.
                if (view->model()->flags(index) & Qt::ItemIsEnabled)
                    shown << index.data().toString();
            }
            shown.sort();
            if (shown == expected || deadline.hasExpired())
                form->OpenDialog1->reject();
        });
        poll.start(10);
        QTest::mouseClick(form->Button3, Qt::LeftButton);
        poll.stop();

        QCOMPARE(shown, expected);
        QCOMPARE(directory, QDir(dir->path()).absolutePath());

        // A native dialog matches the patterns letter for letter: they must
        // cover the usual spellings themselves.
        const QString filter = form->OpenDialog1->nameFilters().value(0);
        // Takes the patterns out of the brackets: from a filter such as "Files (*.a *.b)" the text
        // after '(' is kept, the closing bracket is cut off, and the split at spaces leaves "*.a"
        // and "*.b".
        const QStringList patterns =
            filter.mid(filter.indexOf('(') + 1).chopped(1).split(' ', Qt::SkipEmptyParts);
        for (const QString name : {"design.rbf", "DESIGN.RBF"}) {
            bool matched = false;
            for (const QString& pattern : patterns)
                matched = matched || QRegularExpression::fromWildcard(pattern, Qt::CaseSensitive)
                                         .match(name)
                                         .hasMatch();
            QVERIFY2(matched, qPrintable(name + " by " + filter));
        }
        // The dialog was rejected, so the file box has to keep the text it had.
        QCOMPARE(form->Edit1->text(), dir->filePath("other.rbf"));
    }

    void drop_data() {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("bitstream") << QStringList({"/data/design.rbf"}) << true;
        QTest::newRow("bitstream in other case") << QStringList({"/data/Design.RBF"}) << true;
        QTest::newRow("other kind of file") << QStringList({"/data/notes.txt"}) << false;
        QTest::newRow("two files") << QStringList({"/data/a.rbf", "/data/b.rbf"}) << false;
    }

    // Builds the events by hand and sends them straight to the window. The files need not exist:
    // the decision rests on their number and their ending, whatever its letter case.
    void drop() {
        QFETCH(QStringList, files);
        QFETCH(bool, accepted);
        QVERIFY(OpenWindow());
        QMimeData mime;
        QList<QUrl> urls;
        for (const QString& f : files) urls << QUrl::fromLocalFile(f);
        mime.setUrls(urls);

        const QPointF where = form->rect().center();
        QDragEnterEvent enter(where.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton,
                              Qt::NoModifier);
        QApplication::sendEvent(form.get(), &enter);
        QCOMPARE(enter.isAccepted(), accepted);
        // The drop is sent even where the entering was refused, which a real drag would not do.
        // The drop handler therefore has to refuse such files itself, and the file box has to keep
        // "*.RBF".
        QDropEvent drop(where, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(form.get(), &drop);
        QCOMPARE(form->Edit1->text(),
                 accepted ? QDir::toNativeSeparators(files.first()) : QString("*.RBF"));
    }
};

// ---------------------------------------------------------------------------

class RunTest : public WindowFixture {
    Q_OBJECT
  private:
    // Needs an open window. setEditText() takes a text that is not in the list too, which the rows
    // with an unknown module rely on.
    void PrepareProgram(const QString& device, const QString& file) {
        form->ComboBox1->setEditText(device);
        form->Edit1->setText(file);
    }

    // The largest part's file (EP4CE115) for a module in real pace, where a
    // block costs what it costs on a module (two pin reads of about a
    // millisecond each): a whole run would take many seconds, so the run is
    // sure to be under way when it is stopped.
    static constexpr std::uint64_t kLongRunBytes = 3571462;
    // Gets everything ready but does not click Program; the tests do that, some of them from
    // inside the program's event loop. With blocks of 512 bytes the file makes 6,976 blocks, and
    // two reads of about a millisecond for each come to some 14 seconds for an exact run.
    void StartLongRun() {
        qv::sim::BenchConfig bench;
        bench.pace = qv::sim::Pace::Real;
        bench.modules = {SmallModule(kModuleA.toStdString(), kLongRunBytes)};
        AttachBench(bench);
        QVERIFY(OpenWindow());
        PrepareProgram(kModuleA, WriteBitstream(*dir, "design.rbf", kLongRunBytes));
    }
    // Clicks Program from inside the window program's event loop and serves
    // the window as the program does, until it closes; a watchdog leaves the
    // loop with 99 should the window never close. The program's exit code.
    int ProgramInTheProgramsEventLoop() {
        QTimer watchdog;
        watchdog.setSingleShot(true);
        // 99 can be mistaken neither for a normal end with 0 nor for the 128 + n of a signal, so a
        // test that hung shows as such in its comparison.
        connect(&watchdog, &QTimer::timeout, this, [] { QCoreApplication::exit(99); });
        watchdog.start(kRunTimeoutMs);
        // A timer of zero length fires once the loop started below is running. Clicking here
        // directly would start the run before ExecWindow() has taken over, which is not how a
        // person's click arrives.
        QTimer::singleShot(0, form.get(),
                           [this] { QTest::mouseClick(form->Button1, Qt::LeftButton); });
        return qv::ui::ExecWindow(*form, QString());
    }

    // After a stopped run: the module closed, the FPGA not configured, only
    // part of the file sent.
    void CheckStopped() {
        QVERIFY(!form->RunInProgress());
        QVERIFY(!Module().is_open());
        QVERIFY(!Module().fpga().conf_done());
        // The file holds kLongRunBytes * 8 bits. Fewer at the FPGA means that the run was cut
        // short and did not just end in time.
        QVERIFY(Module().fpga().bits_received() < kLongRunBytes * 8);
    }

  private slots:
    void programShowsProgressUpToTheFileSize() {
        // 5,000 is no multiple of 512: nine blocks make 4,608 bytes and the tenth carries the last
        // 392. The bar has to end at 5,000, so progress counted in whole blocks, which would give
        // 5,120, fails the test.
        constexpr int kBytes = 5000;  // ten blocks
        AttachModules({SmallModule(kModuleA.toStdString(), kBytes)});
        QVERIFY(OpenWindow());
        const QString file = WriteBitstream(*dir, "design.rbf", kBytes);
        PrepareProgram(kModuleA, file);

        QList<int> values;
        bool allDuringRun = true;
        // Notes each value together with whether the run was still going at that moment. The
        // signal comes only when the value really changes, so the list holds the steps the bar
        // went through.
        connect(form->ProgressBar1, &QProgressBar::valueChanged, this, [&](int v) {
            values << v;
            allDuringRun = allDuringRun && form->RunInProgress();
        });
        QVERIFY(ClickAndWait(form->Button1));

        QCOMPARE(form->Label4->text(), QString("Programmed OK"));
        QVERIFY(form->ProgressBar1->isVisible());
        QCOMPARE(form->ProgressBar1->maximum(), kBytes);
        QCOMPARE(form->ProgressBar1->value(), kBytes);
        // At least two values, since a bar that jumped once to its end would also be sorted and
        // full.
        QVERIFY(values.size() >= 2);
        QVERIFY(std::is_sorted(values.begin(), values.end()));
        QVERIFY(allDuringRun);  // shown while the run went on, not only at its end
        QCOMPARE(Module().fpga().bits_received(), std::uint64_t(kBytes) * 8);
        QVERIFY(Module().fpga().conf_done());
        QVERIFY(!Module().is_open());
        QVERIFY(MessageBox::recordedTexts().isEmpty());
        for (QWidget* w :
             {static_cast<QWidget*>(form->Button1), static_cast<QWidget*>(form->Button2),
              static_cast<QWidget*>(form->Button3), static_cast<QWidget*>(form->ComboBox1)})
            QVERIFY(w->isEnabled());
    }

    // A module whose queue queries fail after the open: the error box is
    // shown while the run waits, with the window's controls disabled, and the
    // run goes on once it is answered.
    void faultyModuleShowsTheErrorBoxWhileTheRunWaits() {
        qv::sim::ModuleConfig module = SmallModule(kModuleA.toStdString(), 3000);
        module.faults.queue_status_fails_from_call = 2;
        AttachModules({module});
        QVERIFY(OpenWindow());
        PrepareProgram(kModuleA, WriteBitstream(*dir, "design.rbf", 3000));

        // Filled in while the box is open and checked after the run. A QVERIFY inside the callback
        // would leave just the callback, and the test would go on. items starts at -1 to mark that
        // no box has been seen yet.
        struct Seen {
            bool running = false, buttonsDisabled = false, moduleOpen = false;
            QString status;
            int items = -1;
        } seen;
        answerer->onBox = [&](const QString&) {
            if (seen.items >= 0)
                return;  // the first box only
            seen.running = form->RunInProgress();
            seen.buttonsDisabled = !form->Button1->isEnabled() && !form->Button2->isEnabled() &&
                                   !form->Button3->isEnabled() && !form->ComboBox1->isEnabled();
            seen.moduleOpen = Module().is_open();
            seen.status = form->Label4->text();
            // Neither a second run nor a list refresh starts meanwhile.
            form->Button1Click();
            // The handlers are called directly, past the disabled buttons, so they have to notice
            // the run in progress themselves. The single FT_OpenEx counted below shows that no
            // second run started.
            form->Button2Click();
            form->RefreshDeviceList();
            seen.items = form->ComboBox1->count();
        };
        // The number of opens before the click, kept as a value of its own, because the entry it
        // comes from goes on counting during the run.
        const auto opensBefore = Module().counters().calls["FT_OpenEx"];
        QVERIFY(ClickAndWait(form->Button1));

        QVERIFY(!answerer->answered.isEmpty());
        QVERIFY2(answerer->answered.first().startsWith("FT_GetQueueStatus"),
                 qPrintable(answerer->answered.first()));
        QVERIFY(seen.running);
        QVERIFY(seen.buttonsDisabled);
        QVERIFY(seen.moduleOpen);
        QCOMPARE(seen.status, QString("Programming..."));
        // The one attached module is still listed: the refresh asked for during the run has not
        // emptied the list.
        QCOMPARE(seen.items, 1);
        QCOMPARE(form->Label4->text(), QString("Programming FAIL"));
        QCOMPARE(Module().counters().calls["FT_OpenEx"], opensBefore + 1);
        QVERIFY(!Module().is_open());
        QVERIFY(form->Button1->isEnabled());
    }

    // Closing during a run stops it at the next block: "Stopping..." at
    // once, then the module is closed and the window closes. The time from
    // the close to the window gone is logged.
    void closingDuringARunStopsItAtTheNextBlock_data() {
        QTest::addColumn<int>("policy");
        QTest::newRow("exact") << int(qv::StreamPolicy::Exact);
        QTest::newRow("streamed") << int(qv::StreamPolicy::Streamed);
    }

    // Waits for some progress before closing, so the stop meets a run that is really sending data
    // and not one that is still opening the module.
    void closingDuringARunStopsItAtTheNextBlock() {
        QFETCH(int, policy);
        runOptions.policy = qv::StreamPolicy(policy);
        StartLongRun();
        QTest::mouseClick(form->Button1, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(form->ProgressBar1->value() > 0, kRunTimeoutMs);
        const int answeredAtClose = form->ProgressBar1->value();
        QElapsedTimer sinceClose;
        qint64 closeMs = -1;
        // Connected before close() is called, so the time is taken in the signal itself and not
        // when the polling below happens to look. closeMs stays -1 if the signal never comes,
        // which a check further down catches.
        connect(form.get(), &TForm1::closed, this, [&] { closeMs = sinceClose.elapsed(); });
        sinceClose.start();
        // close() returns false because the window refuses the event while the run is going. It
        // stays visible with "Stopping..." and closes by itself once the run has let go of the
        // module.
        QVERIFY(!form->close());
        QCOMPARE(form->Label4->text(), QString("Stopping..."));
        QVERIFY(form->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!form->isVisible(), kRunTimeoutMs);
        QVERIFY(closeMs >= 0);
        qInfo(
            "the window closed %lld ms after it was asked to; %d bytes were answered for then, "
            "%llu reached the FPGA",
            closeMs, answeredAtClose,
            static_cast<unsigned long long>(Module().fpga().bits_received() / 8));
        // Much tighter than the 30 seconds of kRunTimeoutMs, so a window that does close, but only
        // after waiting a long time for the run, still fails.
        QVERIFY2(closeMs < 5000, qPrintable(QString::number(closeMs)));
        CheckStopped();
        QVERIFY(MessageBox::recordedTexts().isEmpty());
    }

    // A signal takes the way of a close during a run: the run stops, the
    // module is closed, and the window program's event loop ends with
    // 128 + n. The signal is raised in this process once the run is under
    // way.
    void signalDuringARun_data() {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }

    void signalDuringARun() {
        QFETCH(int, signalNumber);
        StartLongRun();
        bool raised = false;
        QTimer poll;
        // The signal is raised once, and not before the bar has moved. The click that starts the
        // run is made from the loop in ExecWindow(), so by then the window is being served as the
        // program serves it. Raised without a handler in place, the signal would end the whole
        // test process.
        connect(&poll, &QTimer::timeout, this, [&] {
            if (raised || !form->RunInProgress() || form->ProgressBar1->value() == 0)
                return;
            raised = true;
            ::raise(signalNumber);
        });
        poll.start(5);
        // SIGTERM is 15 and SIGHUP is 1, so the rows expect 143 and 129, the exit codes a shell
        // reports for a program ended by those signals.
        QCOMPARE(ProgramInTheProgramsEventLoop(), 128 + signalNumber);
        QVERIFY(raised);
        QVERIFY(!form->isVisible());
        CheckStopped();
    }

    // A signal while a driver failure's box waits for an answer that never
    // comes: the program ends all the same, without the answer.
    void signalWhileABoxWaitsForAnAnswer() {
        // The same faulty module as in the test of the error box above. It is used here because
        // its run stops in a box, with the module open, at a point the test can catch.
        qv::sim::ModuleConfig module = SmallModule(kModuleA.toStdString(), 3000);
        module.faults.queue_status_fails_from_call = 2;
        AttachModules({module});
        QVERIFY(OpenWindow());
        PrepareProgram(kModuleA, WriteBitstream(*dir, "design.rbf", 3000));
        // The answerer still reports the box through onBox but leaves it open. The run therefore
        // stays stuck in it until the signal gets the program out.
        answerer->answerBoxes = false;
        bool raised = false;
        answerer->onBox = [&](const QString&) {
            if (raised)
                return;
            raised = true;
            ::raise(SIGTERM);
        };
        QCOMPARE(ProgramInTheProgramsEventLoop(), 128 + SIGTERM);
        QVERIFY(raised);
        // BoxAnswerer notes a text in `answered` also when it does not press OK, and marks the box
        // so that later polls pass over it. One entry means that one box was shown and no further
        // one followed while the program was ending.
        QCOMPARE(answerer->answered.size(), 1);
        QVERIFY(!form->isVisible());
        QVERIFY(!form->RunInProgress());
        QVERIFY(!Module().is_open());
    }

    // What the person is told when Program cannot succeed: one box with the
    // reason, and no call on a module that never opened. A file that cannot
    // be sent and a module that is not attached are refused before any
    // module is opened.
    void failureBoxes_data() {
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("file");  // "@good", "@empty", "@folder", "@missing" or a path
        QTest::addColumn<int>("fault");     // Fault
        QTest::addColumn<QString>("box");   // what the one box says, in part
        QTest::addColumn<bool>("opened");   // whether the module's open was tried
        const QString m = kModuleA;
        QTest::newRow("empty file") << m << "@empty" << int(None) << "it is empty" << false;
        QTest::newRow("folder") << m << "@folder" << int(None) << "it is a folder" << false;
        QTest::newRow("missing file") << m << "@missing" << int(None) << "No such file" << false;
        // Files under /proc report a size of 0 although reading them gives text. The row expects
        // the reason "not a regular file of known size", and not the "it is empty" of the first
        // row.
        QTest::newRow("file under /proc")
            << m << "/proc/version" << int(None) << "not a regular file of known size" << false;
        QTest::newRow("file under /sys") << m << "/sys/kernel/uevent_seqnum" << int(None)
                                         << "not a regular file of known size" << false;
        QTest::newRow("module not attached")
            << "Nobody"
            << "@good" << int(None) << "No attached module is described \"Nobody\"." << false;
        QTest::newRow("module that cannot be opened")
            << m << "@good" << int(OpenFails) << "Open_USB_Device_By_Device_Description - " << true;
        QTest::newRow("silent engine")
            << m << "@good" << int(Silent) << "The module's engine did not answer." << true;
        // The N stands for a number that differs from run to run. failureBoxes() puts a pattern in
        // its place before comparing, so the rest of this text must not hold another capital N.
        QTest::newRow("engine silent half way")
            << m << "@good" << int(SilentHalfWay)
            << "The module's engine stopped answering after N bytes of the file; the FPGA is not "
               "configured."
            << true;
        QTest::newRow("clock the chip cannot make")
            << m << "@good" << int(ClockTooFast)
            << "The module's chip is a full-speed one: its DCLK goes up to 6 MHz; --clock 7 asks "
               "for more."
            << true;
    }

    // The markers of the table become real paths here, since the test's folder does not exist yet
    // when the table is built. Each row then has to end with one box, a closed module and an FPGA
    // that got less than the whole file.
    void failureBoxes() {
        QFETCH(QString, device);
        QFETCH(QString, file);
        QFETCH(int, fault);
        QFETCH(QString, box);
        QFETCH(bool, opened);
        // A path that begins with '/' names a file of the system itself, which need not be there
        // everywhere; the row is skipped then. The markers begin with '@' and pass this check.
        if (file.startsWith('/') && !QFileInfo::exists(file))
            QSKIP("not on this system");
        constexpr std::uint64_t kBytes = 6000;
        qv::sim::ModuleConfig module = SmallModule(kModuleA.toStdString(), kBytes);
        if (fault == OpenFails)
            module.faults.open_fails = true;
        if (fault == Silent)
            module.faults.no_answer = true;
        // Less than the 6,000 bytes of the file, so the engine falls silent in the middle of the
        // data and not before it.
        if (fault == SilentHalfWay)
            module.faults.silent_after_bytes = 3500;
        // Has to be set before OpenWindow(), which passes the options to the window. 7 MHz is just
        // above the 6 MHz that the box names as the chip's limit.
        if (fault == ClockTooFast)
            runOptions.dclkHz = 7000000;
        AttachModules({module});
        QVERIFY(OpenWindow());
        if (file == "@good")
            file = WriteBitstream(*dir, "design.rbf", kBytes);
        if (file == "@empty")
            file = WriteBitstream(*dir, "empty.rbf", 0);
        if (file == "@folder")
            file = dir->path();
        if (file == "@missing")
            file = dir->filePath("missing.rbf");
        PrepareProgram(device, file);
        QVERIFY(ClickAndWait(form->Button1));

        QCOMPARE(form->Label4->text(), QString("Programming FAIL"));
        const QStringList boxes = MessageBox::recordedTexts();
        QVERIFY2(boxes.size() == 1, qPrintable(boxes.join(" | ")));
        if (fault == SilentHalfWay) {
            // How many bytes were sent before the silence was noticed depends on how far the
            // writes ran ahead of the answers: any whole count short of the file will do.
            const QRegularExpression re(QRegularExpression::escape(box).replace(
                QStringLiteral("N"), QStringLiteral("([0-9]{1,3}(?:,[0-9]{3})*)")));
            const QRegularExpressionMatch match = re.match(boxes.first());
            QVERIFY2(match.hasMatch(), qPrintable(boxes.first()));
            // The box writes numbers with commas, so "3,072" becomes 3072 here. Zero and the full
            // 6,000 are both refused: the text speaks of an engine that stopped on the way.
            const int sent = match.captured(1).remove(',').toInt();
            QVERIFY2(sent > 0 && sent < static_cast<int>(kBytes), qPrintable(boxes.first()));
        } else {
            QVERIFY2(boxes.first().contains(box), qPrintable(boxes.first()));
        }
        QCOMPARE(Module().counters().calls.count("FT_OpenEx") > 0, opened);
        QVERIFY(!Module().is_open());
        QVERIFY(Module().fpga().bits_received() < kBytes * 8);
        QVERIFY(Module().errors().empty());
    }

    // Closes the window from inside the callback, while the box is open and the run waits for its
    // answer. Both flags start with the value that fails the test, so it does not pass if no box
    // appears.
    void closingDuringARunWaitsForTheModuleToClose() {
        qv::sim::ModuleConfig module = SmallModule(kModuleA.toStdString(), 3000);
        module.faults.queue_status_fails_from_call = 2;
        AttachModules({module});
        QVERIFY(OpenWindow());
        PrepareProgram(kModuleA, WriteBitstream(*dir, "design.rbf", 3000));

        bool closedAtOnce = true;
        bool visibleAfterClose = false;
        answerer->onBox = [&](const QString&) {
            closedAtOnce = form->close();
            visibleAfterClose = form->isVisible();
        };
        QVERIFY(ClickAndWait(form->Button1));
        QVERIFY(!closedAtOnce);
        QVERIFY(visibleAfterClose);
        QTRY_VERIFY(!form->isVisible());
        QVERIFY(!Module().is_open());
        // The window is hidden but still alive, because the fixture owns it. Its last status shows
        // that the run ended in the usual way before the window went.
        QCOMPARE(form->Label4->text(), QString("Programming FAIL"));
    }

    void destroyingDuringARunFinishesTheRun() {
        qv::sim::ModuleConfig module = SmallModule(kModuleA.toStdString(), 3000);
        module.faults.queue_status_fails_from_call = 2;
        AttachModules({module});
        QVERIFY(OpenWindow());
        PrepareProgram(kModuleA, WriteBitstream(*dir, "design.rbf", 3000));
        // Clicked without waiting for the result, unlike ClickAndWait(): the window is destroyed
        // straight after the run has begun. Nothing in the test handles events in between, so what
        // the run still needs has to be dealt with while the window is being destroyed.
        QTest::mouseClick(form->Button1, Qt::LeftButton);
        QVERIFY(form->RunInProgress());
        form.reset();  // must neither hang nor crash
        QVERIFY(!Module().is_open());
    }

    // After a run that failed, one box says why, after the boxes of the
    // driver's own failures, and never the same text twice in a row. The
    // benches of the simulated module and faults of a small module.
    void failureReasons_data() {
        QTest::addColumn<QString>("bench");   // a bench of benches/, or empty: a small module
        QTest::addColumn<int>("fault");       // of the small module: 0 none
        QTest::addColumn<bool>("reset");      // Reset, else Program
        QTest::addColumn<QString>("reason");  // the last box, as a regular expression
        QTest::addColumn<bool>("alone");      // the only box (no driver failure before it)
        // Matches a count with commas between its thousands, such as "512" or "3,072". A bare
        // "3072" before " of" does not match, so the rows also check how the number is written.
        const QString bytes = QStringLiteral("[0-9]{1,3}(,[0-9]{3})*");
        QTest::newRow("nSTATUS falls") << "nstatus-fault.json" << 0 << false
                                       << "^The FPGA pulled nSTATUS low after " + bytes +
                                              " of 368,011 bytes: it found an error in the data"
                                       << true;
        QTest::newRow("CONF_DONE stays low")
            << "" << int(qv::sim::Stuck::Low) << false
            << "^All 3,000 bytes were sent and CONF_DONE stayed low: is this the file for this "
               "FPGA\\?"
            << true;
        QTest::newRow("CONF_DONE stays high")
            << "" << int(qv::sim::Stuck::High) << false
            << "^CONF_DONE stayed high after the nCONFIG pulse: the FPGA did not start "
               "configuration"
            << true;
        QTest::newRow("reset with no design")
            << "" << 0 << true
            << "^The FPGA is not configured \\(CONF_DONE is low\\): there is no design to reset"
            << true;
        // The one row where `alone` is false: the driver's own failures may show their boxes
        // first, and the reason has to be the last one.
        QTest::newRow("unplugged during the run")
            << "unplugged-mid-run.json" << 0 << false
            << "^The module was disconnected after " + bytes +
                   " of 368,011 bytes; the FPGA is not configured\\.$"
            << false;
        QTest::newRow("engine silent")
            << "no-answer.json" << 0 << false << "^The module's engine did not answer\\.$" << true;
        QTest::newRow("lost step") << "lost-bytes.json" << 0 << false
                                   << "^The module's engine answered out of step" << true;
    }

    // A row names a bench file or a fault of the small module. kModuleA is typed in both cases, so
    // a bench used here has to describe its module by that very text.
    void failureReasons() {
        QFETCH(QString, bench);
        QFETCH(int, fault);
        QFETCH(bool, reset);
        QFETCH(QString, reason);
        QFETCH(bool, alone);
        std::uint64_t bytes = 3000;
        if (bench.isEmpty()) {
            qv::sim::ModuleConfig module = SmallModule(kModuleA.toStdString(), bytes);
            module.faults.conf_done_stuck = qv::sim::Stuck(fault);
            AttachModules({module});
        } else {
            const qv::Expected<qv::sim::BenchConfig> loaded =
                qv::sim::LoadBenchFile(QV_BENCHES_DIR "/" + bench.toStdString());
            QVERIFY2(loaded, loaded ? "" : loaded.failure().text.c_str());
            AttachBench(*loaded);
            // The file has to be as long as the FPGA of the bench expects, or another reason than
            // the one under test could be reported. The boxes of the table quote this length,
            // 368,011 bytes.
            bytes = qv::sim::CatalogueBytes(loaded->modules.front().fpga);
        }
        QVERIFY(OpenWindow());
        PrepareProgram(kModuleA, WriteBitstream(*dir, "design.rbf", bytes));
        QVERIFY(ClickAndWait(reset ? form->Button2 : form->Button1));

        QCOMPARE(form->Label4->text(), QString(reset ? "Reset FAIL" : "Programming FAIL"));
        const QStringList boxes = MessageBox::recordedTexts();
        QVERIFY(!boxes.isEmpty());
        QVERIFY2(QRegularExpression(reason).match(boxes.last()).hasMatch(),
                 qPrintable(boxes.join(" | ")));
        if (alone)
            QVERIFY2(boxes.size() == 1, qPrintable(boxes.join(" | ")));
        // Compares neighbours only: a text may come back later, but not directly after itself.
        for (int i = 1; i < boxes.size(); ++i)
            QVERIFY2(boxes[i] != boxes[i - 1], qPrintable(boxes.join(" | ")));
        QVERIFY(!Module().is_open());
    }

    // The engine reports the file it cannot open through the same box, with
    // a preset answer here.
    void missingFileShowsItsErrorBox() {
        AttachModules({SmallModule(kModuleA.toStdString(), 3000)});
        QVERIFY(OpenWindow());
        const QString missing = dir->filePath("missing.rbf");
        PrepareProgram(kModuleA, missing);
        // The preset answers the box without it being shown. The text is recorded all the same,
        // which is why it can be checked while the answerer has seen nothing.
        MessageBox::setNextAnswer(QMessageBox::Ok);
        QVERIFY(ClickAndWait(form->Button1));

        QCOMPARE(form->Label4->text(), QString("Programming FAIL"));
        const QStringList boxes = MessageBox::recordedTexts();
        QCOMPARE(boxes.size(), 1);
        QVERIFY2(boxes.first().contains(missing), qPrintable(boxes.first()));
        QVERIFY(answerer->answered.isEmpty());  // answered by the preset, never shown
        QVERIFY(!Module().is_open());
    }

    // A FIFO as the file: refused with its box at once, so the window can
    // still be closed (nothing waits for a writer that never comes).
    void fifoAsTheFileIsRefusedAndTheWindowCloses() {
        AttachModules({SmallModule(kModuleA.toStdString(), 3000)});
        QVERIFY(OpenWindow());
        const QString fifo = dir->filePath("design.rbf");
        // The name ends in .rbf like a proper bitstream, so the refusal has to come from the kind
        // of the file. Opening a FIFO for reading normally blocks until something opens it for
        // writing.
        QCOMPARE(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        PrepareProgram(kModuleA, fifo);
        MessageBox::setNextAnswer(QMessageBox::Ok);
        QVERIFY(ClickAndWait(form->Button1));
        QCOMPARE(form->Label4->text(), QString("Programming FAIL"));
        const QStringList boxes = MessageBox::recordedTexts();
        QCOMPARE(boxes.size(), 1);
        QVERIFY2(boxes.first().contains("a FIFO"), qPrintable(boxes.first()));
        QVERIFY(form->close());
        QVERIFY(!form->isVisible());
        QVERIFY(!Module().is_open());
    }

    // The status line's tooltip: the warning for a file that does not look
    // like a raw bitstream (sent all the same), and after a run the note on
    // CONF_DONE rising long before the end of the file. The status text
    // itself stays as it always was.
    void statusTooltipWarnsAndNotes() {
        AttachModules({SmallModule(kModuleA.toStdString(), 3000)});
        QVERIFY(OpenWindow());
        const QString text = dir->filePath("design.hex");
        {
            // The block closes the file, and so writes out what is buffered, before the run reads
            // it.
            QFile f(text);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // Each line has more than 40 characters, so the file exceeds 4,000 bytes. That is
            // enough for the 3,000-byte FPGA to take as its configuration, and the status can be
            // "Programmed OK" in spite of the warning.
            for (int i = 0; i < 100; ++i) f.write(":10000000FFFFFFFF6A0000000000000000000000A5\n");
        }
        PrepareProgram(kModuleA, text);
        QVERIFY(ClickAndWait(form->Button1));
        QCOMPARE(form->Label4->text(), QString("Programmed OK"));
        QVERIFY2(form->Label4->toolTip().contains("does not look like a raw bitstream (it looks "
                                                  "like text): it is sent as it is"),
                 qPrintable(form->Label4->toolTip()));

        // 10,000 bytes for an FPGA that takes 3,000.
        PrepareProgram(kModuleA, WriteBitstream(*dir, "bigger.rbf", 10000));
        QVERIFY(ClickAndWait(form->Button1));
        QCOMPARE(form->Label4->text(), QString("Programmed OK"));
        // CONF_DONE is looked at between blocks of 512 bytes. The FPGA has its 3,000 bytes within
        // the sixth block, so the note gives the end of that block, 6 * 512 = 3,072.
        QVERIFY2(form->Label4->toolTip().contains("CONF_DONE rose after 3,072 of 10,000 bytes: is "
                                                  "this the file for this FPGA?"),
                 qPrintable(form->Label4->toolTip()));
    }

    // Each run has to leave the module closed and the buttons enabled for the next one. The last
    // one programs an FPGA that is already configured.
    void twoRunsInARow() {
        AttachModules({SmallModule(kModuleA.toStdString(), 3000)});
        QVERIFY(OpenWindow());
        PrepareProgram(kModuleA, WriteBitstream(*dir, "design.rbf", 3000));
        QVERIFY(ClickAndWait(form->Button1));
        QCOMPARE(form->Label4->text(), QString("Programmed OK"));
        QVERIFY(ClickAndWait(form->Button2));
        QCOMPARE(form->Label4->text(), QString("Reset OK"));
        QVERIFY(ClickAndWait(form->Button1));
        QCOMPARE(form->Label4->text(), QString("Programmed OK"));
    }
};

// ---------------------------------------------------------------------------

class SettingsTest : public WindowFixture {
    Q_OBJECT
  private:
    // What the context menu showed: per menu ("" for the top one, "DCLK",
    // "FPGA") its entries, the checked ones, and whether all were enabled.
    struct MenuSeen {
        bool shown = false;
        QMap<QString, QStringList> entries, checked;
        bool allEnabled = true;
    };

    // Opens the context menu with `open` and, once it is shown, notes what
    // it holds, triggers the entry at `path` ("FPGA", "Part..."; empty:
    // none) and closes it. A menu that never shows is given up after 10 s.
    MenuSeen Choose(const std::function<void()>& open, const QStringList& path) {
        // Opening a context menu can block in the menu's own event loop until it closes. The timer
        // started before `open` is called works inside that loop: it finds the menu, reads it,
        // triggers the entry and closes it, and only then does `open` return.
        MenuSeen seen;
        QTimer poll;
        QDeadlineTimer deadline(10000);
        connect(&poll, &QTimer::timeout, this, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            // Another popup, such as an open drop-down list, is not the menu looked for. The name
            // tells them apart, and the poll goes on until the right one is up.
            if (!menu || menu->objectName() != "SettingsMenu") {
                if (deadline.hasExpired())
                    poll.stop();
                return;
            }
            // Stopped before anything is triggered, because an entry such as "Part..." may open a
            // dialog whose event loop would let the timer fire again in the middle of this
            // callback.
            poll.stop();
            seen.shown = true;
            // A std::function and not a plain lambda, because it calls itself for submenus. The
            // entries of a submenu are filed under the text of the entry that opens it, "DCLK" for
            // example, and those of the top menu under the empty name.
            std::function<void(QMenu*, const QString&)> note = [&](QMenu* m, const QString& name) {
                for (QAction* a : m->actions()) {
                    if (a->isSeparator())
                        continue;
                    seen.entries[name] << a->text();
                    if (a->isChecked())
                        seen.checked[name] << a->text();
                    seen.allEnabled = seen.allEnabled && a->isEnabled();
                    if (a->menu())
                        note(a->menu(), a->text());
                }
            };
            note(menu, QString());
            QMenu* in = menu;
            // Walks down the path: for "FPGA", "Cyclone V" the first step finds an entry with a
            // submenu and goes into it, the second finds a plain entry and triggers it. A step
            // that is not found ends the walk with nothing triggered, while `shown` stays true, so
            // callers check the effect separately.
            for (const QString& step : path) {
                QAction* found = nullptr;
                for (QAction* a : in->actions())
                    if (a->text() == step)
                        found = a;
                if (!found)
                    break;
                if (found->menu()) {
                    in = found->menu();
                    continue;
                }
                found->trigger();
            }
            menu->close();
        });
        poll.start(5);
        open();
        poll.stop();
        return seen;
    }

    // Right-click on the first file label.
    void RightClickLabel() {
        // The event is sent to the label itself, so the menu has to come up although the click
        // lands on a child and not on the window. Such an event needs the place twice, within the
        // widget and on the screen.
        const QPoint at(3, 3);
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, form->Label1->mapToGlobal(at));
        QApplication::sendEvent(form->Label1, &event);
    }

  private slots:
    void menuOpens_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("right-click on a label") << "label";
        QTest::newRow("right-click on the panel") << "panel";
        QTest::newRow("Shift+F10") << "shift-f10";
        QTest::newRow("menu key") << "menu";
    }

    void menuOpens() {
        QFETCH(QString, how);
        QVERIFY(OpenWindow());
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        const MenuSeen seen = Choose(
            [&] {
                if (how == "label") {
                    RightClickLabel();
                } else if (how == "panel") {
                    const QPoint at(200, 130);  // no control there
                    QContextMenuEvent event(QContextMenuEvent::Mouse, at,
                                            form->Panel1->mapToGlobal(at));
                    QApplication::sendEvent(form->Panel1, &event);
                } else {
                    QTest::keyClick(QApplication::focusWidget(),
                                    how == "menu" ? Qt::Key_Menu : Qt::Key_F10,
                                    how == "menu" ? Qt::NoModifier : Qt::ShiftModifier);
                }
            },
            {});
        QVERIFY(seen.shown);
        // Separators have been left out, so the list holds the entries that can be chosen or
        // opened, in their order on the menu.
        QCOMPARE(seen.entries.value(""),
                 QStringList({"Streamed run", "Exact run", "DCLK", "FPGA", "Check FPGA state"}));
        QVERIFY(seen.allEnabled);
    }

    // "Check FPGA state": the state of the module typed in the status line,
    // the module and both pins in its tooltip, nothing clocked and nothing
    // pulsed; a module that cannot be read gives one box.
    void checkFpgaState_data() {
        QTest::addColumn<bool>("configured");
        QTest::addColumn<bool>("nstatusLow");
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("tip");
        QTest::addColumn<QString>("box");
        QTest::newRow("configured") << true << false << kModuleA << "FPGA configured"
                                    << kModuleA + ": nSTATUS high, CONF_DONE high"
                                    << "";
        QTest::newRow("waiting") << false << false << kModuleA << "FPGA waiting for configuration"
                                 << kModuleA + ": nSTATUS high, CONF_DONE low"
                                 << "";
        QTest::newRow("nSTATUS low") << false << true << kModuleA << "FPGA error (nSTATUS low)"
                                     << kModuleA + ": nSTATUS low, CONF_DONE low"
                                     << "";
        QTest::newRow("no such module") << true << false << "Board Z"
                                        << "FPGA state unknown"
                                        << "no attached module is described \"Board Z\""
                                        << "No attached module is described \"Board Z\".";
    }

    // The check runs in the background like a programming run, so the test waits for the status
    // text and then for the run to end before it looks at the module. The counters afterwards have
    // to show that looking changed nothing.
    void checkFpgaState() {
        QFETCH(bool, configured);
        QFETCH(bool, nstatusLow);
        QFETCH(QString, device);
        QFETCH(QString, status);
        QFETCH(QString, tip);
        QFETCH(QString, box);
        qv::sim::ModuleConfig module = SmallModule(kModuleA.toStdString());
        module.configured = configured;
        // With 0 the fault needs no data to be sent, so nSTATUS is low already when the check
        // reads the pins.
        if (nstatusLow)
            module.faults.nstatus_falls_after_byte = 0;
        AttachModules({module});
        QVERIFY(OpenWindow());
        form->ComboBox1->setEditText(device);
        QVERIFY(Choose([&] { RightClickLabel(); }, {"Check FPGA state"}).shown);
        QTRY_COMPARE_WITH_TIMEOUT(form->Label4->text(), status, kRunTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(!form->RunInProgress(), kRunTimeoutMs);
        // The tooltip is rich text. Passing it through a document takes the markup off and turns
        // escaped characters, such as the quotes around the module's name, back into plain ones
        // for the comparison.
        QTextDocument doc;
        doc.setHtml(form->Label4->toolTip());
        QCOMPARE(doc.toPlainText(), tip);
        QCOMPARE(MessageBox::recordedTexts(), box.isEmpty() ? QStringList() : QStringList({box}));
        QVERIFY(form->Button1->isEnabled());
        QCOMPARE(Module().counters().bits_clocked, std::uint64_t(0));
        QCOMPARE(Module().fpga().design_resets(), 0u);
        QCOMPARE(Module().fpga().conf_done(), configured);
        QVERIFY(!Module().is_open());
    }

    // The menu shows the settings (a --clock rate it does not offer among
    // its rates, checked) and changes the run, the DCLK and the FPGA for the
    // runs that follow.
    void menuChangesTheRunTheDclkAndTheFpga() {
        AttachModules({SmallModule(kModuleA.toStdString(), 20000)});
        // The settings come from the real command-line parser, so the menu is tested with what the
        // program would hand to the window, including the streamed run as the default policy.
        runOptions = qv::ui::ParseCommandLine({"quorvane", "--clock", "12.5"}).options.run;
        QVERIFY(OpenWindow());
        MenuSeen seen = Choose([&] { RightClickLabel(); }, {});
        QVERIFY(seen.shown);
        QCOMPARE(seen.checked.value(""), QStringList({"Streamed run"}));
        // The rate from the command line stands in its place between 15 and 10 MHz, not at the end
        // of the list.
        QCOMPARE(seen.entries.value("DCLK"), QStringList({"30 MHz", "15 MHz", "12.5 MHz", "10 MHz",
                                                          "6 MHz", "3 MHz", "1 MHz"}));
        QCOMPARE(seen.checked.value("DCLK"), QStringList({"12.5 MHz"}));
        QCOMPARE(seen.checked.value("FPGA"), QStringList({"None"}));
        QCOMPARE(seen.entries.value("FPGA").first(), QString("None"));
        QCOMPARE(seen.entries.value("FPGA").last(), QString("Part..."));
        QVERIFY(seen.entries.value("FPGA").contains("Cyclone V"));

        QVERIFY(Choose([&] { RightClickLabel(); }, {"Exact run"}).shown);
        QVERIFY(Choose([&] { RightClickLabel(); }, {"DCLK", "1 MHz"}).shown);
        QVERIFY(Choose([&] { RightClickLabel(); }, {"FPGA", "Cyclone V"}).shown);
        // Read after the three choices above, each made in a menu opened anew. The controller
        // keeps the settings between them, so a later choice must not undo an earlier one.
        const qv::RunOptions& now = form->Controller().Settings();
        QCOMPARE(int(now.policy), int(qv::StreamPolicy::Exact));
        QCOMPARE(now.dclkHz, std::uint32_t(1000000));
        QCOMPARE(QString::fromStdString(now.fpgaFamily), QString("Cyclone V"));
        seen = Choose([&] { RightClickLabel(); }, {});
        QCOMPARE(seen.checked.value(""), QStringList({"Exact run"}));
        QCOMPARE(seen.checked.value("DCLK"), QStringList({"1 MHz"}));
        QCOMPARE(seen.checked.value("FPGA"), QStringList({"Cyclone V"}));

        // A part by its name; one the catalogue lacks is refused in a box.
        qv::ui::InputDialog::setNextAnswer(QString("5cea4"));
        QVERIFY(Choose([&] { RightClickLabel(); }, {"FPGA", "Part..."}).shown);
        // Typed in small letters and kept in the catalogue's spelling.
        QCOMPARE(QString::fromStdString(form->Controller().Settings().fpgaPart), QString("5CEA4"));
        qv::ui::InputDialog::setNextAnswer(QString("EP9ZZ"));
        QVERIFY(Choose([&] { RightClickLabel(); }, {"FPGA", "Part..."}).shown);
        // Still the part chosen before: a name that is refused leaves the setting alone.
        QCOMPARE(QString::fromStdString(form->Controller().Settings().fpgaPart), QString("5CEA4"));
        QCOMPARE(MessageBox::recordedTexts().size(), 1);
        QVERIFY2(MessageBox::recordedTexts().first().contains("\"EP9ZZ\" is neither a part"),
                 qPrintable(MessageBox::recordedTexts().first()));
        QVERIFY(Choose([&] { RightClickLabel(); }, {"FPGA", "None"}).shown);
        QCOMPARE(QString::fromStdString(form->Controller().Settings().fpgaPart), QString());

        // The next run is the exact one, at 1 MHz.
        form->ComboBox1->setEditText(kModuleA);
        form->Edit1->setText(WriteBitstream(*dir, "design.rbf", 20000));
        QVERIFY(ClickAndWait(form->Button1));
        QCOMPARE(form->Label4->text(), QString("Programmed OK"));
        QCOMPARE(Module().last_run().dclk_hz, std::uint32_t(1000000));
        int dataWrites = 0;
        // Counts the writes that begin with the byte 0x19, which this test takes as the ones that
        // carry file data. The exact run sends one for each block: 20,000 bytes are 39 blocks of
        // 512 and a last one of 32, so at least 40. The empty check comes first because write[0]
        // needs a byte to read.
        for (const auto& write : Module().writes())
            dataWrites += !write.empty() && write[0] == 0x19;
        QVERIFY2(dataWrites >= 40, qPrintable(QString::number(dataWrites)));
    }

    // A module in real pace with the largest file, so the run is still going when the menu has
    // been opened and read.
    void menuIsDisabledDuringARun() {
        qv::sim::BenchConfig bench;
        bench.pace = qv::sim::Pace::Real;
        bench.modules = {SmallModule(kModuleA.toStdString(), 3571462)};
        AttachBench(bench);
        QVERIFY(OpenWindow());
        form->ComboBox1->setEditText(kModuleA);
        form->Edit1->setText(WriteBitstream(*dir, "design.rbf", 3571462));
        QTest::mouseClick(form->Button1, Qt::LeftButton);
        QVERIFY(form->RunInProgress());
        const MenuSeen seen = Choose([&] { RightClickLabel(); }, {"Exact run"});
        QVERIFY(seen.shown);
        QVERIFY(!seen.allEnabled);
        QCOMPARE(int(form->Controller().Settings().policy), int(qv::StreamPolicy::Exact));
        // Ends the long run instead of waiting for it. As in the closing tests, the window refuses
        // to close at first and goes once the run has stopped.
        QVERIFY(!form->close());
        QTRY_VERIFY_WITH_TIMEOUT(!form->isVisible(), kRunTimeoutMs);
    }

    // The status tooltip wraps rather than running as one line across the
    // screen; its lines are kept.
    void statusTooltipWraps() {
        AttachModules({SmallModule(kModuleA.toStdString(), 3000)});
        QVERIFY(OpenWindow());
        const QString text = dir->filePath("design.hex");
        {
            QFile f(text);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // More than 10,000 bytes for an FPGA that takes 3,000. The tooltip then has both the
            // warning about text and the note on an early CONF_DONE, which gives the test two
            // lines to tell apart.
            for (int i = 0; i < 250; ++i) f.write(":10000000FFFFFFFF6A0000000000000000000000A5\n");
        }
        form->ComboBox1->setEditText(kModuleA);
        form->Edit1->setText(text);
        QVERIFY(ClickAndWait(form->Button1));
        QCOMPARE(form->Label4->text(), QString("Programmed OK"));
        const QString tip = form->Label4->toolTip();
        // Qt wraps tooltips only when they are rich text; a plain one is laid out with just the
        // line breaks it contains.
        QVERIFY(Qt::mightBeRichText(tip));
        QTextDocument doc;
        doc.setHtml(tip);
        const QString plain = doc.toPlainText();
        QVERIFY2(plain.contains("does not look like a raw bitstream"), qPrintable(plain));
        QVERIFY2(plain.contains("\nCONF_DONE rose after "), qPrintable(plain));

        QToolTip::showText(form->Label4->mapToGlobal(QPoint(2, 2)), tip, form->Label4);
        QWidget* shown = nullptr;
        // The tooltip's window is of a class internal to Qt, so it is looked for by class name
        // among the top-level widgets. It is retried because the tooltip need not be visible at
        // once.
        QTRY_VERIFY([&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->inherits("QTipLabel") && w->isVisible())
                    shown = w;
            return shown != nullptr;
        }());
        const QFontMetrics metrics(shown->font());
        // The width the widest line would need if it were not broken. A tooltip narrower than that
        // must have wrapped it.
        int longest = 0;
        for (const QString& line : plain.split('\n'))
            longest = std::max(longest, metrics.horizontalAdvance(line));
        QVERIFY2(shown->width() < longest,
                 qPrintable(QString("%1 of %2").arg(shown->width()).arg(longest)));
        QToolTip::hideText();
    }

    // The late-nSTATUS bench (nSTATUS rises 230 us after nCONFIG) on each
    // chip the simulated module models: the window's default run and the
    // exact run both configure the FPGA.
    void lateNStatus_data() {
        // Two rows for each of the four chips, eight in all, named after the chip and the kind of
        // run.
        QTest::addColumn<QString>("chip");
        QTest::addColumn<bool>("exact");
        for (const char* chip : {"2232D", "2232H", "4232H", "232H"}) {
            QTest::addRow("%s, the default run", chip) << QString(chip) << false;
            QTest::addRow("%s, the exact run", chip) << QString(chip) << true;
        }
    }

    void lateNStatus() {
        QFETCH(QString, chip);
        QFETCH(bool, exact);
        qv::Expected<qv::sim::BenchConfig> bench =
            qv::sim::LoadBenchFile(QV_BENCHES_DIR "/late-nstatus.json");
        QVERIFY2(bench, bench ? "" : bench.failure().text.c_str());
        // A reference into the loaded bench. The chip is changed before the bench is attached,
        // while the description and the FPGA stay those of the file and are used again below.
        qv::sim::ModuleConfig& module = bench->modules.front();
        QVERIFY(qv::sim::ChipFromName(chip.toStdString(), &module.chip));
        AttachBench(*bench);
        QStringList args = {"quorvane"};
        if (exact)
            args << "--exact";
        // Even the default run goes through the command-line parser, so it uses the defaults of
        // the window program, which are the streamed run at 6 MHz, and not those of a bare
        // RunOptions.
        runOptions = qv::ui::ParseCommandLine(args).options.run;
        QVERIFY(OpenWindow());
        const std::uint64_t bytes = qv::sim::CatalogueBytes(module.fpga);
        form->ComboBox1->setEditText(QString::fromStdString(module.description));
        form->Edit1->setText(WriteBitstream(*dir, "design.rbf", bytes));
        QVERIFY(ClickAndWait(form->Button1));
        QCOMPARE(form->Label4->text(), QString("Programmed OK"));
        QVERIFY(Module().fpga().conf_done());
        QVERIFY(MessageBox::recordedTexts().isEmpty());
    }
};

// ---------------------------------------------------------------------------

class StartTest : public WindowFixture {
    Q_OBJECT
  private:
    // The window program as a child, on the offscreen platform with the
    // simulated module's default bench.
    static QProcessEnvironment ChildEnvironment() {
        // Starts from the tests' own environment, so the child still finds its libraries. The
        // bench variable is removed because one set by whoever runs the tests would replace the
        // default bench.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.remove("QUORVANE_SIM_BENCH");
        return env;
    }

    // Whether process `pid` catches `signalNumber` (its SigCgt mask in /proc).
    static bool Catches(qint64 pid, int signalNumber) {
        // Works where /proc is laid out as on Linux. If the file cannot be read, or has no such
        // line, the answer is false and the caller keeps polling until its time limit.
        QFile status(QString("/proc/%1/status").arg(pid));
        if (!status.open(QIODevice::ReadOnly))
            return false;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (!line.startsWith("SigCgt:"))
                continue;
            bool ok = false;
            // The seven characters of "SigCgt:" are skipped and the rest is read as hexadecimal.
            // Signal n has bit n - 1: SIGTERM, 15, is bit 14 or 0x4000, and SIGHUP, 1, is the
            // lowest bit.
            const qulonglong mask = line.mid(7).trimmed().toULongLong(&ok, 16);
            return ok && (mask >> (signalNumber - 1)) & 1;
        }
        return false;
    }

  private slots:
    void commandLine_data() {
        using Outcome = qv::ui::ParsedCommandLine::Outcome;
        using Source = qv::ui::DriverSource;
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<int>("source");
        QTest::addColumn<QString>("value");  // bench or driver path
        // A row without a source expects the program's default one. For outcomes other than Run,
        // commandLine() returns before it looks at source and value, so what those rows hold there
        // does not matter.
        auto row = [](const char* name, QStringList args, Outcome o,
                      Source s = qv::app::DefaultDriverSource(), QString value = {}) {
            QTest::newRow(name) << args << int(o) << int(s) << value;
        };
        row("nothing: the default driver", {}, Outcome::Run);
        row("the built-in USB driver", {"--driver", "usb"}, Outcome::Run, Source::Usb);
        row("the vendor's library", {"--driver=vendor"}, Outcome::Run, Source::Vendor);
        // The word "vendor" alone chooses the vendor's library; with a directory in front it is a
        // path like any other.
        row("a file named vendor", {"--driver", "./vendor"}, Outcome::Run, Source::Path,
            "./vendor");
        row("simulate with its default bench", {"--simulate"}, Outcome::Run, Source::Simulated);
        row("simulate with a bench", {"--simulate=bench.json"}, Outcome::Run, Source::Simulated,
            "bench.json");
        row("driver by path", {"--driver", "/opt/lib.so"}, Outcome::Run, Source::Path,
            "/opt/lib.so");
        row("driver by path with =", {"--driver=/opt/lib.so"}, Outcome::Run, Source::Path,
            "/opt/lib.so");
        row("help", {"--help"}, Outcome::ShowHelp);
        row("version", {"--version"}, Outcome::ShowVersion);
        row("simulate and driver", {"--simulate", "--driver", "x.so"}, Outcome::Error);
        row("simulate twice", {"--simulate", "--simulate=b.json"}, Outcome::Error);
        row("empty bench", {"--simulate="}, Outcome::Error);
        row("driver without path", {"--driver"}, Outcome::Error);
        row("unknown option", {"--frobnicate"}, Outcome::Error);
        row("a second file", {"design.rbf", "other.rbf"}, Outcome::Error);
        row("streamed run", {"--simulate", "--streamed"}, Outcome::Run, Source::Simulated);
        row("exact run", {"--simulate", "--exact"}, Outcome::Run, Source::Simulated);
        row("exact and streamed", {"--exact", "--streamed"}, Outcome::Error);
        row("clock", {"--clock", "15"}, Outcome::Run);
        row("clock too fast", {"--clock", "31"}, Outcome::Error);
        row("clock too slow", {"--clock", "0.001"}, Outcome::Error);
        row("clock not a number", {"--clock", "fast"}, Outcome::Error);
    }

    // 12.5 checks that a rate with a fraction is turned into hertz exactly, 12,500,000, and that
    // the options do not disturb each other when given together.
    void runOptionsFromTheCommandLine() {
        const auto plain = qv::ui::ParseCommandLine({"quorvane"});
        QCOMPARE(int(plain.options.run.policy), int(qv::StreamPolicy::Streamed));
        const auto exact = qv::ui::ParseCommandLine({"quorvane", "--exact"});
        QCOMPARE(int(exact.outcome), int(qv::ui::ParsedCommandLine::Outcome::Run));
        QCOMPARE(int(exact.options.run.policy), int(qv::StreamPolicy::Exact));
        QCOMPARE(plain.options.run.dclkHz, std::uint32_t(6000000));
        const auto fast =
            qv::ui::ParseCommandLine({"quorvane", "--streamed", "--clock", "12.5", "--simulate"});
        QCOMPARE(int(fast.outcome), int(qv::ui::ParsedCommandLine::Outcome::Run));
        QCOMPARE(int(fast.options.run.policy), int(qv::StreamPolicy::Streamed));
        QCOMPARE(fast.options.run.dclkHz, std::uint32_t(12500000));
    }

    // A window started with --streamed sends the file in large writes and
    // still ends "Programmed OK" with the progress bar full.
    void streamedProgramFromTheWindow() {
        AttachModules({SmallModule(kModuleA.toStdString(), 20000)});
        runOptions.policy = qv::StreamPolicy::Streamed;
        QVERIFY(OpenWindow());
        form->ComboBox1->setEditText(kModuleA);
        form->Edit1->setText(WriteBitstream(*dir, "design.rbf", 20000));
        QVERIFY(ClickAndWait(form->Button1));
        QCOMPARE(form->Label4->text(), QString("Programmed OK"));
        QCOMPARE(form->ProgressBar1->value(), form->ProgressBar1->maximum());
        // Far fewer writes than blocks: 40 blocks went out in one write.
        int dataWrites = 0;
        for (const auto& write : Module().writes())
            dataWrites += !write.empty() && write[0] == 0x19;
        // An exact run of the same 20,000 bytes needs at least 40 such writes. The limit of 2
        // leaves room for the data to be divided once and still tells the two kinds of run apart.
        QVERIFY2(dataWrites <= 2, qPrintable(QString::number(dataWrites)));
    }

    void commandLine() {
        QFETCH(QStringList, args);
        QFETCH(int, outcome);
        QFETCH(int, source);
        QFETCH(QString, value);
        // The parser expects the program's name as the first argument, so it is put in front of
        // those of the row.
        const auto parsed = qv::ui::ParseCommandLine(QStringList{"quorvane"} + args);
        QCOMPARE(int(parsed.outcome), outcome);
        if (parsed.outcome != qv::ui::ParsedCommandLine::Outcome::Run) {
            QVERIFY(!parsed.text.isEmpty());
            return;
        }
        QCOMPARE(int(parsed.options.source), source);
        // A start has at most one path: that of a driver when the source is Path, otherwise that
        // of a bench. Where neither was given both are empty, as the table expects.
        const QString got = parsed.options.source == qv::ui::DriverSource::Path
                                ? parsed.options.driverPath
                                : parsed.options.benchPath;
        QCOMPARE(got, value);
    }

    // A start option the window refuses is said in a box, as its other
    // start problems are (and on stderr).
    void refusedStartOptionIsShownInABox() {
        const auto parsed = qv::ui::ParseCommandLine({"quorvane", "--clock", "99"});
        QCOMPARE(int(parsed.outcome), int(qv::ui::ParsedCommandLine::Outcome::Error));
        MessageBox::setNextAnswer(QMessageBox::Ok);
        // The value returned is the exit code for the program. It is the same 2 that the test
        // without a display sees from the real process.
        QCOMPARE(qv::ui::RefuseStartOptions(parsed.text), 2);
        const QStringList boxes = MessageBox::recordedTexts();
        QCOMPARE(boxes.size(), 1);
        QVERIFY2(boxes.first().startsWith("quorvane: --clock: DCLK goes from"),
                 qPrintable(boxes.first()));
        QVERIFY2(boxes.first().contains("99 is out of range"), qPrintable(boxes.first()));
    }

    // Without a display the program cannot show a box: stderr only, exit 2,
    // and no attempt to reach a display.
    void refusedStartOptionWithoutADisplay() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // All three have to go: one that is left would give the child a platform or a display to
        // try, and it would no longer be the case under test.
        for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) env.remove(name);
        QProcess program;
        program.setProcessEnvironment(env);
        program.start(QV_WINDOW_PROGRAM, {"--clock", "99"});
        QVERIFY(program.waitForFinished(kRunTimeoutMs));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 2);
        const QString err = QString::fromLocal8Bit(program.readAllStandardError());
        QVERIFY2(err.contains("quorvane: --clock: DCLK goes from"), qPrintable(err));
    }

    // Without a display (nor a Qt platform named) the window program says so
    // with the way out, and exits 2 before the window system is touched.
    void noDisplayIsSaidAndExitsTwo() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) env.remove(name);
        QProcess program;
        program.setProcessEnvironment(env);
        // The options are good this time, so the program gets past them and it is the missing
        // display that stops it.
        program.start(QV_WINDOW_PROGRAM, {"--simulate"});
        QVERIFY(program.waitForFinished(kRunTimeoutMs));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 2);
        const QString err = QString::fromLocal8Bit(program.readAllStandardError());
        QVERIFY2(err.startsWith("quorvane: no display: "), qPrintable(err));
        QVERIFY2(err.contains("set DISPLAY, or run it under xvfb-run"), qPrintable(err));
    }

    // SIGTERM and SIGHUP to the window program end it the way a close does,
    // with 128 + n. The signal is sent once the program catches it (as /proc
    // shows), so nothing guesses how long it takes to start.
    void programEndsOnSignal_data() {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }

    void programEndsOnSignal() {
        QFETCH(int, signalNumber);
        QProcess program;
        program.setProcessEnvironment(ChildEnvironment());
        program.start(QV_WINDOW_PROGRAM, {"--simulate"});
        QVERIFY(program.waitForStarted(kRunTimeoutMs));
        // Before its handler is in place, a signal would end the child by the system's default
        // action, and the exit code under test would never be given.
        QTRY_VERIFY_WITH_TIMEOUT(Catches(program.processId(), signalNumber), kRunTimeoutMs);
        QCOMPARE(::kill(pid_t(program.processId()), signalNumber), 0);
        QVERIFY(program.waitForFinished(kRunTimeoutMs));
        // QProcess reports a process killed by a signal as CrashExit. NormalExit together with 143
        // or 129 shows that the program caught the signal and left by itself.
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 128 + signalNumber);
    }

    // `quorvane FILE` (as a file manager opens an .rbf file) starts with FILE
    // in the file box, and Program sends it; without FILE the box shows the
    // mask.
    void fileOnTheCommandLineFillsTheFileBox() {
        AttachModules({SmallModule(kModuleA.toStdString(), 3000)});
        // The name has a space, an accented letter and the ending in capitals, each of which could
        // be lost between the command line and the file box.
        const QString file = WriteBitstream(*dir, QString::fromUtf8("top l\u00e9vel.RBF"), 3000);
        const auto parsed = qv::ui::ParseCommandLine({"quorvane", "--streamed", file});
        QCOMPARE(int(parsed.outcome), int(qv::ui::ParsedCommandLine::Outcome::Run));
        // Used instead of OpenWindow() because the step under test is here: it puts the file from
        // the options into the window it creates.
        form = qv::ui::CreateStartWindow(AttachedDriver(), parsed.options);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        QCOMPARE(form->Edit1->text(), file);
        form->ComboBox1->setEditText(kModuleA);
        QVERIFY(ClickAndWait(form->Button1));
        QCOMPARE(form->Label4->text(), QString("Programmed OK"));

        form = qv::ui::CreateStartWindow(AttachedDriver(),
                                         qv::ui::ParseCommandLine({"quorvane"}).options);
        QCOMPARE(form->Edit1->text(), QString("*.RBF"));
    }

    void helpAndVersionTexts() {
        const auto help = qv::ui::ParseCommandLine({"quorvane", "--help"});
        for (const char* option : {"--simulate", "--driver", "--help", "--version"})
            QVERIFY2(help.text.contains(option), option);
        QVERIFY(qv::ui::ParseCommandLine({"quorvane", "--version"}).text.contains("2.1"));
    }

    // --simulate=BENCH loads the simulated module's library from beside the
    // program, as the window program does, with the modules of the bench.
    // (One load per process: the library reads its bench once.)
    void simulatedDriverWithABenchFile() {
        const QString bench = dir->filePath("bench.json");
        QFile file(bench);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // 8,000 configuration bits are 1,000 bytes, the size of the file written further down.
        file.write(R"({"modules": [{"description": "Bench One", "config_bits": 8000},
                                   {"description": "Bench Two", "config_bits": 8000}]})");
        file.close();

        qv::ui::StartOptions options;
        options.source = qv::ui::DriverSource::Simulated;
        options.benchPath = bench;
        QVERIFY(QFileInfo::exists(QString::fromStdString(qv::sim::SimulatedDriverPath())));
        qv::app::LoadedDriver loaded;
        const QString problem = qv::ui::LoadStartDriver(options, &loaded);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        // From here on the window runs on the loaded library and not on the driver of
        // AttachBench(). Module() cannot look into that one, so the test judges by the list and
        // the status text.
        AttachedDriver() = loaded.driver;
        const bool opened = OpenWindow();  // the library reads its bench on the first call
        // Taken out of the environment once the library has read it, so that it does not reach
        // later tests. It comes before the check of `opened`, because a failed QVERIFY leaves the
        // function at once.
        qunsetenv("QUORVANE_SIM_BENCH");
        QVERIFY(opened);
        QCOMPARE(Items(), QStringList({"Bench One", "Bench Two"}));

        form->ComboBox1->setCurrentIndex(1);
        form->Edit1->setText(WriteBitstream(*dir, "design.rbf", 1000));
        QVERIFY(ClickAndWait(form->Button1));
        QCOMPARE(form->Label4->text(), QString("Programmed OK"));
    }

    // The path has to be in the message, and no driver may be handed back: callers pass
    // loaded.driver on to the window as it is.
    void unreadableBenchFileIsReported() {
        qv::ui::StartOptions options;
        options.source = qv::ui::DriverSource::Simulated;
        options.benchPath = dir->filePath("no-such-bench.json");
        qv::app::LoadedDriver loaded;
        const QString problem = qv::ui::LoadStartDriver(options, &loaded);
        QVERIFY(problem.contains(options.benchPath));
        QVERIFY(!loaded.driver);
    }

    void missingDriverLeavesTheWindowUsable() {
        qv::ui::StartOptions options;
        options.source = qv::ui::DriverSource::Path;
        options.driverPath = dir->filePath("libnothing.so");
        qv::app::LoadedDriver loaded;
        const QString problem = qv::ui::LoadStartDriver(options, &loaded);
        QVERIFY(problem.contains(options.driverPath));
        QVERIFY(!loaded.driver);
        // A null driver, as after a start that failed to load one. The rest of the test is the
        // window without a driver: an empty list, the usual refusal of an empty name, and a run
        // that fails instead of crashing.
        AttachedDriver() = loaded.driver;

        QVERIFY(OpenWindow());
        QCOMPARE(form->ComboBox1->count(), 0);
        QCOMPARE(form->ComboBox1->currentText(), QString());
        QTest::mouseClick(form->Button1, Qt::LeftButton);
        QCOMPARE(form->Label4->text(), QString("Device Name Not Valid"));

        form->ComboBox1->setEditText(kModuleA);
        form->Edit1->setText(WriteBitstream(*dir, "design.rbf", 100));
        QVERIFY(ClickAndWait(form->Button1));
        QCOMPARE(form->Label4->text(), QString("Programming FAIL"));
        QVERIFY(MessageBox::recordedTexts().isEmpty());  // the start message is the only one
    }

    // --driver vendor where the vendor's library is not installed: the start
    // message names the library and says that without the option the
    // built-in USB driver is used; no driver stands in.
    void vendorLibraryAskedForAndMissingIsSaid() {
        if (qv::LoadDriverLibrary(std::string()))
            QSKIP("the vendor's driver library is installed here");
        const auto parsed = qv::ui::ParseCommandLine({"quorvane", "--driver", "vendor"});
        QCOMPARE(int(parsed.outcome), int(qv::ui::ParsedCommandLine::Outcome::Run));
        qv::app::LoadedDriver loaded;
        const QString problem = qv::ui::LoadStartDriver(parsed.options, &loaded);
        QVERIFY2(problem.startsWith("The driver library " +
                                    QString::fromLatin1(qv::DefaultDriverLibraryName()) +
                                    " could not be loaded"),
                 qPrintable(problem));
        QVERIFY2(problem.contains("without --driver vendor, the USB driver built into the program "
                                  "is used."),
                 qPrintable(problem));
        QVERIFY(!loaded.driver);
    }
};

}  // namespace

namespace {

// Qt Test's test functions are private slots, so they are found among the object's methods by
// signature. The argument may carry a row after a colon: "controls:Edit1" is looked up as
// "controls()".
bool HasTestFunction(const QObject& test, const QString& argument) {
    const QString name = argument.section(':', 0, 0);
    return test.metaObject()->indexOfMethod(
               QMetaObject::normalizedSignature(qPrintable(name + "()"))) >= 0;
}

// Runs each group with the options given and only the test functions (if
// any are named) that belong to it.
int RunGroups(const QStringList& arguments, const QList<QObject*>& groups) {
    // Qt Test runs one object at a time and would reject the name of a function that belongs to
    // another group. Each group therefore gets an argument list of its own, beginning with the
    // program's name, and the failures are added up.
    int failed = 0;
    for (QObject* group : groups) {
        QStringList own = {arguments.value(0)};
        bool named = false, mine = false;
        for (int i = 1; i < arguments.size(); ++i) {
            bool isFunction = false;
            // An argument that is a test function of none of the groups is taken for an option, or
            // the value of one, and goes to each group that runs. The test has to cover all
            // groups: a name that belongs to another one must be left out here, not passed on.
            for (QObject* g : groups) isFunction = isFunction || HasTestFunction(*g, arguments[i]);
            if (!isFunction) {
                own << arguments[i];
                continue;
            }
            named = true;
            if (HasTestFunction(*group, arguments[i])) {
                own << arguments[i];
                mine = true;
            }
        }
        // A group with none of the named functions has to be left out altogether. Given no name,
        // Qt Test would run all its functions: for "program:run" the layout group would run in
        // full beside the one row asked for.
        if (named && !mine)
            continue;
        failed += QTest::qExec(group, own);
    }
    return failed;
}

}  // namespace

int main(int argc, char* argv[]) {
    // Has to come before QApplication is created, which picks its platform then. A platform
    // already set in the environment is kept, so the tests can also be watched on a real display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    LayoutTest layout;
    HandlersTest handlers;
    RunTest runs;
    SettingsTest settings;
    StartTest start;
    const int failed =
        RunGroups(QApplication::arguments(), {&layout, &handlers, &runs, &settings, &start});
    // The number of failures is not returned as it is, because a system may keep just the low
    // eight bits of an exit code, and 256 failures would then look like success.
    return failed == 0 ? 0 : 1;
}

#include "ui_tests.moc"
