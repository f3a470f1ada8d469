#include "form1.h"

#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <utility>

#include "dialogs.h"
#include "front.h"
#include "text.h"
#include "unicode.h"

namespace qv::win32 {

std::function<void(TForm1&)> TForm1::beforeFormCreate;

namespace {

// Posted to the form when tasks wait in its queue.
constexpr UINT kRunTasksMessage = WM_APP + 1;

// The layout at 96 dpi, in pixels. The form's outer size; the panel in the
// form's client area; every other control in the panel.
constexpr int kOuterWidth = 302;
constexpr int kOuterHeight = 234;
constexpr int kFontHeight = -11;
constexpr int kStatusFontHeight = -16;
constexpr const wchar_t* kFontFace = L"MS Sans Serif";
constexpr int kComboItemHeight = 13;
constexpr int kComboListHeight = 150;  // the dropped list, below the field
constexpr int kStatusLineMinWidth = 24;
constexpr int kStatusLineHeight = 20;
constexpr int kTipWidth = 400;  // a tooltip wider than this breaks its lines

struct Place {
    HWND TForm1::*control;
    int left, top, width, height;
};

constexpr Place kPlaces[] = {
    {&TForm1::Panel1, 8, 8, 281, 193},
    {&TForm1::Label1, 16, 8, 97, 13},
    {&TForm1::Edit1, 16, 24, 121, 21},
    {&TForm1::Button3, 152, 22, 75, 25},
    {&TForm1::Label2, 16, 56, 65, 13},
    {&TForm1::ComboBox1, 16, 72, 121, 21},
    {&TForm1::Button1, 16, 104, 75, 25},
    {&TForm1::Button2, 104, 104, 75, 25},
    {&TForm1::Label3, 16, 144, 55, 20},
    {&TForm1::Label4, 76, 144, kStatusLineMinWidth, kStatusLineHeight},
    {&TForm1::ProgressBar1, 16, 172, 249, 13},
};

// GetDpiForWindow where the system has it (Windows 10 1607 on), else the
// system's DPI; looked up at run time so the program still starts on older
// systems.
UINT DpiOf(HWND window) {
    using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
    static const auto getDpiForWindow = reinterpret_cast<GetDpiForWindowFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    if (getDpiForWindow && window) {
        if (const UINT dpi = getDpiForWindow(window))
            return dpi;
    }
    HDC screen = GetDC(nullptr);
    const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 0;
    if (screen)
        ReleaseDC(nullptr, screen);
    return dpi > 0 ? UINT(dpi) : 96;
}

// A condensed font (width > 0) is asked for in an outline face, which can be
// condensed; a bitmap face cannot.
HFONT MakeFont(int height, int width = 0) {
    return CreateFontW(height, width, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       width > 0 ? OUT_TT_ONLY_PRECIS : OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                       DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, kFontFace);
}

// The narrowest a stand-in font is squeezed to, in percent of its width.
// Character widths are whole pixels, so at 11 pixels one step is a sixth.
constexpr int kMinStretch = 60;

// Whether every label's text fits its box in `font`: the text as drawn,
// without the '&' that marks a label's mnemonic.
bool LabelsFit(HFONT font, std::initializer_list<HWND> labels) {
    HDC dc = GetDC(nullptr);
    HGDIOBJ old = SelectObject(dc, font);
    bool fit = true;
    for (HWND label : labels) {
        RECT box;
        GetClientRect(label, &box);
        wchar_t text[256] = {};
        const int n = GetWindowTextW(label, text, 256);
        const bool noPrefix = (GetWindowLongPtrW(label, GWL_STYLE) & SS_NOPREFIX) != 0;
        RECT extent{0, 0, 0, 0};
        DrawTextW(dc, text, n, &extent,
                  DT_CALCRECT | DT_SINGLELINE | DT_LEFT | (noPrefix ? DT_NOPREFIX : 0));
        fit = fit && extent.right - extent.left <= box.right - box.left;
    }
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    return fit;
}

// The labels' boxes are sized for the window's own font. Where another font
// stands in for it and is wider, the font is condensed just enough for every
// text to fit its box, so nothing is cut off and no control moves.
HFONT FitFontToLabels(HFONT font, int height, std::initializer_list<HWND> labels) {
    if (LabelsFit(font, labels))
        return font;
    HDC dc = GetDC(nullptr);
    HGDIOBJ old = SelectObject(dc, font);
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    const int normal = metrics.tmAveCharWidth;
    for (int width = normal; width > 0 && width * 100 >= normal * kMinStretch; --width) {
        HFONT narrower = MakeFont(height, width);
        if (LabelsFit(narrower, labels)) {
            DeleteObject(font);
            return narrower;
        }
        DeleteObject(narrower);
    }
    return font;
}

std::wstring WindowText(HWND window) {
    const int n = GetWindowTextLengthW(window);
    std::wstring text(std::size_t(n) + 1, L'\0');
    const int got = GetWindowTextW(window, text.data(), n + 1);
    text.resize(std::size_t(std::max(0, got)));
    return text;
}

// The text a tooltip control holds for the tool `tool` of window `owner`.
std::wstring ToolText(HWND tip, HWND owner, HWND tool) {
    wchar_t buffer[4096] = {};
    TTTOOLINFOW info{};
    info.cbSize = TTTOOLINFOW_V2_SIZE;
    info.hwnd = owner;
    info.uId = reinterpret_cast<UINT_PTR>(tool);
    info.lpszText = buffer;
    SendMessageW(tip, TTM_GETTEXTW, WPARAM(sizeof buffer / sizeof buffer[0]),
                 reinterpret_cast<LPARAM>(&info));
    return buffer;
}

void SetToolText(HWND tip, HWND owner, HWND tool, const std::wstring& text) {
    TTTOOLINFOW info{};
    info.cbSize = TTTOOLINFOW_V2_SIZE;
    info.hwnd = owner;
    info.uId = reinterpret_cast<UINT_PTR>(tool);
    info.lpszText = const_cast<wchar_t*>(text.c_str());
    SendMessageW(tip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&info));
}

// A tooltip for `tool`, a control in `owner`, that shows when the mouse
// rests on it.
HWND MakeTooltip(HINSTANCE instance, HWND form, HWND owner, HWND tool) {
    HWND tip =
        CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                        WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP, CW_USEDEFAULT, CW_USEDEFAULT,
                        CW_USEDEFAULT, CW_USEDEFAULT, form, nullptr, instance, nullptr);
    TTTOOLINFOW info{};
    info.cbSize = TTTOOLINFOW_V2_SIZE;
    info.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    info.hwnd = owner;
    info.uId = reinterpret_cast<UINT_PTR>(tool);
    info.lpszText = const_cast<wchar_t*>(L"");
    SendMessageW(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&info));
    return tip;
}

// "30 MHz", "12.5 MHz", "0.01 MHz".
std::wstring MhzText(std::uint32_t hz) {
    std::wstring text = std::to_wstring(hz / 1000000);
    if (const std::uint32_t rest = hz % 1000000) {
        std::wstring digits = std::to_wstring(rest);
        digits.insert(0, 6 - digits.size(), L'0');
        digits.erase(digits.find_last_not_of(L'0') + 1);
        text += L"." + digits;
    }
    return text + L" MHz";
}

// A menu item's text for a name: an '&' in it is shown, not a mnemonic.
std::wstring MenuText(const std::string& name) {
    std::wstring text;
    for (wchar_t c : platform::WideFromUtf8Lossy(name)) {
        if (c == L'&')
            text += L'&';
        text += c;
    }
    return text;
}

bool SameLetters(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// One of a group of items, the chosen one with a bullet.
void AddRadioItem(HMENU menu, UINT id, const std::wstring& text, bool checked) {
    MENUITEMINFOW item{};
    item.cbSize = sizeof item;
    item.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_STRING;
    item.fType = MFT_STRING | MFT_RADIOCHECK;
    item.fState = checked ? MFS_CHECKED : MFS_UNCHECKED;
    item.wID = id;
    item.dwTypeData = const_cast<wchar_t*>(text.c_str());
    InsertMenuItemW(menu, UINT(GetMenuItemCount(menu)), TRUE, &item);
}

constexpr const wchar_t* kPanelFontProperty = L"QuorvanePanelFont";

// The panel: a raised one-pixel bevel on the button face. Its controls'
// notifications go on to the form.
LRESULT CALLBACK PanelProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_COMMAND:
        case WM_NOTIFY:
        case WM_CTLCOLORSTATIC:
        case WM_CTLCOLORBTN:
        case WM_CTLCOLOREDIT:
        case WM_CTLCOLORLISTBOX:
            return SendMessageW(GetParent(window), message, wParam, lParam);
        // The panel keeps the font it is given, as a form's panel does.
        case WM_SETFONT:
            SetPropW(window, kPanelFontProperty, reinterpret_cast<HANDLE>(wParam));
            return 0;
        case WM_GETFONT:
            return reinterpret_cast<LRESULT>(GetPropW(window, kPanelFontProperty));
        case WM_NCDESTROY:
            RemovePropW(window, kPanelFontProperty);
            break;
        case WM_PAINT: {
            PAINTSTRUCT paint;
            HDC dc = BeginPaint(window, &paint);
            RECT client;
            GetClientRect(window, &client);
            DrawEdge(dc, &client, BDR_RAISEDINNER, BF_RECT);
            EndPaint(window, &paint);
            return 0;
        }
        default:
            break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

bool RegisterFormClasses(HINSTANCE instance) {
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_WIN95_CLASSES;
    InitCommonControlsEx(&controls);

    WNDCLASSEXW existing{};
    existing.cbSize = sizeof existing;
    if (!GetClassInfoExW(instance, kFormClass, &existing)) {
        WNDCLASSEXW form{};
        form.cbSize = sizeof form;
        form.style = CS_HREDRAW | CS_VREDRAW;
        form.lpfnWndProc = FormProc;
        form.hInstance = instance;
        form.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(IDI_QUORVANE));
        form.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IDI_QUORVANE),
                                                     IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                                     GetSystemMetrics(SM_CYSMICON), 0));
        if (!form.hIcon)
            form.hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
        form.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
        form.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        form.lpszClassName = kFormClass;
        if (!RegisterClassExW(&form))
            return false;
    }
    if (!GetClassInfoExW(instance, kPanelClass, &existing)) {
        WNDCLASSEXW panel{};
        panel.cbSize = sizeof panel;
        panel.lpfnWndProc = PanelProc;
        panel.hInstance = instance;
        panel.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
        panel.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        panel.lpszClassName = kPanelClass;
        if (!RegisterClassExW(&panel))
            return false;
    }
    return true;
}

TForm1::TForm1(HINSTANCE instance, std::shared_ptr<qv::Driver> driver, qv::RunOptions runOptions)
    : m_instance(instance), m_guiThread(GetCurrentThreadId()), m_startDclkHz(runOptions.dclkHz) {
    RegisterFormClasses(instance);
    m_faceBrush = GetSysColorBrush(COLOR_BTNFACE);
    const UINT systemDpi = DpiOf(nullptr);
    // Sizeable frame, system menu, minimise and maximise.
    CreateWindowExW(0, kFormClass, platform::WideFromUtf8Lossy(qv::app::kCaptionAtCreation).c_str(),
                    WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, CW_USEDEFAULT, CW_USEDEFAULT,
                    MulDiv(kOuterWidth, int(systemDpi), 96),
                    MulDiv(kOuterHeight, int(systemDpi), 96), nullptr, nullptr, instance, this);
    if (!Form1)
        return;
    CreateControls();
    Layout(DpiOf(Form1));
    DragAcceptFiles(Form1, TRUE);

    qv::app::FormView& view = *this;
    m_controller = std::make_unique<qv::app::FormController>(view, std::move(driver), runOptions);
    if (beforeFormCreate)
        beforeFormCreate(*this);
    FormCreate();
}

TForm1::~TForm1() {
    // A run is not abandoned half way: the controller stops it and waits
    // until it has closed the module.
    m_controller.reset();
    if (Form1 && IsWindow(Form1))
        DestroyWindow(Form1);
    if (m_font)
        DeleteObject(m_font);
    if (m_statusFont)
        DeleteObject(m_statusFont);
    std::lock_guard<std::mutex> lock(m_tasksMutex);
    m_tasks.clear();
}

void TForm1::CreateControls() {
    auto create = [this](DWORD exStyle, const wchar_t* cls, const wchar_t* text, DWORD style,
                         HWND parent, int id) {
        return CreateWindowExW(exStyle, cls, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0,
                               parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                               m_instance, nullptr);
    };
    Panel1 = create(WS_EX_CONTROLPARENT, kPanelClass, L"", WS_CLIPSIBLINGS, Form1, IDC_PANEL1);
    // Created in the tab order: Program, file name, Reset, Browse, device.
    // A label's mnemonic moves the focus to the next control that takes it,
    // so each label comes just before the control it names.
    Button1 = create(0, L"BUTTON", L"&Program", WS_TABSTOP | BS_PUSHBUTTON, Panel1, IDC_BUTTON1);
    const DWORD label = SS_LEFTNOWORDWRAP | SS_NOPREFIX;
    const DWORD mnemonicLabel = SS_LEFTNOWORDWRAP;
    Label1 = create(0, L"STATIC", L"&File name for loading", mnemonicLabel, Panel1, IDC_LABEL1);
    Edit1 =
        create(WS_EX_CLIENTEDGE, L"EDIT", platform::WideFromUtf8Lossy(qv::app::kFileMask).c_str(),
               WS_TABSTOP | ES_AUTOHSCROLL | ES_LEFT, Panel1, IDC_EDIT1);
    Button2 = create(0, L"BUTTON", L"&Reset", WS_TABSTOP | BS_PUSHBUTTON, Panel1, IDC_BUTTON2);
    Button3 = create(0, L"BUTTON", L"&Browse", WS_TABSTOP | BS_PUSHBUTTON, Panel1, IDC_BUTTON3);
    Label2 = create(0, L"STATIC", L"&Device Name", mnemonicLabel, Panel1, IDC_LABEL2);
    // A drop-down list with editable text.
    ComboBox1 =
        create(0, L"COMBOBOX", L"", WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWN | CBS_AUTOHSCROLL,
               Panel1, IDC_COMBOBOX1);
    Label3 = create(0, L"STATIC", L"Status :", label, Panel1, IDC_LABEL3);
    // Six blanks at start; SS_NOTIFY lets the tooltip see the mouse.
    Label4 = create(0, L"STATIC", platform::WideFromUtf8Lossy(qv::app::kStatusAtStart).c_str(),
                    label | SS_NOTIFY, Panel1, IDC_LABEL4);
    // Below the status line; shown from the first Program.
    ProgressBar1 = CreateWindowExW(0, PROGRESS_CLASSW, L"", WS_CHILD, 0, 0, 0, 0, Panel1,
                                   reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDC_PROGRESSBAR1)),
                                   m_instance, nullptr);
    SendMessageW(ProgressBar1, PBM_SETRANGE32, 0, 1);
    SendMessageW(ProgressBar1, PBM_SETPOS, 0, 0);

    StatusTip1 = MakeTooltip(m_instance, Form1, Panel1, Label4);
    FileTip1 = MakeTooltip(m_instance, Form1, Panel1, Edit1);
    UpdateFileTip();

    m_focus = Button1;
    SetFocus(Button1);
}

int TForm1::Scale(int pixels) const {
    return MulDiv(pixels, int(m_dpi), 96);
}

void TForm1::Layout(UINT dpi) {
    m_dpi = dpi;
    HFONT oldFont = m_font, oldStatusFont = m_statusFont;
    // The labels are placed first, so their boxes can be measured.
    for (const Place& p : kPlaces)
        if (p.control == &TForm1::Label1 || p.control == &TForm1::Label2 ||
            p.control == &TForm1::Label3)
            SetWindowPos(this->*p.control, nullptr, Scale(p.left), Scale(p.top), Scale(p.width),
                         Scale(p.height), SWP_NOZORDER | SWP_NOACTIVATE);
    m_font =
        FitFontToLabels(MakeFont(-Scale(-kFontHeight)), -Scale(-kFontHeight), {Label1, Label2});
    m_statusFont =
        FitFontToLabels(MakeFont(-Scale(-kStatusFontHeight)), -Scale(-kStatusFontHeight), {Label3});
    for (HWND control :
         {Panel1, Label1, Label2, Edit1, Button1, Button2, Button3, ComboBox1, ProgressBar1})
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(m_font), FALSE);
    SendMessageW(Label3, WM_SETFONT, reinterpret_cast<WPARAM>(m_statusFont), FALSE);
    SendMessageW(Label4, WM_SETFONT, reinterpret_cast<WPARAM>(m_statusFont), FALSE);
    SendMessageW(StatusTip1, WM_SETFONT, reinterpret_cast<WPARAM>(m_font), FALSE);
    SendMessageW(FileTip1, WM_SETFONT, reinterpret_cast<WPARAM>(m_font), FALSE);
    // The status tip's lines break at this width; the file tip shows the
    // path on one line.
    SendMessageW(StatusTip1, TTM_SETMAXTIPWIDTH, 0, Scale(kTipWidth));
    if (oldFont)
        DeleteObject(oldFont);
    if (oldStatusFont)
        DeleteObject(oldStatusFont);

    for (const Place& p : kPlaces) {
        int height = Scale(p.height);
        if (p.control == &TForm1::ComboBox1)
            height += Scale(kComboListHeight);
        SetWindowPos(this->*p.control, nullptr, Scale(p.left), Scale(p.top), Scale(p.width), height,
                     SWP_NOZORDER | SWP_NOACTIVATE);
    }
    // The drop-down's items are 13 pixels high, its field 21 (the field's
    // height follows the height of its text, which is set to fit).
    SendMessageW(ComboBox1, CB_SETITEMHEIGHT, 0, Scale(kComboItemHeight));
    for (int attempt = 0; attempt < 3; ++attempt) {
        RECT field;
        GetWindowRect(ComboBox1, &field);
        const int missing = Scale(21) - (field.bottom - field.top);
        if (missing == 0)
            break;
        const LRESULT text = SendMessageW(ComboBox1, CB_GETITEMHEIGHT, WPARAM(-1), 0);
        if (text == CB_ERR || text + missing <= 0)
            break;
        SendMessageW(ComboBox1, CB_SETITEMHEIGHT, WPARAM(-1), text + missing);
    }
    // Six blanks at start in a 24-pixel box; from the first status on the
    // box fits its text.
    if (m_statusSet)
        FitStatusLine();
    InvalidateRect(Form1, nullptr, TRUE);
}

void TForm1::FitStatusLine() {
    // The status line widens with its text, from its place.
    const std::wstring text = WindowText(Label4);
    SIZE extent{0, 0};
    if (HDC dc = GetDC(Label4)) {
        HGDIOBJ old = SelectObject(dc, m_statusFont);
        GetTextExtentPoint32W(dc, text.c_str(), int(text.size()), &extent);
        SelectObject(dc, old);
        ReleaseDC(Label4, dc);
    }
    const int width = std::max(Scale(kStatusLineMinWidth), int(extent.cx));
    SetWindowPos(Label4, nullptr, 0, 0, width, Scale(kStatusLineHeight),
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    InvalidateRect(Label4, nullptr, TRUE);
}

std::wstring TForm1::StatusTip() const {
    return ToolText(StatusTip1, Panel1, Label4);
}

std::wstring TForm1::FileTip() const {
    return ToolText(FileTip1, Panel1, Edit1);
}

void TForm1::UpdateFileTip() {
    if (!FileTip1)
        return;
    std::wstring text = WindowText(Edit1);
    if (text == platform::WideFromUtf8Lossy(qv::app::kFileMask))
        text.clear();
    SetToolText(FileTip1, Panel1, Edit1, text);
}

// ---- handlers ----

void TForm1::FormCreate() {
    m_controller->FormCreate();
}
void TForm1::ComboBox1DropDown() {
    m_controller->ComboBox1DropDown();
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
void TForm1::RefreshDeviceList() {
    m_controller->RefreshDeviceList();
}

void TForm1::OnCommand(int id, int code) {
    // Typed, browsed, dropped or named at start, the whole name is in the tip.
    if (id == IDC_EDIT1 && code == EN_CHANGE)
        UpdateFileTip();
    if (!m_controller)
        return;
    if (id == IDC_BUTTON1 && code == BN_CLICKED)
        Button1Click();
    else if (id == IDC_BUTTON2 && code == BN_CLICKED)
        Button2Click();
    else if (id == IDC_BUTTON3 && code == BN_CLICKED)
        Button3Click();
    else if (id == IDC_COMBOBOX1 && code == CBN_DROPDOWN)
        ComboBox1DropDown();
}

HMENU TForm1::BuildContextMenu() {
    const qv::RunOptions& settings = m_controller->Settings();
    HMENU menu = CreatePopupMenu();
    const bool exact = settings.policy == qv::StreamPolicy::Exact;
    AddRadioItem(menu, IDM_STREAMED_RUN, L"&Streamed run", !exact);
    AddRadioItem(menu, IDM_EXACT_RUN, L"&Exact run", exact);
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);

    // The menu's rates, fastest first, with the start rate in its place
    // among them when it is none of them.
    HMENU dclk = CreatePopupMenu();
    m_menuRates = qv::app::MenuDclkRates();
    const bool startRateListed =
        std::find(m_menuRates.begin(), m_menuRates.end(), m_startDclkHz) != m_menuRates.end();
    bool startRateShown = startRateListed;
    for (std::size_t i = 0; i < m_menuRates.size(); ++i) {
        if (!startRateShown && m_startDclkHz > m_menuRates[i]) {
            AddRadioItem(dclk, IDM_DCLK_START_RATE, MhzText(m_startDclkHz),
                         settings.dclkHz == m_startDclkHz);
            startRateShown = true;
        }
        if (IDM_DCLK_FIRST + i <= IDM_DCLK_LAST)
            AddRadioItem(dclk, UINT(IDM_DCLK_FIRST + i), MhzText(m_menuRates[i]),
                         settings.dclkHz == m_menuRates[i]);
    }
    if (!startRateShown)
        AddRadioItem(dclk, IDM_DCLK_START_RATE, MhzText(m_startDclkHz),
                     settings.dclkHz == m_startDclkHz);
    AppendMenuW(menu, MF_POPUP | MF_STRING, reinterpret_cast<UINT_PTR>(dclk), L"&DCLK");

    // None, the families, a part: the one the runs are for has the bullet.
    HMENU fpga = CreatePopupMenu();
    m_menuFamilies = qv::app::MenuFamilies();
    const bool part = !settings.fpgaPart.empty();
    AddRadioItem(fpga, IDM_FPGA_NONE, L"&None", !part && settings.fpgaFamily.empty());
    for (std::size_t i = 0; i < m_menuFamilies.size(); ++i)
        if (IDM_FPGA_FIRST_FAMILY + i <= IDM_FPGA_LAST_FAMILY)
            AddRadioItem(fpga, UINT(IDM_FPGA_FIRST_FAMILY + i), MenuText(m_menuFamilies[i]),
                         !part && SameLetters(settings.fpgaFamily, m_menuFamilies[i]));
    AddRadioItem(fpga, IDM_FPGA_PART, L"&Part...", part);
    AppendMenuW(menu, MF_POPUP | MF_STRING, reinterpret_cast<UINT_PTR>(fpga), L"&FPGA");
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    // A look at the chosen module's FPGA: its state in the status line.
    AppendMenuW(menu, MF_STRING, IDM_CHECK_FPGA_STATE, L"&Check FPGA state");
    return menu;
}

void TForm1::ShowContextMenu(POINT at) {
    // A run goes out as it was started: nothing of it changes until its
    // result is shown.
    if (!m_controller || m_controller->RunInProgress())
        return;
    if (at.x == -1 && at.y == -1) {
        // From the keyboard: below the left of the focused control.
        HWND focus = GetFocus();
        RECT box;
        if (focus && IsChild(Form1, focus) && GetWindowRect(focus, &box)) {
            at = {box.left, box.bottom};
        } else {
            GetWindowRect(Panel1, &box);
            at = {box.left + Scale(8), box.top + Scale(8)};
        }
    }
    HMENU menu = BuildContextMenu();
    const UINT command = PopupMenu::Track(Form1, menu, at);
    DestroyMenu(menu);
    if (command != 0)
        OnMenuCommand(command);
}

void TForm1::OnMenuCommand(UINT id) {
    if (!m_controller || m_controller->RunInProgress())
        return;
    qv::app::FormController& controller = *m_controller;
    if (id == IDM_STREAMED_RUN || id == IDM_EXACT_RUN) {
        controller.SetExactRun(id == IDM_EXACT_RUN);
    } else if (id >= IDM_DCLK_FIRST && id <= IDM_DCLK_LAST) {
        if (id - IDM_DCLK_FIRST < m_menuRates.size())
            controller.SetDclkHz(m_menuRates[id - IDM_DCLK_FIRST]);
    } else if (id == IDM_DCLK_START_RATE) {
        controller.SetDclkHz(m_startDclkHz);
    } else if (id == IDM_FPGA_NONE) {
        controller.SetFpga(std::string());
    } else if (id >= IDM_FPGA_FIRST_FAMILY && id <= IDM_FPGA_LAST_FAMILY) {
        if (id - IDM_FPGA_FIRST_FAMILY < m_menuFamilies.size())
            controller.SetFpga(m_menuFamilies[id - IDM_FPGA_FIRST_FAMILY]);
    } else if (id == IDM_CHECK_FPGA_STATE) {
        controller.CheckFpgaState();
    } else if (id == IDM_FPGA_PART) {
        // The controller refuses a name its catalogue does not have, in a
        // box of its own; an empty name changes nothing.
        const std::optional<std::wstring> name = PartDialog::Ask(
            Form1, m_instance, platform::WideFromUtf8Lossy(controller.Settings().fpgaPart));
        if (name && !name->empty())
            controller.SetFpga(platform::Utf8FromWideLossy(*name));
    }
}

void TForm1::OnDropFiles(HDROP drop) {
    std::vector<std::string> paths;
    const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
    for (UINT i = 0; i < count; ++i) {
        const UINT n = DragQueryFileW(drop, i, nullptr, 0);
        std::wstring name(std::size_t(n) + 1, L'\0');
        DragQueryFileW(drop, i, name.data(), n + 1);
        name.resize(n);
        paths.push_back(platform::Utf8FromWideLossy(name));
    }
    DragFinish(drop);
    if (m_controller)
        m_controller->FilesDropped(paths);
}

void TForm1::FileNamedAtStart(const std::wstring& path) {
    if (m_controller)
        m_controller->FileNamedAtStart(platform::Utf8FromWideLossy(path));
}

// ---- the view ----

void TForm1::SetStatus(const std::string& text, const std::string& tip) {
    SetWindowTextW(Label4, platform::WideFromUtf8Lossy(text).c_str());
    m_statusSet = true;
    FitStatusLine();
    SetToolText(StatusTip1, Panel1, Label4, platform::WideFromUtf8Lossy(tip));
}

void TForm1::SetCaption(const std::string& caption) {
    SetWindowTextW(Form1, platform::WideFromUtf8Lossy(caption).c_str());
}

void TForm1::ShowError(const std::string& message) {
    MessageBoxes::Show(Form1, platform::WideFromUtf8Lossy(message),
                       platform::WideFromUtf8Lossy(qv::app::kErrorBoxTitle), MB_OK | MB_ICONERROR);
}

std::optional<std::string> TForm1::ChooseFile(const std::string& folder) {
    const std::optional<std::wstring> chosen =
        OpenFileDialog::Choose(Form1, WindowText(Edit1), platform::WideFromUtf8Lossy(folder));
    if (!chosen)
        return std::nullopt;
    return platform::Utf8FromWideLossy(*chosen);
}

void TForm1::ClearDeviceList() {
    SendMessageW(ComboBox1, CB_RESETCONTENT, 0, 0);
    SetWindowTextW(ComboBox1, L"");
}

void TForm1::FillDeviceList(const std::vector<std::string>& names) {
    for (const std::string& name : names)
        SendMessageW(ComboBox1, CB_ADDSTRING, 0,
                     reinterpret_cast<LPARAM>(FromLatin1(name).c_str()));
    // Adding items must not pick one: the device is chosen anew each time.
    SendMessageW(ComboBox1, CB_SETCURSEL, WPARAM(-1), 0);
    SetWindowTextW(ComboBox1, L"");
}

std::string TForm1::DeviceText() const {
    return ToLatin1(WindowText(ComboBox1));
}

// File names are UTF-8 beyond the window: any name the box can hold reaches
// the file it names.
std::string TForm1::FileText() const {
    return platform::Utf8FromWideLossy(WindowText(Edit1));
}

void TForm1::SetFileText(const std::string& text) {
    SetWindowTextW(Edit1, platform::WideFromUtf8Lossy(text).c_str());
}

void TForm1::SetRunControlsEnabled(bool enabled) {
    if (!enabled) {
        HWND focus = GetFocus();
        m_focusBeforeRun = focus && IsChild(Form1, focus) ? focus : nullptr;
    }
    for (HWND control : {Button1, Button2, Button3, ComboBox1}) EnableWindow(control, enabled);
    // Back to the control that had the focus before the run took it away.
    if (enabled && m_focusBeforeRun && IsWindow(m_focusBeforeRun) && GetActiveWindow() == Form1)
        SetFocus(m_focusBeforeRun);
}

void TForm1::ShowProgress(int maximum, int value) {
    SendMessageW(ProgressBar1, PBM_SETRANGE32, 0, maximum);
    SendMessageW(ProgressBar1, PBM_SETPOS, WPARAM(value), 0);
    if (!m_progressShown) {
        m_progressShown = true;
        ShowWindow(ProgressBar1, SW_SHOWNA);
    }
}

void TForm1::CloseWindow() {
    if (Form1 && IsWindow(Form1))
        DestroyWindow(Form1);
}

void TForm1::Post(std::function<void()> task) {
    bool wake;
    {
        std::lock_guard<std::mutex> lock(m_tasksMutex);
        wake = m_tasks.empty();
        m_tasks.push_back(std::move(task));
    }
    if (wake && Form1)
        PostMessageW(Form1, kRunTasksMessage, 0, 0);
}

bool TForm1::OnGuiThread() const {
    return GetCurrentThreadId() == m_guiThread;
}

void TForm1::RunPostedTasks() {
    // One at a time: a task may show a box whose message loop runs the next.
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> lock(m_tasksMutex);
            if (m_tasks.empty())
                return;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        task();
    }
}

LRESULT TForm1::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_COMMAND:
            OnCommand(LOWORD(wParam), HIWORD(wParam));
            return 0;
        case kRunTasksMessage:
            RunPostedTasks();
            return 0;
        case WM_CTLCOLORSTATIC: {
            const HWND control = reinterpret_cast<HWND>(lParam);
            if (control == Label1 || control == Label2 || control == Label3 || control == Label4) {
                HDC dc = reinterpret_cast<HDC>(wParam);
                SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
                SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
                return reinterpret_cast<LRESULT>(m_faceBrush);
            }
            break;
        }
        case WM_DROPFILES:
            OnDropFiles(reinterpret_cast<HDROP>(wParam));
            return 0;
        case WM_CONTEXTMENU: {
            // From any control that passes it on (the panel, the labels, the
            // buttons); the file box and the device field keep their own. A
            // click on the frame or the caption gets the system's menu.
            const POINT at{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
            const bool fromKeyboard = at.x == -1 && at.y == -1;
            POINT inClient = at;
            RECT client;
            GetClientRect(Form1, &client);
            if (!fromKeyboard &&
                (!ScreenToClient(Form1, &inClient) || !PtInRect(&client, inClient)))
                break;
            ShowContextMenu(at);
            return 0;
        }
        case WM_NEXTDLGCTL: {
            // The dialog keys (Tab, a label's mnemonic) move the focus
            // through this, as in a dialog: to the control in wParam, or to
            // the next (wParam 0) or previous control of the tab order.
            HWND target = LOWORD(lParam) ? reinterpret_cast<HWND>(wParam)
                                         : GetNextDlgTabItem(Form1, GetFocus(), wParam != 0);
            if (target && IsChild(Form1, target)) {
                SetFocus(target);
                if (SendMessageW(target, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL)
                    SendMessageW(target, EM_SETSEL, 0, -1);
            }
            return 0;
        }
        case WM_ACTIVATE:
            // Like a dialog: the focus goes back where it was.
            if (LOWORD(wParam) == WA_INACTIVE) {
                HWND focus = GetFocus();
                if (focus && IsChild(Form1, focus))
                    m_focus = focus;
            } else if (m_focus && IsWindow(m_focus)) {
                SetFocus(m_focus);
            }
            return 0;
        case WM_DPICHANGED: {
            Layout(HIWORD(wParam));
            const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
            if (suggested)
                SetWindowPos(Form1, nullptr, suggested->left, suggested->top,
                             suggested->right - suggested->left, suggested->bottom - suggested->top,
                             SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_CLOSE:
            // During a run the run stops, and the window closes once the run has
            // closed the module. (This is also how the system asks a window
            // program to end: taskkill without /F, the taskbar. A window program
            // has no console, so console control events never reach it.)
            if (!m_controller || m_controller->CloseRequested())
                DestroyWindow(Form1);
            return 0;
        case WM_ENDSESSION:
            // The session ends (log off, shut down) and the system ends the
            // program once this returns: a run is stopped first, without
            // waiting for a box, and the module closed. The form does nothing
            // more.
            if (wParam)
                m_controller.reset();
            return 0;
        case WM_DESTROY:
            if (m_mainWindow)
                PostQuitMessage(0);
            return 0;
        default:
            break;
    }
    return DefWindowProcW(Form1, message, wParam, lParam);
}

LRESULT CALLBACK FormProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* form = static_cast<TForm1*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        form->Form1 = window;
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
    }
    auto* form = reinterpret_cast<TForm1*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!form)
        return DefWindowProcW(window, message, wParam, lParam);
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        form->Form1 = nullptr;
        return DefWindowProcW(window, message, wParam, lParam);
    }
    return form->HandleMessage(message, wParam, lParam);
}

}  // namespace qv::win32
