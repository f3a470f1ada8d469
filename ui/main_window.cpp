#include "main_window.h"

#include <QActionGroup>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QCoreApplication>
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
#include <QMenu>
#include <QMimeData>
#include <QMoveEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QStyledItemDelegate>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "dialogs.h"
#include "front.h"

// Resources of a static library must be pulled in by name, at global scope.
static void InitUiResources() {
    Q_INIT_RESOURCE(quorvane);
}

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

const QString kFileMask = QString::fromLatin1(qv::app::kFileMask);
const QString kStatusAtStart = QString::fromLatin1(qv::app::kStatusAtStart);
const QString kErrorBoxTitle = QString::fromLatin1(qv::app::kErrorBoxTitle);

// Texts from the engine and file names are in the local 8-bit encoding,
// device descriptions are the driver's 8-bit (Latin-1) texts.
QString FromLocal(const std::string& text) {
    return QString::fromLocal8Bit(text.data(), qsizetype(text.size()));
}

QFont FormFont(int pixels) {
    static const bool substituted = [] {
        QFont::insertSubstitutions(
            kFontFamily, {"Microsoft Sans Serif", "Liberation Sans", "Arial",
                          "DejaVu Sans Condensed", "DejaVu Sans", "Helvetica", "Sans Serif"});
        return true;
    }();
    (void)substituted;
    QFont font(kFontFamily);
    font.setPixelSize(pixels);
    return font;
}

// The status tooltip as rich text, which a tooltip wraps to a readable
// width, its lines kept; empty stays empty (no tooltip).
QString WrappingTip(const QString& tip) {
    if (tip.isEmpty())
        return tip;
    QString html = tip.toHtmlEscaped();
    html.replace('\n', QStringLiteral("<br>"));
    return QStringLiteral("<qt>") + html + QStringLiteral("</qt>");
}

// A label's text as shown: without the '&' that marks its mnemonic.
QString ShownText(const QLabel* label) {
    QString text = label->text();
    text.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    text.remove('&');
    text.replace(QChar(1), QChar('&'));
    return text;
}

// The narrowest a stand-in font is squeezed to.
constexpr int kMinStretch = 70;

// The labels' boxes are sized for the window's own font. When another font
// stands in and is wider, it is condensed just enough for every text to fit
// its box, so nothing is cut off and no control moves.
void FitFontToLabels(QWidget* owner, const QList<QLabel*>& labels) {
    QFont font = owner->font();
    if (QFontInfo(font).family() == kFontFamily)
        return;
    auto fits = [&labels](const QFont& f) {
        const QFontMetrics metrics(f);
        for (const QLabel* label : labels)
            if (metrics.horizontalAdvance(ShownText(label)) > label->width())
                return false;
        return true;
    };
    // Measured step by step: a condensed face of the family may take over.
    for (int stretch = 100; !fits(font) && stretch > kMinStretch; --stretch)
        font.setStretch(stretch - 1);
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

// The dropped files' names, in native form and encoded for the file system;
// empty when anything dropped is not a local file.
std::vector<std::string> DroppedFiles(const QMimeData* mime) {
    if (!mime || !mime->hasUrls())
        return {};
    std::vector<std::string> paths;
    for (const QUrl& url : mime->urls()) {
        if (!url.isLocalFile())
            return {};
        paths.push_back(
            QFile::encodeName(QDir::toNativeSeparators(url.toLocalFile())).toStdString());
    }
    return paths;
}

}  // namespace

namespace qv::ui {

DeviceComboBox::DeviceComboBox(QWidget* parent) : QComboBox(parent) {}

void DeviceComboBox::showPopup() {
    emit dropDown();
    QComboBox::showPopup();
}

}  // namespace qv::ui

TForm1::TForm1(std::shared_ptr<qv::Driver> driver, qv::RunOptions runOptions, QWidget* parent)
    : QWidget(parent) {
    InitUiResources();
    setObjectName("Form1");
    setWindowTitle(qv::app::kCaptionAtCreation);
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

    qv::app::FormView& view = *this;
    m_controller = std::make_unique<qv::app::FormController>(view, std::move(driver), runOptions);
    FormCreate();
}

TForm1::~TForm1() {
    // A run is not abandoned half way: the controller stops it and waits
    // until it has closed the module.
    m_controller.reset();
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

    Label1 = label("Label1", "&File name for loading", 16, 8, 97, 13, Panel1);

    Edit1 = new QLineEdit(kFileMask, Panel1);
    place(Edit1, "Edit1", 16, 24, 121, 21);
    // Drops go to the window, which takes only .rbf files.
    Edit1->setAcceptDrops(false);
    // The box is narrower than most paths: the whole one is in its tooltip.
    connect(Edit1, &QLineEdit::textChanged, Edit1, [this](const QString& text) {
        Edit1->setToolTip(text == kFileMask ? QString() : text);
    });
    Label1->setBuddy(Edit1);

    Button3 = new QPushButton("&Browse", Panel1);
    place(Button3, "Button3", 152, 22, 75, 25);

    Label2 = label("Label2", "&Device Name", 16, 56, 65, 13, Panel1);

    ComboBox1 = new qv::ui::DeviceComboBox(Panel1);
    place(ComboBox1, "ComboBox1", 16, 72, 121, 21);
    ComboBox1->setEditable(true);
    ComboBox1->setInsertPolicy(QComboBox::NoInsert);
    ComboBox1->setItemDelegate(new FixedHeightDelegate(ComboBox1));
    ComboBox1->lineEdit()->setAcceptDrops(false);
    // What is typed stays as typed: completing it to an item would turn a
    // description that twins share into the first twin's item, which names
    // that module alone.
    ComboBox1->setCompleter(nullptr);
    Label2->setBuddy(ComboBox1);

    Button1 = new QPushButton("&Program", Panel1);
    place(Button1, "Button1", 16, 104, 75, 25);

    Button2 = new QPushButton("&Reset", Panel1);
    place(Button2, "Button2", 104, 104, 75, 25);

    Label3 = label("Label3", "Status :", 16, 144, 55, 20, Panel1);
    Label3->setFont(FormFont(kStatusFontPixels));

    Label4 =
        label("Label4", kStatusAtStart, 76, 144, kStatusLineMinWidth, kStatusLineHeight, Panel1);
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
    // Only a file that exists can be chosen.
    OpenDialog1->setFileMode(QFileDialog::ExistingFile);
    // Bitstreams are named .rbf in any letter case; a case-sensitive file
    // system must not hide "design.rbf" behind "*.RBF".
    OpenDialog1->setNameFilter("RBF (*.rbf *.RBF)");
    OpenDialog1->setFilter(OpenDialog1->filter() & ~QDir::CaseSensitive);

    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
    connect(Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
    connect(ComboBox1, &qv::ui::DeviceComboBox::dropDown, this, &TForm1::ComboBox1DropDown);

    // The context menu from the keyboard, wherever the focus is in the
    // window. (Where the platform turns the menu key into a context menu
    // event of its own, that event comes first and its menu takes the key.)
    for (const QKeySequence& keys :
         {QKeySequence(Qt::Key_Menu), QKeySequence(Qt::SHIFT | Qt::Key_F10)}) {
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, &TForm1::ShowSettingsMenuAtFocus);
    }

    // Tab order: Program, file name, Reset, Browse, device.
    setTabOrder(Button1, Edit1);
    setTabOrder(Edit1, Button2);
    setTabOrder(Button2, Button3);
    setTabOrder(Button3, ComboBox1);
    Button1->setFocus(Qt::OtherFocusReason);
}

void TForm1::FormCreate() {
    m_controller->FormCreate();
}

void TForm1::ComboBox1DropDown() {
    m_controller->ComboBox1DropDown();
}

void TForm1::RefreshDeviceList() {
    m_controller->RefreshDeviceList();
}

void TForm1::Button1Click() {
    m_controller->Button1Click();
}

void TForm1::Button2Click() {
    m_controller->Button2Click();
}

void TForm1::Button3Click() {
    m_controller->Button3Click();
}

// ---- the view ----

void TForm1::SetStatus(const std::string& text, const std::string& tip) {
    const QString shown = FromLocal(text);
    Label4->setText(shown);
    Label4->setToolTip(WrappingTip(FromLocal(tip)));
    // The status line widens with its text, from its place.
    const int width = std::max(kStatusLineMinWidth, Label4->fontMetrics().horizontalAdvance(shown));
    Label4->resize(width, kStatusLineHeight);
}

void TForm1::SetCaption(const std::string& caption) {
    setWindowTitle(FromLocal(caption));
}

void TForm1::ShowError(const std::string& message) {
    qv::ui::MessageBox::critical(this, kErrorBoxTitle, FromLocal(message));
}

std::optional<std::string> TForm1::ChooseFile(const std::string& folder) {
    if (!folder.empty())
        OpenDialog1->setDirectory(QFile::decodeName(QByteArray::fromStdString(folder)));
    const std::optional<QString> chosen = qv::ui::FileDialog::chooseFile(OpenDialog1);
    if (!chosen)
        return std::nullopt;
    return QFile::encodeName(QDir::toNativeSeparators(*chosen)).toStdString();
}

void TForm1::ClearDeviceList() {
    ComboBox1->clear();
    ComboBox1->clearEditText();
}

void TForm1::FillDeviceList(const std::vector<std::string>& names) {
    for (const std::string& name : names)
        ComboBox1->addItem(QString::fromLatin1(name.data(), qsizetype(name.size())));
    // Adding items must not pick one: the device is chosen anew each time.
    ComboBox1->setCurrentIndex(-1);
    ComboBox1->clearEditText();
}

std::string TForm1::DeviceText() const {
    return ComboBox1->currentText().toLatin1().toStdString();
}

std::string TForm1::FileText() const {
    return QFile::encodeName(Edit1->text()).toStdString();
}

void TForm1::SetFileText(const std::string& text) {
    Edit1->setText(QFile::decodeName(QByteArray::fromStdString(text)));
}

void TForm1::SetRunControlsEnabled(bool enabled) {
    if (!enabled)
        m_focusBeforeRun = focusWidget();
    Button1->setEnabled(enabled);
    Button2->setEnabled(enabled);
    Button3->setEnabled(enabled);
    ComboBox1->setEnabled(enabled);
    // Back to the control that had the focus before the run took it away.
    if (enabled && m_focusBeforeRun)
        m_focusBeforeRun->setFocus(Qt::OtherFocusReason);
}

void TForm1::ShowProgress(int maximum, int value) {
    ProgressBar1->setRange(0, maximum);
    ProgressBar1->setValue(value);
    ProgressBar1->show();
}

void TForm1::CloseWindow() {
    close();
}

void TForm1::RunFinished(bool passed) {
    emit runFinished(passed);
}

void TForm1::Post(std::function<void()> task) {
    QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
}

bool TForm1::OnGuiThread() const {
    return QThread::currentThread() == thread();
}

// ---- the context menu ----

void TForm1::ShowSettingsMenu(const QPoint& globalPos) {
    QMenu menu(this);
    menu.setObjectName("SettingsMenu");
    const qv::RunOptions& now = m_controller->Settings();
    // The choice is made once the menu has closed (a part name is asked for
    // in a dialog of its own).
    std::function<void()> chosen;
    auto item = [&menu, &chosen](QMenu* in, QActionGroup* group, const QString& text, bool checked,
                                 std::function<void()> choose) {
        QAction* action = in->addAction(text);
        action->setCheckable(true);
        action->setChecked(checked);
        group->addAction(action);
        connect(action, &QAction::triggered, &menu,
                [&chosen, choose = std::move(choose)] { chosen = choose; });
        return action;
    };

    auto* runs = new QActionGroup(&menu);
    const bool exact = now.policy == qv::StreamPolicy::Exact;
    item(&menu, runs, "Streamed run", !exact, [this] { m_controller->SetExactRun(false); });
    item(&menu, runs, "Exact run", exact, [this] { m_controller->SetExactRun(true); });
    menu.addSeparator();

    QMenu* dclk = menu.addMenu("DCLK");
    dclk->setObjectName("DclkMenu");
    auto* rates = new QActionGroup(dclk);
    // A --clock rate the menu does not offer is shown in its place among
    // them, fastest first.
    std::vector<std::uint32_t> offered = qv::app::MenuDclkRates();
    if (std::find(offered.begin(), offered.end(), now.dclkHz) == offered.end()) {
        offered.push_back(now.dclkHz);
        std::sort(offered.begin(), offered.end(), std::greater<>());
    }
    for (const std::uint32_t hz : offered)
        item(dclk, rates, QString::fromStdString(qv::app::DclkMenuText(hz)), hz == now.dclkHz,
             [this, hz] { m_controller->SetDclkHz(hz); });

    QMenu* fpga = menu.addMenu("FPGA");
    fpga->setObjectName("FpgaMenu");
    auto* fpgas = new QActionGroup(fpga);
    item(fpga, fpgas, "None", now.fpgaPart.empty() && now.fpgaFamily.empty(),
         [this] { m_controller->SetFpga(std::string()); });
    for (const std::string& family : qv::app::MenuFamilies())
        item(fpga, fpgas, QString::fromStdString(family),
             now.fpgaPart.empty() && now.fpgaFamily == family,
             [this, family] { m_controller->SetFpga(family); });
    item(fpga, fpgas, "Part...", !now.fpgaPart.empty(), [this] { AskForPart(); });
    menu.addSeparator();

    // A look at the chosen module's FPGA: its state in the status line.
    QAction* check = menu.addAction("Check FPGA state");
    connect(check, &QAction::triggered, &menu,
            [this, &chosen] { chosen = [this] { m_controller->CheckFpgaState(); }; });

    // During a run the settings stay as the run has them.
    const bool running = m_controller->RunInProgress();
    for (QAction* action : menu.actions()) action->setEnabled(!running);

    menu.exec(globalPos);
    if (chosen && !m_controller->RunInProgress())
        chosen();
}

void TForm1::ShowSettingsMenuAtFocus() {
    QWidget* focus = focusWidget();
    if (!focus || !isAncestorOf(focus))
        focus = Panel1;
    ShowSettingsMenu(focus->mapToGlobal(QPoint(0, focus->height())));
}

void TForm1::AskForPart() {
    const std::optional<QString> part = qv::ui::InputDialog::getText(
        this, "FPGA part", "The FPGA part the file is for (e.g. 5CEA4):",
        QString::fromStdString(m_controller->Settings().fpgaPart));
    if (part && !part->trimmed().isEmpty())
        m_controller->SetFpga(part->trimmed().toStdString());
}

// ---- events ----

void TForm1::contextMenuEvent(QContextMenuEvent* event) {
    // Right-click on the panel or its labels (the edit boxes have their own
    // menus), or the keyboard's menu key where the platform makes it an
    // event.
    ShowSettingsMenu(event->globalPos());
    event->accept();
}

void TForm1::closeEvent(QCloseEvent* event) {
    // During a run the run stops, and the window closes once the run has
    // closed the module.
    if (m_controller->CloseRequested()) {
        event->accept();
        emit closed();
    } else {
        event->ignore();
    }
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
    if (m_outerSizeApplied || !isVisible())
        return;
    // The window manager's frame is known only once the window is shown.
    const QSize frame = frameGeometry().size() - geometry().size();
    if (frame.width() <= 0 && frame.height() <= 0)
        return;
    m_outerSizeApplied = true;
    resize(kOuterWidth - frame.width(), kOuterHeight - frame.height());
}

void TForm1::dragEnterEvent(QDragEnterEvent* event) {
    if (qv::app::AcceptsDroppedFiles(DroppedFiles(event->mimeData())))
        event->acceptProposedAction();
}

void TForm1::dropEvent(QDropEvent* event) {
    if (m_controller->FilesDropped(DroppedFiles(event->mimeData())))
        event->acceptProposedAction();
}
