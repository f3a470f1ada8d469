#include "main_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMoveEvent>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <climits>
#include <utility>

#include "dialogs.h"
#include "front.h"
#include "runs.h"

// Resources of a static library must be pulled in by name, at global scope.
static void InitUiResources() { Q_INIT_RESOURCE(quorvane); }

namespace {

constexpr int kOuterWidth = 302;
constexpr int kOuterHeight = 234;

// The window's font, and the larger one of the status line. Where the family
// is not installed, a substitution registered at start picks a sans font of
// similar width.
constexpr const char* kFontFamily = "MS Sans Serif";
constexpr int kFontPixels = 11;
constexpr int kStatusFontPixels = 16;
constexpr int kComboItemHeight = 13;

constexpr int kStatusLineMinWidth = 24;
constexpr int kStatusLineHeight = 20;

const QString kFileMask = QString::fromLatin1(qv::front::kFileMask);
const QString kStatusAtStart = QStringLiteral("      ");  // six blanks
const QString kErrorBoxTitle = QStringLiteral("Error");

QFont FormFont(int pixels) {
    static const bool substituted = [] {
        QFont::insertSubstitutions(kFontFamily, {"Microsoft Sans Serif", "Liberation Sans", "Arial",
                                                 "DejaVu Sans Condensed", "DejaVu Sans",
                                                 "Helvetica", "Sans Serif"});
        return true;
    }();
    (void)substituted;
    QFont font(kFontFamily);
    font.setPixelSize(pixels);
    return font;
}

// The narrowest a stand-in font is squeezed to.
constexpr int kMinStretch = 70;

// The labels' boxes are sized for the window's own font. When another font
// stands in and is wider, it is condensed just enough for every text to fit
// its box, so nothing is cut off and no control moves.
void FitFontToLabels(QWidget* owner, const QList<QLabel*>& labels) {
    QFont font = owner->font();
    if (QFontInfo(font).family() == kFontFamily) return;
    auto fits = [&labels](const QFont& f) {
        const QFontMetrics metrics(f);
        for (const QLabel* label : labels)
            if (metrics.horizontalAdvance(label->text()) > label->width()) return false;
        return true;
    };
    // Measured step by step: a condensed face of the family may take over.
    for (int stretch = 100; !fits(font) && stretch > kMinStretch; --stretch) font.setStretch(stretch - 1);
    owner->setFont(font);
}

// Items of the drop-down list are 13 pixels high.
class FixedHeightDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        size.setHeight(kComboItemHeight);
        return size;
    }
};

// The dropped data names exactly one local .rbf file (any letter case).
QString DroppedRbfFile(const QMimeData* mime) {
    if (!mime || !mime->hasUrls()) return {};
    const QList<QUrl> urls = mime->urls();
    if (urls.size() != 1 || !urls.first().isLocalFile()) return {};
    const QString path = urls.first().toLocalFile();
    if (QFileInfo(path).suffix().compare("rbf", Qt::CaseInsensitive) != 0) return {};
    return path;
}

}  // namespace

namespace qv::ui {

DeviceComboBox::DeviceComboBox(QWidget* parent) : QComboBox(parent) {}

void DeviceComboBox::showPopup() {
    emit dropDown();
    QComboBox::showPopup();
}

}  // namespace qv::ui

TForm1::TForm1(qv::Driver driver, qv::RunOptions runOptions, QWidget* parent)
    : QWidget(parent), m_driver(std::move(driver)), m_runOptions(runOptions) {
    InitUiResources();
    setObjectName("Form1");
    setWindowTitle("Quorvane V1.0");
    setWindowIcon(QIcon(":/quorvane/quorvane.png"));
    setFont(FormFont(kFontPixels));
    QPalette face = palette();
    face.setColor(QPalette::Window, face.color(QPalette::Button));
    setPalette(face);
    setAutoFillBackground(true);
    setAcceptDrops(true);
    // The outer size is 302 x 234; until the frame is known the client area
    // takes it all (there is none on a display without a window manager).
    resize(kOuterWidth, kOuterHeight);

    CreateControls();

    FormCreate();
}

TForm1::~TForm1() {
    m_destroying.store(true);
    // A run cannot be abandoned half way: wait for it (every wait inside a
    // run has its own time limit), serving the box calls it may have queued.
    while (m_runThread && !m_runThread->wait(QDeadlineTimer(20)))
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    delete m_runThread;
    m_runThread = nullptr;
}

qv::ErrorReporter TForm1::BoxReporter() {
    return [this](const std::string& message) {
        if (m_destroying.load()) return;
        const QString text = QString::fromLocal8Bit(message.data(), qsizetype(message.size()));
        if (QThread::currentThread() == thread()) {
            ShowError(text);
        } else {
            // The run waits on its thread until the box is closed.
            QMetaObject::invokeMethod(
                this, [this, text] { ShowError(text); }, Qt::BlockingQueuedConnection);
        }
    };
}

void TForm1::CreateControls() {
    auto place = [](QWidget* w, const char* name, int left, int top, int width, int height) {
        w->setObjectName(name);
        w->setGeometry(left, top, width, height);
    };
    auto label = [&](const char* name, const QString& text, int left, int top, int width,
                     int height, QWidget* parent) {
        auto* l = new QLabel(text, parent);
        place(l, name, left, top, width, height);
        l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        return l;
    };

    Panel1 = new QFrame(this);
    place(Panel1, "Panel1", 8, 8, 281, 193);
    Panel1->setFrameShape(QFrame::Panel);
    Panel1->setFrameShadow(QFrame::Raised);
    Panel1->setLineWidth(1);

    Label1 = label("Label1", "File name for loading", 16, 8, 97, 13, Panel1);

    Edit1 = new QLineEdit(kFileMask, Panel1);
    place(Edit1, "Edit1", 16, 24, 121, 21);
    // Drops go to the window, which takes only .rbf files.
    Edit1->setAcceptDrops(false);

    Button3 = new QPushButton("Browse", Panel1);
    place(Button3, "Button3", 152, 22, 75, 25);

    Label2 = label("Label2", "Device Name", 16, 56, 65, 13, Panel1);

    ComboBox1 = new qv::ui::DeviceComboBox(Panel1);
    place(ComboBox1, "ComboBox1", 16, 72, 121, 21);
    ComboBox1->setEditable(true);
    ComboBox1->setInsertPolicy(QComboBox::NoInsert);
    ComboBox1->setItemDelegate(new FixedHeightDelegate(ComboBox1));
    ComboBox1->lineEdit()->setAcceptDrops(false);

    Button1 = new QPushButton("Program", Panel1);
    place(Button1, "Button1", 16, 104, 75, 25);

    Button2 = new QPushButton("Reset", Panel1);
    place(Button2, "Button2", 104, 104, 75, 25);

    Label3 = label("Label3", "Status :", 16, 144, 55, 20, Panel1);
    Label3->setFont(FormFont(kStatusFontPixels));

    Label4 = label("Label4", kStatusAtStart, 76, 144, kStatusLineMinWidth, kStatusLineHeight, Panel1);
    Label4->setFont(FormFont(kStatusFontPixels));

    FitFontToLabels(this, {Label1, Label2});
    FitFontToLabels(Label3, {Label3});
    Label4->setFont(Label3->font());

    // Below the status line, inside the panel; shown from the first Program.
    ProgressBar1 = new QProgressBar(Panel1);
    place(ProgressBar1, "ProgressBar1", 16, 172, 249, 13);
    ProgressBar1->setTextVisible(false);
    ProgressBar1->setRange(0, 1);
    ProgressBar1->setValue(0);
    ProgressBar1->hide();

    OpenDialog1 = new QFileDialog(this);
    OpenDialog1->setObjectName("OpenDialog1");
    OpenDialog1->setWindowTitle("Open");
    OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
    // The chosen file need not exist; the run reports a file it cannot open.
    OpenDialog1->setFileMode(QFileDialog::AnyFile);
    // Bitstreams are named .rbf in any letter case; a case-sensitive file
    // system must not hide "design.rbf" behind "*.RBF".
    OpenDialog1->setNameFilter("RBF (*.rbf *.RBF)");
    OpenDialog1->setFilter(OpenDialog1->filter() & ~QDir::CaseSensitive);

    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
    connect(Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
    connect(ComboBox1, &qv::ui::DeviceComboBox::dropDown, this, &TForm1::ComboBox1DropDown);

    // Tab order: Program, file name, Reset, Browse, device.
    setTabOrder(Button1, Edit1);
    setTabOrder(Edit1, Button2);
    setTabOrder(Button2, Button3);
    setTabOrder(Button3, ComboBox1);
    Button1->setFocus(Qt::OtherFocusReason);
}

void TForm1::FormCreate() {
    RefreshDeviceList();
    setWindowTitle(QString("Quorvane V") + qv::ui::VersionText);
}

void TForm1::ComboBox1DropDown() { RefreshDeviceList(); }

void TForm1::RefreshDeviceList() {
    // The device layer is not to be touched while a run owns it.
    if (RunInProgress()) return;
    DeviceNames.fill(std::string());
    ComboBox1->clear();
    ComboBox1->clearEditText();
    qv::Session session(m_driver);
    session.reporter = BoxReporter();
    qv::ListDeviceNames(session, DeviceNames);
    for (const std::string& name : DeviceNames) {
        if (name.empty()) break;
        // Descriptions are 8-bit texts from the driver.
        ComboBox1->addItem(QString::fromLatin1(name.data(), qsizetype(name.size())));
    }
    // Adding items must not pick one: the device is chosen anew each time.
    ComboBox1->setCurrentIndex(-1);
    ComboBox1->clearEditText();
}

void TForm1::Button1Click() {
    if (RunInProgress()) return;
    const QString device = ComboBox1->currentText();
    if (device.isEmpty()) {
        SetStatusLine(qv::front::kDeviceNameNotValid);
        return;
    }
    const QString file = Edit1->text();
    if (file == kFileMask) {
        SetStatusLine(qv::front::kFileNameNotValid);
        return;
    }
    // The description is 8-bit for the driver; the file name is encoded as
    // the file system expects.
    StartRun(RunKind::Program, device.toLatin1().toStdString(),
             QFile::encodeName(file).toStdString());
}

void TForm1::Button2Click() {
    if (RunInProgress()) return;
    StartRun(RunKind::Reset, ComboBox1->currentText().toLatin1().toStdString(), std::string());
}

void TForm1::Button3Click() {
    if (RunInProgress()) return;
    if (const std::optional<QString> chosen = qv::ui::FileDialog::chooseFile(OpenDialog1))
        Edit1->setText(QDir::toNativeSeparators(*chosen));
}

void TForm1::SetStatusLine(const QString& text) {
    Label4->setText(text);
    // The status line widens with its text, from its place.
    const int width = std::max(kStatusLineMinWidth, Label4->fontMetrics().horizontalAdvance(text));
    Label4->resize(width, kStatusLineHeight);
}

void TForm1::StartRun(RunKind kind, const std::string& device, const std::string& file) {
    m_runKind = kind;
    m_runResult.store(false);
    m_focusBeforeRun = focusWidget();
    SetRunControlsEnabled(false);
    if (kind == RunKind::Program) {
        ProgressBar1->setRange(0, 1);
        ProgressBar1->setValue(0);
        ProgressBar1->show();
    }
    m_runThread = QThread::create([this, kind, device, file] {
        // The run's own session: its failures in boxes, its progress in the bar.
        qv::Session session(m_driver);
        session.reporter = BoxReporter();
        session.progress = [this](std::uint64_t sent, std::uint64_t total) {
            QMetaObject::invokeMethod(
                this, [this, sent, total] { ShowProgress(sent, total); }, Qt::QueuedConnection);
        };
        const qv::RunResult result = kind == RunKind::Program
                                         ? qv::ProgramDevice(session, device, file, m_runOptions)
                                         : qv::ResetUserDesign(session, device);
        m_runResult.store(result.passed());
    });
    m_runThread->setObjectName("QuorvaneRun");
    connect(m_runThread, &QThread::finished, this, &TForm1::OnRunThreadFinished);
    m_runThread->start();
}

void TForm1::OnRunThreadFinished() {
    if (!m_runThread) return;
    m_runThread->wait();
    delete m_runThread;
    m_runThread = nullptr;
    if (m_destroying.load()) return;

    const bool ok = m_runResult.load();
    if (m_runKind == RunKind::Program)
        SetStatusLine(ok ? qv::front::kProgrammedOk : qv::front::kProgrammingFail);
    else
        SetStatusLine(ok ? qv::front::kResetOk : qv::front::kResetFail);
    SetRunControlsEnabled(true);
    emit runFinished(ok);
    if (m_closeAfterRun) close();
}

void TForm1::SetRunControlsEnabled(bool enabled) {
    Button1->setEnabled(enabled);
    Button2->setEnabled(enabled);
    Button3->setEnabled(enabled);
    ComboBox1->setEnabled(enabled);
    // Back to the control that had the focus before the run took it away.
    if (enabled && m_focusBeforeRun) m_focusBeforeRun->setFocus(Qt::OtherFocusReason);
}

void TForm1::ShowProgress(std::uint64_t sent, std::uint64_t total) {
    // The bar counts in int; halve both until the size fits.
    int shift = 0;
    while ((total >> shift) > std::uint64_t(INT_MAX)) ++shift;
    const int maximum = std::max(1, int(total >> shift));
    ProgressBar1->setRange(0, maximum);
    ProgressBar1->setValue(std::min(maximum, int(sent >> shift)));
}

void TForm1::ShowError(const QString& message) {
    if (m_destroying.load()) return;
    qv::ui::MessageBox::critical(this, kErrorBoxTitle, message);
}

void TForm1::closeEvent(QCloseEvent* event) {
    if (RunInProgress()) {
        // The run holds the module; the window closes once the run has
        // closed it.
        m_closeAfterRun = true;
        event->ignore();
        return;
    }
    event->accept();
}

void TForm1::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    QTimer::singleShot(0, this, &TForm1::ApplyOuterSize);
}

void TForm1::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    ApplyOuterSize();
}

void TForm1::ApplyOuterSize() {
    if (m_outerSizeApplied || !isVisible()) return;
    // The window manager's frame is known only once the window is shown.
    const QSize frame = frameGeometry().size() - geometry().size();
    if (frame.width() <= 0 && frame.height() <= 0) return;
    m_outerSizeApplied = true;
    resize(kOuterWidth - frame.width(), kOuterHeight - frame.height());
}

void TForm1::dragEnterEvent(QDragEnterEvent* event) {
    if (!DroppedRbfFile(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void TForm1::dropEvent(QDropEvent* event) {
    const QString path = DroppedRbfFile(event->mimeData());
    if (path.isEmpty()) return;
    Edit1->setText(QDir::toNativeSeparators(path));
    event->acceptProposedAction();
}
