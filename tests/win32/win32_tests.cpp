// The Win32 window, created in this process and driven by messages as a
// person's clicks would drive it: every control's place, text and font read
// back through the Win32 API, the caption, focus and tab order, runs against
// the simulated module (the ftd2xx.dll beside this program, and in-process),
// real message boxes and the real open-file dialog answered from a timer,
// the boxes of runs that cannot succeed, dropped files, closing and the end
// of the session during a run, the layout at another DPI, file names in any
// script (typed, browsed, dropped and named at start), the shortcut menu and
// its part dialog, the mnemonics and the Tab key through the program's
// message loop, the file box's tooltip, the open dialog's start folder and
// flags, the start options, and the program itself started as a process.
#include <windows.h>

#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>
#include <shlobj.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dialogs.h"
#include "form1.h"
#include "form_controller.h"
#include "sim.h"
#include "start.h"
#include "text.h"
#include "unicode.h"
#include "window_options.h"

namespace fs = std::filesystem;
using qv::win32::MessageBoxes;
using qv::win32::OpenFileDialog;
using qv::win32::PartDialog;
using qv::win32::PopupMenu;
using qv::win32::TForm1;

namespace {

constexpr DWORD kRunTimeoutMs = 60000;
const std::string kModuleA = "Quorvane Sim A";

std::wstring Text(HWND window) {
    wchar_t buffer[1024] = {};
    GetWindowTextW(window, buffer, 1024);
    return buffer;
}

std::wstring ClassOf(HWND window) {
    wchar_t buffer[256] = {};
    GetClassNameW(window, buffer, 256);
    return buffer;
}

// A control's rectangle in its parent's client area.
RECT RectInParent(HWND control) {
    RECT r;
    GetWindowRect(control, &r);
    MapWindowPoints(nullptr, GetParent(control), reinterpret_cast<POINT*>(&r), 2);
    return r;
}

struct Box {
    int left, top, width, height;
    bool operator==(const Box& o) const {
        return left == o.left && top == o.top && width == o.width && height == o.height;
    }
};
Box BoxOf(const RECT& r) {
    return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}
std::ostream& operator<<(std::ostream& out, const Box& b) {
    return out << b.left << "," << b.top << " " << b.width << "x" << b.height;
}

LOGFONTW FontOf(HWND window) {
    LOGFONTW font{};
    HFONT handle = reinterpret_cast<HFONT>(SendMessageW(window, WM_GETFONT, 0, 0));
    if (handle)
        GetObjectW(handle, sizeof font, &font);
    return font;
}

// The height of a line of text in the font `window` was given, as the
// system measures it (GetTextMetrics): the height a drop-down gives its
// items in that font.
LONG TextHeightOf(HWND window) {
    HDC dc = GetDC(window);
    const HGDIOBJ old =
        SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(window, WM_GETFONT, 0, 0)));
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    SelectObject(dc, old);
    ReleaseDC(window, dc);
    return metrics.tmHeight;
}

// Serves this thread's messages until `done` holds; false on time-out.
bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs = kRunTimeoutMs) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        if (done())
            return true;
        if (GetTickCount64() > deadline)
            return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
}

void PumpFor(DWORD ms) {
    const ULONGLONG until = GetTickCount64() + ms;
    PumpUntil([&] { return GetTickCount64() >= until; }, ms + 1000);
}

// Answers every dialog box of this thread as it appears (message boxes with
// OK, the open-file dialog with Cancel, or what `answerWith` says) and
// closes every shortcut menu, from a thread timer, which the boxes' and the
// menus' own message loops serve too. `onBox` sees each box while it is
// open.
class BoxAnswerer {
  public:
    struct Seen {
        std::wstring title, text;
        HWND owner;
        HWND window;
    };
    std::function<void(const Seen&)> onBox;
    std::function<int(const Seen&)> answerWith;  // the button that closes the box
    std::vector<Seen> answered;
    int menusClosed = 0;

    BoxAnswerer() {
        current_ = this;
        timer_ = SetTimer(nullptr, 0, 20, &BoxAnswerer::Tick);
    }
    ~BoxAnswerer() {
        KillTimer(nullptr, timer_);
        current_ = nullptr;
    }

  private:
    static void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD) {
        if (current_)
            EnumThreadWindows(GetCurrentThreadId(), &BoxAnswerer::Each, 0);
    }
    static BOOL CALLBACK Each(HWND window, LPARAM) {
        BoxAnswerer* self = current_;
        if (!self || !IsWindowVisible(window))
            return TRUE;
        if (ClassOf(window) == L"#32768" && self->handled_.insert(window).second) {
            ++self->menusClosed;
            EndMenu();
            return TRUE;
        }
        if (ClassOf(window) != L"#32770" || !self->handled_.insert(window).second)
            return TRUE;
        Seen seen{Text(window), Text(GetDlgItem(window, 0xFFFF)), GetWindow(window, GW_OWNER),
                  window};
        self->answered.push_back(seen);
        if (self->onBox)
            self->onBox(seen);
        // A message box has only OK here; the file dialog is cancelled.
        const int answer = self->answerWith        ? self->answerWith(seen)
                           : seen.title == L"Open" ? IDCANCEL
                                                   : IDOK;
        PostMessageW(window, WM_COMMAND, answer, 0);
        return TRUE;
    }

    static BoxAnswerer* current_;
    UINT_PTR timer_ = 0;
    std::set<HWND> handled_;
};
BoxAnswerer* BoxAnswerer::current_ = nullptr;

qv::sim::ModuleConfig SmallModule(const std::string& description, std::uint64_t bytes = 3000) {
    qv::sim::ModuleConfig module;
    module.description = description;
    module.fpga.clear();
    module.config_bits = bytes * 8;
    return module;
}

class Win32FormTest : public ::testing::Test {
  protected:
    // The modules attached: a driver of the test's own, with none until
    // Attach.
    std::shared_ptr<qv::sim::SimulatedDriver> sim =
        std::make_shared<qv::sim::SimulatedDriver>(qv::sim::BenchConfig{});
    std::unique_ptr<TForm1> form;
    std::unique_ptr<BoxAnswerer> answerer;
    fs::path dir;

    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("quorvane-win32-" + std::to_string(GetCurrentProcessId()) + "-" +
               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(dir);
        answerer = std::make_unique<BoxAnswerer>();
        MessageBoxes::SetRecording(true);
        MessageBoxes::ClearRecordedTexts();
        PopupMenu::SetRecording(true);
        PopupMenu::ClearRecordedMenus();
        // Time the run spends waiting passes on the simulated module too (as
        // the driver library has it), so a busy machine cannot make a reply
        // late by the module's clock.
        sim->SetHostIdleAdvancesTime(true);
    }
    void TearDown() override {
        form.reset();
        answerer.reset();
        MessageBoxes::ClearNextAnswers();
        MessageBoxes::SetRecording(false);
        PopupMenu::ClearNextChoice();
        PopupMenu::SetRecording(false);
        PartDialog::ClearNextAnswer();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    void Attach(const std::vector<qv::sim::ModuleConfig>& modules,
                qv::sim::Pace pace = qv::sim::Pace::Model) {
        qv::sim::BenchConfig bench;
        bench.modules = modules;
        bench.pace = pace;
        const qv::Expected<void> installed = sim->Install(bench);
        ASSERT_TRUE(installed) << installed.failure().text;
    }
    qv::sim::Module& Module(std::size_t index = 0) { return sim->bench().module(index); }

    // Creates the form, shows it and makes it the active window.
    void Open(std::shared_ptr<qv::Driver> driver, const qv::RunOptions& options = {}) {
        form = std::make_unique<TForm1>(GetModuleHandleW(nullptr), std::move(driver), options);
        ASSERT_NE(form->Handle(), nullptr);
        ShowWindow(form->Handle(), SW_SHOW);
        SetForegroundWindow(form->Handle());
        SetActiveWindow(form->Handle());
        PumpFor(50);
    }
    void Open() { Open(sim); }
    void Open(const qv::RunOptions& options) { Open(sim, options); }

    // Asks for the shortcut menu with a right-click on the panel and answers
    // it with the item at `path` (a path of no item: dismissed). The menu's
    // items as they were offered.
    std::vector<PopupMenu::Item> ChooseFromMenu(const std::wstring& path) {
        const std::size_t before = PopupMenu::RecordedMenus().size();
        PopupMenu::SetNextChoice(path);
        SendMessageW(form->Panel1, WM_RBUTTONUP, 0, MAKELPARAM(4, 4));
        const auto menus = PopupMenu::RecordedMenus();
        if (menus.size() != before + 1) {
            ADD_FAILURE() << "no menu was shown";
            return {};
        }
        return menus.back();
    }
    std::vector<PopupMenu::Item> MenuNow() { return ChooseFromMenu(L""); }

    // A key message as the keyboard gives it to the focused control, served
    // by the window program's own message loop.
    void Key(UINT message, WPARAM key, LPARAM flags) {
        HWND focus = GetFocus();
        PostMessageW(focus ? focus : form->Handle(), message, key, flags);
        PostQuitMessage(0);
        qv::win32::MessageLoop(form->Handle());
    }
    void PressAlt(wchar_t letter) { Key(WM_SYSCHAR, WPARAM(letter), 1 | (LPARAM(1) << 29)); }

    std::string RawFile(const std::string& name, std::uint64_t bytes) {
        const std::vector<std::uint8_t> data = qv::sim::SyntheticBitstream(bytes);
        const fs::path path = dir / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
        return qv::platform::Utf8FromPath(path);
    }

    // Types the device and the file (UTF-8), as a person would.
    void Prepare(const std::string& device, const std::string& file) {
        SetWindowTextW(form->ComboBox1, qv::win32::FromLatin1(device).c_str());
        SetWindowTextW(form->Edit1, qv::platform::WideFromUtf8Lossy(file).c_str());
    }
    // Clicks a button and serves the window until the run's result is shown.
    bool ClickAndWait(HWND button) {
        SendMessageW(button, BM_CLICK, 0, 0);
        return PumpUntil([this] { return !form->RunInProgress(); });
    }
};

// ---------------------------------------------------------------------------
// Layout

struct ControlCase {
    const char* name;
    int id;
    bool inPanel;
    Box box;
    const wchar_t* cls;
    const wchar_t* text;
    int fontHeight;
};

class ControlLayout : public Win32FormTest, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(ControlLayout, PlaceTextAndFontAt96Dpi) {
    const ControlCase& c = GetParam();
    Open();
    ASSERT_EQ(form->Dpi(), 96u) << "the layout's numbers are for 96 dpi";
    HWND panel = GetDlgItem(form->Handle(), IDC_PANEL1);
    HWND control = c.inPanel ? GetDlgItem(panel, c.id) : GetDlgItem(form->Handle(), c.id);
    ASSERT_NE(control, nullptr) << c.name;
    EXPECT_EQ(GetDlgCtrlID(control), c.id);
    EXPECT_EQ(GetParent(control), c.inPanel ? panel : form->Handle());
    EXPECT_EQ(BoxOf(RectInParent(control)), c.box);
    EXPECT_EQ(ClassOf(control), c.cls);
    EXPECT_EQ(Text(control), c.text);
    const LOGFONTW font = FontOf(control);
    EXPECT_EQ(font.lfHeight, c.fontHeight);
    EXPECT_STREQ(font.lfFaceName, L"MS Sans Serif");
    // A label's text as drawn (without the '&' of its mnemonic) fits its box
    // (a wider font standing in is condensed).
    if (c.cls == std::wstring(L"Static") && c.id != IDC_LABEL4) {
        std::wstring drawn = c.text;
        drawn.erase(std::remove(drawn.begin(), drawn.end(), L'&'), drawn.end());
        HDC dc = GetDC(control);
        SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)));
        SIZE extent{};
        GetTextExtentPoint32W(dc, drawn.c_str(), int(drawn.size()), &extent);
        ReleaseDC(control, dc);
        EXPECT_LE(extent.cx, c.box.width) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Form1, ControlLayout,
    ::testing::Values(
        ControlCase{"Panel1", IDC_PANEL1, false, {8, 8, 281, 193}, L"TPanel", L"", -11},
        ControlCase{
            "Label1", IDC_LABEL1, true, {16, 8, 97, 13}, L"Static", L"&File name for loading", -11},
        ControlCase{"Edit1", IDC_EDIT1, true, {16, 24, 121, 21}, L"Edit", L"*.RBF", -11},
        ControlCase{"Button3", IDC_BUTTON3, true, {152, 22, 75, 25}, L"Button", L"&Browse", -11},
        ControlCase{"Label2", IDC_LABEL2, true, {16, 56, 65, 13}, L"Static", L"&Device Name", -11},
        ControlCase{"ComboBox1", IDC_COMBOBOX1, true, {16, 72, 121, 21}, L"ComboBox", L"", -11},
        ControlCase{"Button1", IDC_BUTTON1, true, {16, 104, 75, 25}, L"Button", L"&Program", -11},
        ControlCase{"Button2", IDC_BUTTON2, true, {104, 104, 75, 25}, L"Button", L"&Reset", -11},
        ControlCase{"Label3", IDC_LABEL3, true, {16, 144, 55, 20}, L"Static", L"Status :", -16},
        ControlCase{"Label4", IDC_LABEL4, true, {76, 144, 24, 20}, L"Static", L"      ", -16},
        ControlCase{
            "ProgressBar1", IDC_PROGRESSBAR1, true, {16, 172, 249, 13}, PROGRESS_CLASSW, L"", -11}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Win32FormTest, FormFrameCaptionAndLook) {
    std::wstring captionAtCreation;
    TForm1::beforeFormCreate = [&](TForm1& f) { captionAtCreation = Text(f.Handle()); };
    Open();
    TForm1::beforeFormCreate = nullptr;
    EXPECT_EQ(captionAtCreation, L"Quorvane V1.0");
    // The driver says its modules are simulated.
    EXPECT_EQ(Text(form->Handle()), L"Quorvane V2.1 (simulated)");
    EXPECT_EQ(ClassOf(form->Handle()), L"TForm1");

    RECT outer;
    GetWindowRect(form->Handle(), &outer);
    EXPECT_EQ(outer.right - outer.left, 302);
    EXPECT_EQ(outer.bottom - outer.top, 234);
    const LONG_PTR style = GetWindowLongPtrW(form->Handle(), GWL_STYLE);
    for (LONG_PTR bit : {WS_THICKFRAME, WS_SYSMENU, WS_MINIMIZEBOX, WS_MAXIMIZEBOX, WS_CAPTION})
        EXPECT_EQ(style & bit, bit);
    EXPECT_EQ(GetClassLongPtrW(form->Handle(), GCLP_HBRBACKGROUND), LONG_PTR(COLOR_BTNFACE + 1));
    // The program's own icon, from this program's resources.
    EXPECT_NE(FindResourceW(nullptr, MAKEINTRESOURCEW(IDI_QUORVANE), MAKEINTRESOURCEW(14)),
              nullptr);
    HICON own = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_QUORVANE));
    EXPECT_NE(own, nullptr);
    EXPECT_NE(GetClassLongPtrW(form->Handle(), GCLP_HICON), 0);

    // The panel's controls take part in the dialog keys; the drop-down is
    // editable, its items as high as a line of its font (13 pixels in MS
    // Sans Serif); the bar waits for the first Program.
    EXPECT_TRUE(GetWindowLongPtrW(form->Panel1, GWL_EXSTYLE) & WS_EX_CONTROLPARENT);
    EXPECT_EQ(GetWindowLongPtrW(form->ComboBox1, GWL_STYLE) & 3, CBS_DROPDOWN);
    EXPECT_EQ(SendMessageW(form->ComboBox1, CB_GETITEMHEIGHT, 0, 0), TextHeightOf(form->ComboBox1));
    EXPECT_FALSE(IsWindowVisible(form->ProgressBar1));
    EXPECT_TRUE(IsWindowVisible(form->Label4));
}

TEST_F(Win32FormTest, FocusStartsOnProgramAndFollowsTheTabOrder) {
    Open();
    ASSERT_TRUE(PumpUntil([this] { return GetActiveWindow() == form->Handle(); }, 5000));
    EXPECT_EQ(GetFocus(), form->Button1);
    const HWND order[] = {form->Edit1, form->Button2, form->Button3, form->ComboBox1,
                          form->Button1};
    HWND at = form->Button1;
    for (HWND expected : order) {
        at = GetNextDlgTabItem(form->Handle(), at, FALSE);
        EXPECT_EQ(at, expected) << "after " << GetDlgCtrlID(at);
    }
    // The Tab key through the program's message loop goes the same way.
    for (HWND expected : order) {
        Key(WM_KEYDOWN, VK_TAB, 1);
        HWND focus = GetFocus();
        EXPECT_TRUE(focus == expected || IsChild(expected, focus)) << GetDlgCtrlID(expected);
    }
}

// The layout follows the window's DPI: at 144 dpi everything is half as
// large again, fonts and the width at which the status tip breaks its lines
// included.
TEST_F(Win32FormTest, LayoutScalesWithTheWindowsDpi) {
    Open();
    EXPECT_EQ(SendMessageW(form->StatusTip1, TTM_GETMAXTIPWIDTH, 0, 0), 400);
    RECT outer;
    GetWindowRect(form->Handle(), &outer);
    RECT suggested = {outer.left, outer.top, outer.left + 453, outer.top + 351};
    SendMessageW(form->Handle(), WM_DPICHANGED, MAKEWPARAM(144, 144),
                 reinterpret_cast<LPARAM>(&suggested));
    EXPECT_EQ(form->Dpi(), 144u);
    EXPECT_EQ(BoxOf(RectInParent(form->Panel1)), (Box{12, 12, 422, 290}));
    EXPECT_EQ(BoxOf(RectInParent(form->Button1)), (Box{24, 156, 113, 38}));
    EXPECT_EQ(BoxOf(RectInParent(form->Edit1)), (Box{24, 36, 182, 32}));
    // The drop-down's field is as high as its text needs, at least the
    // scaled height.
    const Box combo = BoxOf(RectInParent(form->ComboBox1));
    EXPECT_EQ(combo.left, 24);
    EXPECT_EQ(combo.top, 108);
    EXPECT_EQ(combo.width, 182);
    EXPECT_GE(combo.height, 32);
    // Its items are as high as a line of its scaled font.
    EXPECT_EQ(SendMessageW(form->ComboBox1, CB_GETITEMHEIGHT, 0, 0), TextHeightOf(form->ComboBox1));
    EXPECT_EQ(FontOf(form->Button1).lfHeight, -17);
    EXPECT_EQ(FontOf(form->Label3).lfHeight, -24);
    EXPECT_EQ(SendMessageW(form->StatusTip1, TTM_GETMAXTIPWIDTH, 0, 0), 600);
    GetWindowRect(form->Handle(), &outer);
    EXPECT_EQ(BoxOf(outer).width, 453);
    EXPECT_EQ(BoxOf(outer).height, 351);
}

// ---------------------------------------------------------------------------
// Runs

// Against the simulated module as a driver library: the ftd2xx.dll beside
// this program, loaded as --simulate=BENCH loads it.
TEST_F(Win32FormTest, ProgramThroughTheSimulatedDriverLibraryEndsProgrammedOk) {
    const fs::path bench = dir / "bench.json";
    std::ofstream(bench)
        << R"({"modules": [{"description": "Bench Module", "config_bits": 40000}]})";
    qv::app::WindowStartOptions options;
    options.driver.source = qv::app::DriverSource::Simulated;
    options.driver.bench = bench.string();
    const qv::Expected<qv::app::LoadedDriver> loaded = qv::app::LoadWindowDriver(options);
    ASSERT_TRUE(loaded) << loaded.failure().text;
    Open(loaded->driver);
    ASSERT_EQ(SendMessageW(form->ComboBox1, CB_GETCOUNT, 0, 0), 1);
    SendMessageW(form->ComboBox1, CB_SETCURSEL, 0, 0);
    EXPECT_EQ(Text(form->ComboBox1), L"Bench Module");
    SetWindowTextW(form->Edit1,
                   qv::platform::WideFromUtf8Lossy(RawFile("design.rbf", 5000)).c_str());

    SendMessageW(form->Button1, BM_CLICK, 0, 0);
    EXPECT_TRUE(form->RunInProgress());
    EXPECT_FALSE(IsWindowEnabled(form->Button1));
    EXPECT_FALSE(IsWindowEnabled(form->ComboBox1));
    EXPECT_TRUE(IsWindowVisible(form->ProgressBar1));
    ASSERT_TRUE(PumpUntil([this] { return !form->RunInProgress(); }));

    EXPECT_EQ(Text(form->Label4), L"Programmed OK");
    EXPECT_EQ(SendMessageW(form->ProgressBar1, PBM_GETRANGE, FALSE, 0), 5000);
    EXPECT_EQ(SendMessageW(form->ProgressBar1, PBM_GETPOS, 0, 0), 5000);
    for (HWND control : {form->Button1, form->Button2, form->Button3, form->ComboBox1})
        EXPECT_TRUE(IsWindowEnabled(control));
    EXPECT_TRUE(MessageBoxes::RecordedTexts().empty());
    // The status line widened from its place to show its text.
    const Box status = BoxOf(RectInParent(form->Label4));
    EXPECT_EQ(status.left, 76);
    EXPECT_EQ(status.top, 144);
    EXPECT_EQ(status.height, 20);
    HDC dc = GetDC(form->Label4);
    SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(form->Label4, WM_GETFONT, 0, 0)));
    SIZE extent;
    GetTextExtentPoint32W(dc, L"Programmed OK", 13, &extent);
    ReleaseDC(form->Label4, dc);
    EXPECT_GE(status.width, extent.cx);
    EXPECT_EQ(GetFocus(), form->Button1);  // back where it was
}

struct ClickCase {
    const char* name;
    std::string device;
    std::string file;  // "@good": a bitstream of the FPGA's size
    int button;
    std::wstring status;
    std::wstring box = L"";  // what the one box says; empty: no box
};

class Clicks : public Win32FormTest, public ::testing::WithParamInterface<ClickCase> {};

TEST_P(Clicks, StatusAfterTheClick) {
    const ClickCase& c = GetParam();
    Attach({SmallModule(kModuleA)});
    Open();
    Prepare(c.device, c.file == "@good" ? RawFile("design.rbf", 3000) : c.file);
    ASSERT_TRUE(ClickAndWait(GetDlgItem(form->Panel1, c.button)));
    EXPECT_EQ(Text(form->Label4), c.status);
    const auto boxes = MessageBoxes::RecordedTexts();
    if (c.box.empty()) {
        EXPECT_TRUE(boxes.empty());
    } else {
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes.front(), c.box);
    }
    EXPECT_FALSE(Module().is_open());
}

INSTANTIATE_TEST_SUITE_P(
    Buttons, Clicks,
    ::testing::Values(ClickCase{"NoDevice", "", "@good", IDC_BUTTON1, L"Device Name Not Valid"},
                      ClickCase{"UntouchedMask", kModuleA, "*.RBF", IDC_BUTTON1,
                                L"File Name Not Valid"},
                      ClickCase{"Program", kModuleA, "@good", IDC_BUTTON1, L"Programmed OK"},
                      // The reason follows in one box.
                      ClickCase{"ResetUnconfigured", kModuleA, "", IDC_BUTTON2, L"Reset FAIL",
                                L"The FPGA is not configured (CONF_DONE is low): there is no "
                                L"design to reset; program it first."},
                      // The empty description reaches the run, which finds no
                      // module by it and says so.
                      ClickCase{"ResetWithoutDevice", "", "", IDC_BUTTON2, L"Reset FAIL",
                                L"No attached module is described \"\"."}),
    [](const auto& info) { return std::string(info.param.name); });

// A module whose queue queries fail after the open: the message box is
// shown, owned by the form, while the run waits with the module open and the
// controls disabled; once it is answered the run goes on and fails.
TEST_F(Win32FormTest, FaultyModulesMessageBoxIsShownAndAnswered) {
    qv::sim::ModuleConfig module = SmallModule(kModuleA);
    module.faults.queue_status_fails_from_call = 2;
    Attach({module});
    Open();
    Prepare(kModuleA, RawFile("design.rbf", 3000));
    struct {
        bool running = false, moduleOpen = false, buttonEnabled = true;
        std::wstring status;
    } seen;
    answerer->onBox = [&](const BoxAnswerer::Seen&) {
        if (answerer->answered.size() != 1)
            return;
        seen.running = form->RunInProgress();
        seen.moduleOpen = Module().is_open();
        seen.buttonEnabled = IsWindowEnabled(form->Button1);
        seen.status = Text(form->Label4);
    };
    ASSERT_TRUE(ClickAndWait(form->Button1));

    ASSERT_FALSE(answerer->answered.empty());
    const BoxAnswerer::Seen& box = answerer->answered.front();
    EXPECT_EQ(box.title, L"Error");
    EXPECT_EQ(box.text.rfind(L"FT_GetQueueStatus", 0), 0u);
    EXPECT_EQ(box.owner, form->Handle());
    EXPECT_TRUE(seen.running);
    EXPECT_TRUE(seen.moduleOpen);
    EXPECT_FALSE(seen.buttonEnabled);
    EXPECT_EQ(seen.status, L"Programming...");
    EXPECT_EQ(Text(form->Label4), L"Programming FAIL");
    EXPECT_FALSE(Module().is_open());
    EXPECT_TRUE(IsWindowEnabled(form->Button1));
}

TEST_F(Win32FormTest, ClosingDuringARunWaitsForTheModuleToClose) {
    qv::sim::ModuleConfig module = SmallModule(kModuleA);
    module.faults.queue_status_fails_from_call = 2;
    Attach({module});
    Open();
    Prepare(kModuleA, RawFile("design.rbf", 3000));
    HWND window = form->Handle();
    bool stillThere = false;
    answerer->onBox = [&](const BoxAnswerer::Seen&) {
        if (answerer->answered.size() != 1)
            return;
        SendMessageW(window, WM_CLOSE, 0, 0);
        stillThere = IsWindow(window) && form->RunInProgress();
    };
    SendMessageW(form->Button1, BM_CLICK, 0, 0);
    ASSERT_TRUE(PumpUntil([&] { return !IsWindow(window); }));
    EXPECT_TRUE(stillThere);
    EXPECT_FALSE(Module().is_open());
    EXPECT_EQ(form->Controller().StatusText(), "Programming FAIL");
}

// The largest part's file (EP4CE115): at real pace a whole run takes
// seconds, so it is sure to be under way when it is stopped, however busy
// the machine is.
constexpr std::uint64_t kLongRunBytes = 3571462;

// The bits the simulated module's first FPGA has received, from the
// module's own summary (read under the driver's lock, so safe while a run
// writes on another thread).
std::uint64_t BitsReceived(const qv::sim::SimulatedDriver& driver) {
    const nlohmann::json summary = nlohmann::json::parse(driver.SummaryJson(), nullptr, false);
    const nlohmann::json* bits = nullptr;
    if (summary.is_object() && summary.contains("modules") && !summary["modules"].empty())
        if (const nlohmann::json& fpga = summary["modules"][0]["fpga"]; fpga.is_object())
            if (fpga.contains("bits_received"))
                bits = &fpga["bits_received"];
    return bits && bits->is_number_unsigned() ? bits->get<std::uint64_t>() : 0;
}

// Closing during a run stops it at the next block: "Stopping..." at once,
// then the module is closed and the window destroyed, long before the end
// of the file. The time from the close to the window gone is printed.
TEST_F(Win32FormTest, ClosingDuringALongRunStopsItAtTheNextBlock) {
    Attach({SmallModule(kModuleA, kLongRunBytes)}, qv::sim::Pace::Real);
    Open();
    Prepare(kModuleA, RawFile("design.rbf", kLongRunBytes));
    HWND window = form->Handle();
    SendMessageW(form->Button1, BM_CLICK, 0, 0);
    // Under way once the module has taken bytes of the file, whatever the
    // window has drawn by then.
    ASSERT_TRUE(PumpUntil([&] { return BitsReceived(*sim) > 0; }));
    const auto askedAt = std::chrono::steady_clock::now();
    SendMessageW(window, WM_CLOSE, 0, 0);
    ASSERT_TRUE(IsWindow(window));
    EXPECT_EQ(Text(form->Label4), L"Stopping...");
    ASSERT_TRUE(PumpUntil([&] { return !IsWindow(window); }));
    const long long closeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - askedAt)
                                  .count();
    std::printf("the window closed %lld ms after it was asked to; %llu bytes reached the FPGA\n",
                closeMs, static_cast<unsigned long long>(Module().fpga().bits_received() / 8));
    RecordProperty("close_ms", std::to_string(closeMs));
    EXPECT_LT(closeMs, 5000);
    EXPECT_FALSE(form->RunInProgress());
    EXPECT_FALSE(Module().is_open());
    EXPECT_FALSE(Module().fpga().conf_done());
    EXPECT_LT(Module().fpga().bits_received(), kLongRunBytes * 8);
    EXPECT_TRUE(MessageBoxes::RecordedTexts().empty());
}

// The end of the session during a run: by the time WM_ENDSESSION returns
// (the system then ends the program) the run has stopped and the module is
// closed.
TEST_F(Win32FormTest, EndOfTheSessionDuringARunClosesTheModuleFirst) {
    Attach({SmallModule(kModuleA, kLongRunBytes)}, qv::sim::Pace::Real);
    Open();
    Prepare(kModuleA, RawFile("design.rbf", kLongRunBytes));
    SendMessageW(form->Button1, BM_CLICK, 0, 0);
    // Under way once the module has taken bytes of the file, whatever the
    // window has drawn by then.
    ASSERT_TRUE(PumpUntil([&] { return BitsReceived(*sim) > 0; }));
    SendMessageW(form->Handle(), WM_ENDSESSION, TRUE, 0);
    EXPECT_FALSE(form->RunInProgress());
    EXPECT_FALSE(Module().is_open());
    EXPECT_FALSE(Module().fpga().conf_done());
    EXPECT_LT(Module().fpga().bits_received(), kLongRunBytes * 8);
    PumpFor(50);  // what the run posted does nothing now
    EXPECT_TRUE(MessageBoxes::RecordedTexts().empty());
}

// Program that cannot succeed: one box that says why, and no call on a
// module that never opened.
struct FailureCase {
    const char* name;
    std::string device;
    std::string file;  // "@good": a bitstream of the FPGA's size; "@empty": an empty file
    bool silent;       // the module's engine never answers
    std::wstring box;  // the box's text
    bool opened;       // whether the module's open was tried
};

class FailureBoxes : public Win32FormTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureBoxes, OneBoxSaysWhy) {
    const FailureCase& c = GetParam();
    qv::sim::ModuleConfig module = SmallModule(kModuleA);
    module.faults.no_answer = c.silent;
    Attach({module});
    Open();
    std::string file = c.file;
    if (file == "@good")
        file = RawFile("design.rbf", 3000);
    if (file == "@empty")
        file = RawFile("empty.rbf", 0);
    Prepare(c.device, file);
    ASSERT_TRUE(ClickAndWait(form->Button1));
    EXPECT_EQ(Text(form->Label4), L"Programming FAIL");
    const auto boxes = MessageBoxes::RecordedTexts();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes.front().find(c.box), std::wstring::npos)
        << qv::platform::Utf8FromWideLossy(boxes.front());
    EXPECT_EQ(Module().counters().calls.count("FT_OpenEx") > 0, c.opened);
    EXPECT_FALSE(Module().is_open());
}

INSTANTIATE_TEST_SUITE_P(
    Program, FailureBoxes,
    ::testing::Values(FailureCase{"EmptyFile", kModuleA, "@empty", false, L"it is empty", false},
                      FailureCase{"ModuleNotAttached", "Nobody", "@good", false,
                                  L"No attached module is described \"Nobody\".", false},
                      FailureCase{"SilentEngine", kModuleA, "@good", true,
                                  L"The module's engine did not answer.", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Win32FormTest, DropDownShowsTwentyOfTwentyFiveInTheDriversOrder) {
    Attach({SmallModule("Only")});
    Open();
    std::vector<qv::sim::ModuleConfig> modules;
    std::vector<std::wstring> expected;
    for (int i = 25; i >= 1; --i) {  // the driver's order is not alphabetical
        const std::string name = "Module " + std::to_string(i);
        modules.push_back(SmallModule(name));
        if (expected.size() < 20)
            expected.push_back(qv::win32::FromLatin1(name));
    }
    Attach(modules);
    SetWindowTextW(form->ComboBox1, L"typed");
    SendMessageW(form->ComboBox1, CB_SHOWDROPDOWN, TRUE, 0);
    std::vector<std::wstring> items;
    for (LRESULT i = 0; i < SendMessageW(form->ComboBox1, CB_GETCOUNT, 0, 0); ++i) {
        wchar_t item[64] = {};
        SendMessageW(form->ComboBox1, CB_GETLBTEXT, WPARAM(i), reinterpret_cast<LPARAM>(item));
        items.push_back(item);
    }
    SendMessageW(form->ComboBox1, CB_SHOWDROPDOWN, FALSE, 0);
    EXPECT_EQ(items, expected);
    EXPECT_EQ(Text(form->ComboBox1), L"");  // opening clears the text
}

TEST_F(Win32FormTest, StatusTooltipWarnsOfATextFile) {
    Attach({SmallModule(kModuleA)});
    Open();
    std::string text;
    while (text.size() < 3000) text += "Plain text, not a bitstream.\r\n";
    text.resize(3000);
    const fs::path file = dir / "notes.rbf";
    std::ofstream(file, std::ios::binary) << text;
    Prepare(kModuleA, qv::platform::Utf8FromPath(file));
    ASSERT_TRUE(ClickAndWait(form->Button1));
    EXPECT_EQ(Text(form->Label4), L"Programmed OK");
    for (const std::wstring& box : MessageBoxes::RecordedTexts())
        ADD_FAILURE() << qv::platform::Utf8FromWideLossy(box);
    const std::wstring tip = form->StatusTip();
    EXPECT_NE(tip.find(L"does not look like a raw bitstream"), std::wstring::npos) << tip.size();
    EXPECT_NE(tip.find(L"notes.rbf"), std::wstring::npos);
}

// ---------------------------------------------------------------------------
// Browse and drop

TEST_F(Win32FormTest, BrowseThenCancelLeavesTheFileName) {
    Open();
    SetWindowTextW(form->Edit1, L"keep.rbf");
    SendMessageW(form->Button3, BM_CLICK, 0, 0);  // the real dialog, cancelled from the timer
    ASSERT_EQ(answerer->answered.size(), 1u);
    EXPECT_EQ(answerer->answered.front().title, L"Open");
    EXPECT_EQ(answerer->answered.front().owner, form->Handle());
    EXPECT_EQ(Text(form->Edit1), L"keep.rbf");
}

// WM_DROPFILES as the shell sends it: a DROPFILES block with wide names.
HDROP MakeDrop(const std::vector<std::wstring>& files) {
    std::size_t chars = 1;
    for (const auto& f : files) chars += f.size() + 1;
    HGLOBAL memory = GlobalAlloc(GHND, sizeof(DROPFILES) + chars * sizeof(wchar_t));
    auto* drop = static_cast<DROPFILES*>(GlobalLock(memory));
    drop->pFiles = sizeof(DROPFILES);
    drop->fWide = TRUE;
    auto* names = reinterpret_cast<wchar_t*>(reinterpret_cast<char*>(drop) + sizeof(DROPFILES));
    for (const auto& f : files) {
        std::memcpy(names, f.c_str(), (f.size() + 1) * sizeof(wchar_t));
        names += f.size() + 1;
    }
    *names = L'\0';
    GlobalUnlock(memory);
    return static_cast<HDROP>(memory);
}

TEST_F(Win32FormTest, DroppedRbfFileFillsTheFileBox) {
    Open();
    EXPECT_TRUE(GetWindowLongPtrW(form->Handle(), GWL_EXSTYLE) & WS_EX_ACCEPTFILES);
    struct {
        std::vector<std::wstring> files;
        std::wstring shown;
    } cases[] = {
        {{L"C:\\data\\notes.txt"}, L"*.RBF"},
        {{L"C:\\data\\a.rbf", L"C:\\data\\b.rbf"}, L"*.RBF"},
        {{L"C:\\data\\Design.RBF"}, L"C:\\data\\Design.RBF"},
    };
    for (const auto& c : cases) {
        SendMessageW(form->Handle(), WM_DROPFILES, reinterpret_cast<WPARAM>(MakeDrop(c.files)), 0);
        EXPECT_EQ(Text(form->Edit1), c.shown);
    }
}

// A file in a folder named in Cyrillic, Chinese and accented Latin, none of
// which one ANSI code page spells: typed, browsed and dropped, the box shows
// the name as it is and the run programs that very file.
enum class NamedBy { Typing, Browsing, Dropping };

class FileNamesInAnyScript : public Win32FormTest, public ::testing::WithParamInterface<NamedBy> {};

TEST_P(FileNamesInAnyScript, AreShownAsNamedAndProgrammed) {
    Attach({SmallModule(kModuleA)});
    Open();
    const fs::path folder = dir / L"\u0444\u0430\u0439\u043b\u044b" / L"\u8bbe\u8ba1";
    fs::create_directories(folder);
    const fs::path file = folder / L"d\u00e9mo.rbf";
    fs::rename(fs::u8path(RawFile("design.rbf", 3000)), file);
    switch (GetParam()) {
        case NamedBy::Typing:
            SetWindowTextW(form->Edit1, file.c_str());
            break;
        case NamedBy::Browsing:
            OpenFileDialog::SetNextFileName(file.wstring());
            SendMessageW(form->Button3, BM_CLICK, 0, 0);
            break;
        case NamedBy::Dropping:
            SendMessageW(form->Handle(), WM_DROPFILES,
                         reinterpret_cast<WPARAM>(MakeDrop({file.wstring()})), 0);
            break;
    }
    EXPECT_EQ(Text(form->Edit1), file.wstring());
    SetWindowTextW(form->ComboBox1, qv::win32::FromLatin1(kModuleA).c_str());
    ASSERT_TRUE(ClickAndWait(form->Button1));
    EXPECT_EQ(Text(form->Label4), L"Programmed OK");
    for (const std::wstring& box : MessageBoxes::RecordedTexts())
        ADD_FAILURE() << qv::platform::Utf8FromWideLossy(box);
    EXPECT_GE(Module().counters().bits_clocked, 3000u * 8);
}

INSTANTIATE_TEST_SUITE_P(File, FileNamesInAnyScript,
                         ::testing::Values(NamedBy::Typing, NamedBy::Browsing, NamedBy::Dropping),
                         [](const auto& info) {
                             switch (info.param) {
                                 case NamedBy::Typing:
                                     return std::string("Typed");
                                 case NamedBy::Browsing:
                                     return std::string("Browsed");
                                 case NamedBy::Dropping:
                                     return std::string("Dropped");
                             }
                             return std::string();
                         });

// A file that is missing names itself in the box exactly as it was typed.
TEST_F(Win32FormTest, AMissingFileInAnyScriptIsNamedInItsBox) {
    Attach({SmallModule(kModuleA)});
    Open();
    const std::wstring file =
        (dir / L"\u0444\u0430\u0439\u043b\u044b" / L"\u8bbe\u8ba1.rbf").wstring();
    SetWindowTextW(form->Edit1, file.c_str());
    SetWindowTextW(form->ComboBox1, qv::win32::FromLatin1(kModuleA).c_str());
    ASSERT_TRUE(ClickAndWait(form->Button1));
    const auto boxes = MessageBoxes::RecordedTexts();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes.front().find(file), std::wstring::npos)
        << qv::platform::Utf8FromWideLossy(boxes.front());
}

// ---------------------------------------------------------------------------
// The shortcut menu

qv::RunOptions StartWith(qv::StreamPolicy policy, std::uint32_t dclkHz) {
    qv::RunOptions options;
    options.policy = policy;
    options.dclkHz = dclkHz;
    return options;
}

std::set<std::wstring> CheckedIn(const std::vector<PopupMenu::Item>& items) {
    std::set<std::wstring> checked;
    for (const PopupMenu::Item& item : items)
        if (item.checked)
            checked.insert(item.path);
    return checked;
}

// The items under `prefix` ("&DCLK/"), in the menu's order.
std::vector<std::wstring> ItemsUnder(const std::vector<PopupMenu::Item>& items,
                                     const std::wstring& prefix) {
    std::vector<std::wstring> paths;
    for (const PopupMenu::Item& item : items)
        if (item.path.rfind(prefix, 0) == 0)
            paths.push_back(item.path.substr(prefix.size()));
    return paths;
}

struct MenuCase {
    const char* name;
    qv::RunOptions start;
    std::wstring choice;  // empty: the menu is dismissed
    qv::StreamPolicy policy;
    std::uint32_t dclkHz;
    std::set<std::wstring> checkedAfter;  // every item the next menu checks
};

class MenuChoices : public Win32FormTest, public ::testing::WithParamInterface<MenuCase> {};

TEST_P(MenuChoices, ChangeTheRunAndTheChecksFollow) {
    const MenuCase& c = GetParam();
    Open(c.start);
    const std::vector<PopupMenu::Item> offered = ChooseFromMenu(c.choice);
    ASSERT_FALSE(offered.empty());
    EXPECT_EQ(form->Controller().Settings().policy, c.policy);
    EXPECT_EQ(form->Controller().Settings().dclkHz, c.dclkHz);
    EXPECT_EQ(form->Controller().Settings().initClocks, c.start.initClocks);

    const std::vector<PopupMenu::Item> after = MenuNow();
    EXPECT_EQ(CheckedIn(after), c.checkedAfter);
    // Every item that changes the run is one of a group with a bullet; the
    // look at the FPGA is a command of its own.
    for (const PopupMenu::Item& item : after) {
        const bool submenu = item.path == L"&DCLK" || item.path == L"&FPGA";
        const bool command = item.path == L"&Check FPGA state";
        EXPECT_EQ(item.radio, !submenu && !command) << qv::platform::Utf8FromWideLossy(item.path);
        EXPECT_TRUE(item.enabled);
    }
}

INSTANTIATE_TEST_SUITE_P(
    ContextMenu, MenuChoices,
    ::testing::Values(MenuCase{"ExactRun",
                               StartWith(qv::StreamPolicy::Streamed, 6000000),
                               L"&Exact run",
                               qv::StreamPolicy::Exact,
                               6000000,
                               {L"&Exact run", L"&DCLK/6 MHz", L"&FPGA/&None"}},
                      MenuCase{"StreamedRun",
                               StartWith(qv::StreamPolicy::Exact, 6000000),
                               L"&Streamed run",
                               qv::StreamPolicy::Streamed,
                               6000000,
                               {L"&Streamed run", L"&DCLK/6 MHz", L"&FPGA/&None"}},
                      MenuCase{"Dclk15MHz",
                               StartWith(qv::StreamPolicy::Exact, 6000000),
                               L"&DCLK/15 MHz",
                               qv::StreamPolicy::Exact,
                               15000000,
                               {L"&Exact run", L"&DCLK/15 MHz", L"&FPGA/&None"}},
                      MenuCase{"Dclk1MHz",
                               StartWith(qv::StreamPolicy::Streamed, 30000000),
                               L"&DCLK/1 MHz",
                               qv::StreamPolicy::Streamed,
                               1000000,
                               {L"&Streamed run", L"&DCLK/1 MHz", L"&FPGA/&None"}},
                      // A submenu is no command, and a dismissed menu changes nothing.
                      MenuCase{"SubmenuItself",
                               StartWith(qv::StreamPolicy::Streamed, 3000000),
                               L"&DCLK",
                               qv::StreamPolicy::Streamed,
                               3000000,
                               {L"&Streamed run", L"&DCLK/3 MHz", L"&FPGA/&None"}},
                      MenuCase{"Dismissed",
                               StartWith(qv::StreamPolicy::Exact, 10000000),
                               L"",
                               qv::StreamPolicy::Exact,
                               10000000,
                               {L"&Exact run", L"&DCLK/10 MHz", L"&FPGA/&None"}}),
    [](const auto& info) { return std::string(info.param.name); });

// "Check FPGA state": the state of the module typed in the status line, the
// module and both pins in its tooltip, nothing clocked and nothing pulsed; a
// module that cannot be read gives one box.
struct StateCase {
    const char* name;
    bool configured;
    bool nstatusLow;
    std::string device;
    std::wstring status, tip, box;
};

class CheckFpgaState : public Win32FormTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(CheckFpgaState, ShowsTheStateInTheStatusLine) {
    const StateCase& c = GetParam();
    qv::sim::ModuleConfig module = SmallModule(kModuleA);
    module.configured = c.configured;
    if (c.nstatusLow)
        module.faults.nstatus_falls_after_byte = 0;
    Attach({module});
    Open();
    SetWindowTextW(form->ComboBox1, qv::win32::FromLatin1(c.device).c_str());
    ASSERT_FALSE(ChooseFromMenu(L"&Check FPGA state").empty());
    ASSERT_TRUE(PumpUntil([this] { return !form->RunInProgress(); }));
    EXPECT_EQ(Text(form->Label4), c.status);
    EXPECT_EQ(form->StatusTip(), c.tip);
    const auto boxes = MessageBoxes::RecordedTexts();
    if (c.box.empty()) {
        EXPECT_TRUE(boxes.empty());
    } else {
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes.front(), c.box);
    }
    EXPECT_TRUE(IsWindowEnabled(form->Button1));
    EXPECT_EQ(Module().counters().bits_clocked, 0u);
    EXPECT_EQ(Module().fpga().design_resets(), 0u);
    EXPECT_FALSE(Module().is_open());
}

INSTANTIATE_TEST_SUITE_P(
    ContextMenu, CheckFpgaState,
    ::testing::Values(StateCase{"Configured", true, false, kModuleA, L"FPGA configured",
                                L"Quorvane Sim A: nSTATUS high, CONF_DONE high", L""},
                      StateCase{"Waiting", false, false, kModuleA,
                                L"FPGA waiting for configuration",
                                L"Quorvane Sim A: nSTATUS high, CONF_DONE low", L""},
                      StateCase{"NStatusLow", false, true, kModuleA, L"FPGA error (nSTATUS low)",
                                L"Quorvane Sim A: nSTATUS low, CONF_DONE low", L""},
                      StateCase{"NoSuchModule", true, false, "Board Z", L"FPGA state unknown",
                                L"no attached module is described \"Board Z\"",
                                L"No attached module is described \"Board Z\"."}),
    [](const auto& info) { return std::string(info.param.name); });

// A --clock rate the menu does not have is offered in its place among the
// menu's rates, checked while it is the rate, and can be chosen again.
TEST_F(Win32FormTest, StartRateOutsideTheMenusRatesStaysOffered) {
    Open(StartWith(qv::StreamPolicy::Exact, 12500000));
    std::vector<PopupMenu::Item> menu = ChooseFromMenu(L"&DCLK/30 MHz");
    const std::vector<std::wstring> rates = {L"30 MHz", L"15 MHz", L"12.5 MHz", L"10 MHz",
                                             L"6 MHz",  L"3 MHz",  L"1 MHz"};
    EXPECT_EQ(ItemsUnder(menu, L"&DCLK/"), rates);
    EXPECT_EQ(CheckedIn(menu),
              (std::set<std::wstring>{L"&Exact run", L"&DCLK/12.5 MHz", L"&FPGA/&None"}));
    EXPECT_EQ(form->Controller().Settings().dclkHz, 30000000u);

    menu = ChooseFromMenu(L"&DCLK/12.5 MHz");
    EXPECT_EQ(ItemsUnder(menu, L"&DCLK/"), rates);
    EXPECT_EQ(CheckedIn(menu),
              (std::set<std::wstring>{L"&Exact run", L"&DCLK/30 MHz", L"&FPGA/&None"}));
    EXPECT_EQ(form->Controller().Settings().dclkHz, 12500000u);

    // Below every rate of the menu it comes last.
    form.reset();
    Open(StartWith(qv::StreamPolicy::Exact, 500000));
    const std::vector<std::wstring> slow = ItemsUnder(MenuNow(), L"&DCLK/");
    ASSERT_FALSE(slow.empty());
    EXPECT_EQ(slow.back(), L"0.5 MHz");
    EXPECT_EQ(slow.size(), qv::app::MenuDclkRates().size() + 1);
}

// The FPGA the runs are for has the bullet: none, a family (named in any
// letter case) or a part.
TEST_F(Win32FormTest, FpgaMenuChecksWhatTheRunsAreFor) {
    std::vector<std::wstring> families;
    for (const std::string& family : qv::app::MenuFamilies())
        families.push_back(qv::platform::WideFromUtf8Lossy(family));
    ASSERT_GE(families.size(), 2u);
    struct {
        std::string part, family;
        std::wstring checked;
    } cases[] = {
        {"", "", L"&FPGA/&None"},
        {"", qv::app::MenuFamilies()[1], L"&FPGA/" + families[1]},
        {"", "cyclone v", L"&FPGA/Cyclone V"},
        {"EP4CE6", "", L"&FPGA/&Part..."},
    };
    for (const auto& c : cases) {
        qv::RunOptions options;
        options.fpgaPart = c.part;
        options.fpgaFamily = c.family;
        Open(options);
        const std::vector<PopupMenu::Item> menu = MenuNow();
        std::vector<std::wstring> offered = {L"&None"};
        offered.insert(offered.end(), families.begin(), families.end());
        offered.push_back(L"&Part...");
        EXPECT_EQ(ItemsUnder(menu, L"&FPGA/"), offered);
        std::set<std::wstring> checked = CheckedIn(menu);
        EXPECT_EQ(checked.count(c.checked), 1u) << qv::platform::Utf8FromWideLossy(c.checked);
        int checkedFpga = 0;
        for (const std::wstring& path : checked) checkedFpga += path.rfind(L"&FPGA/", 0) == 0;
        EXPECT_EQ(checkedFpga, 1);
        form.reset();
    }
}

// A view that draws nothing: the controller of the form's twin, to which
// the test gives the same call the menu should give.
class NoView : public qv::app::FormView {
  public:
    void SetStatus(const std::string&, const std::string&) override {}
    void SetCaption(const std::string&) override {}
    void ShowError(const std::string&) override {}
    std::optional<std::string> ChooseFile(const std::string&) override { return std::nullopt; }
    void ClearDeviceList() override {}
    void FillDeviceList(const std::vector<std::string>&) override {}
    std::string DeviceText() const override { return std::string(); }
    std::string FileText() const override { return std::string(); }
    void SetFileText(const std::string&) override {}
    void SetRunControlsEnabled(bool) override {}
    void ShowProgress(int, int) override {}
    void CloseWindow() override {}
    void Post(std::function<void()> task) override { (void)task; }
    bool OnGuiThread() const override { return true; }
};

struct FpgaChoice {
    const char* name;
    std::wstring choice;
    std::optional<std::wstring> partTyped;   // what the part dialog answers (nothing: cancel)
    std::optional<std::string> setFpgaWith;  // the controller's call; nothing: none
};

class FpgaChoices : public Win32FormTest, public ::testing::WithParamInterface<FpgaChoice> {};

// Each FPGA item reaches the controller as SetFpga with its name (the part
// dialog's answer without its blanks; nothing after a cancel or an empty
// answer): the form's run is then what a twin controller given that very
// call has, and the check follows it.
TEST_P(FpgaChoices, ReachTheControllerAsSetFpga) {
    const FpgaChoice& c = GetParam();
    qv::RunOptions start;
    start.fpgaFamily = "Cyclone IV E";
    Open(start);
    if (c.choice == L"&FPGA/&Part...")
        PartDialog::SetNextAnswer(c.partTyped);
    ChooseFromMenu(c.choice);

    NoView view;
    qv::app::FormController twin(view, nullptr, start);
    if (c.setFpgaWith)
        twin.SetFpga(*c.setFpgaWith);
    const qv::RunOptions& settings = form->Controller().Settings();
    EXPECT_EQ(settings.fpgaPart, twin.Settings().fpgaPart);
    EXPECT_EQ(settings.fpgaFamily, twin.Settings().fpgaFamily);

    const std::wstring expected =
        !settings.fpgaPart.empty() ? L"&FPGA/&Part..."
        : !settings.fpgaFamily.empty()
            ? L"&FPGA/" + qv::platform::WideFromUtf8Lossy(settings.fpgaFamily)
            : L"&FPGA/&None";
    EXPECT_EQ(CheckedIn(MenuNow()).count(expected), 1u)
        << qv::platform::Utf8FromWideLossy(expected);
}

INSTANTIATE_TEST_SUITE_P(
    ContextMenu, FpgaChoices,
    ::testing::Values(FpgaChoice{"Family", L"&FPGA/Cyclone V", std::nullopt, "Cyclone V"},
                      FpgaChoice{"None", L"&FPGA/&None", std::nullopt, ""},
                      FpgaChoice{"PartTyped", L"&FPGA/&Part...", L"  ep4ce22 ", "ep4ce22"},
                      FpgaChoice{"PartCancelled", L"&FPGA/&Part...", std::nullopt, std::nullopt},
                      FpgaChoice{"PartEmpty", L"&FPGA/&Part...", L"   ", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The part dialog itself: its edit box starts with the part the runs are
// for, OK gives what was typed (without its blanks), Cancel nothing.
TEST_F(Win32FormTest, PartDialogAsksForAName) {
    Open();
    struct {
        int button;
        std::optional<std::wstring> result;
    } cases[] = {{IDOK, L"EP4CE22"}, {IDCANCEL, std::nullopt}};
    for (const auto& c : cases) {
        std::wstring shownFirst;
        answerer->onBox = [&](const BoxAnswerer::Seen& seen) {
            shownFirst = Text(GetDlgItem(seen.window, IDC_PART_EDIT));
            SetDlgItemTextW(seen.window, IDC_PART_EDIT, L"  EP4CE22 ");
        };
        answerer->answerWith = [&](const BoxAnswerer::Seen&) { return c.button; };
        const std::size_t before = answerer->answered.size();
        EXPECT_EQ(PartDialog::Ask(form->Handle(), GetModuleHandleW(nullptr), L"EP4CE10"), c.result);
        ASSERT_EQ(answerer->answered.size(), before + 1);
        EXPECT_EQ(answerer->answered.back().title, L"FPGA part");
        EXPECT_EQ(answerer->answered.back().owner, form->Handle());
        EXPECT_EQ(shownFirst, L"EP4CE10");
    }
}

// A right-click on the panel or a label, and the keyboard's menu key (the
// system sends the menu's request with no place), all show the menu; the
// real one is owned by the form and closes without changing anything.
TEST_F(Win32FormTest, MenuOpensFromTheMouseAndTheKeyboard) {
    Open(StartWith(qv::StreamPolicy::Streamed, 6000000));
    SendMessageW(form->Label1, WM_RBUTTONUP, 0, MAKELPARAM(2, 2));  // the real menu
    EXPECT_EQ(answerer->menusClosed, 1);
    ASSERT_EQ(PopupMenu::RecordedMenus().size(), 1u);
    EXPECT_EQ(form->Controller().Settings().policy, qv::StreamPolicy::Streamed);

    PopupMenu::SetNextChoice(L"&Exact run");
    SendMessageW(form->Label3, WM_RBUTTONUP, 0, MAKELPARAM(2, 2));
    EXPECT_EQ(form->Controller().Settings().policy, qv::StreamPolicy::Exact);

    PopupMenu::SetNextChoice(L"&DCLK/30 MHz");
    SendMessageW(GetFocus(), WM_CONTEXTMENU, reinterpret_cast<WPARAM>(GetFocus()), LPARAM(-1));
    EXPECT_EQ(form->Controller().Settings().dclkHz, 30000000u);
    EXPECT_EQ(PopupMenu::RecordedMenus().size(), 3u);

    // The caption keeps the system's menu.
    PopupMenu::ClearNextChoice();
    RECT outer;
    GetWindowRect(form->Handle(), &outer);
    RECT client{};
    GetClientRect(form->Handle(), &client);
    MapWindowPoints(form->Handle(), nullptr, reinterpret_cast<POINT*>(&client), 2);
    const LPARAM onCaption =
        MAKELPARAM((outer.left + outer.right) / 2, (outer.top + client.top) / 2);
    SendMessageW(form->Handle(), WM_CONTEXTMENU, reinterpret_cast<WPARAM>(form->Handle()),
                 onCaption);
    EXPECT_EQ(PopupMenu::RecordedMenus().size(), 3u);
}

// During a run the menu is not shown (here while the run waits for its error
// box); once the result is shown it is again.
TEST_F(Win32FormTest, MenuIsRefusedDuringARun) {
    qv::sim::ModuleConfig module = SmallModule(kModuleA);
    module.faults.queue_status_fails_from_call = 2;
    Attach({module});
    Open(StartWith(qv::StreamPolicy::Streamed, 6000000));
    Prepare(kModuleA, RawFile("design.rbf", 3000));
    bool running = false;
    std::size_t menusDuringRun = 99;
    answerer->onBox = [&](const BoxAnswerer::Seen&) {
        if (answerer->answered.size() != 1)
            return;
        running = form->RunInProgress();
        PopupMenu::SetNextChoice(L"&Exact run");
        SendMessageW(form->Panel1, WM_RBUTTONUP, 0, MAKELPARAM(4, 4));
        SendMessageW(form->Panel1, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(form->Panel1),
                     LPARAM(-1));
        menusDuringRun = PopupMenu::RecordedMenus().size();
    };
    ASSERT_TRUE(ClickAndWait(form->Button1));
    EXPECT_TRUE(running);
    EXPECT_EQ(menusDuringRun, 0u);
    EXPECT_EQ(form->Controller().Settings().policy, qv::StreamPolicy::Streamed);

    SendMessageW(form->Panel1, WM_RBUTTONUP, 0, MAKELPARAM(4, 4));
    EXPECT_EQ(PopupMenu::RecordedMenus().size(), 1u);
    EXPECT_EQ(form->Controller().Settings().policy, qv::StreamPolicy::Exact);
}

// ---------------------------------------------------------------------------
// Mnemonics

// Alt+letter through the program's message loop: a button's letter presses
// it, a label's moves the focus to the control it names (all of the file
// box's text selected). The tab order stays as it was.
TEST_F(Win32FormTest, MnemonicsPressButtonsAndMoveTheFocus) {
    Attach({SmallModule(kModuleA)});
    Open();
    ASSERT_TRUE(PumpUntil([this] { return GetActiveWindow() == form->Handle(); }, 5000));
    ASSERT_EQ(GetFocus(), form->Button1);
    SetWindowTextW(form->Edit1, L"C:\\designs\\top.rbf");

    PressAlt(L'f');
    EXPECT_EQ(GetFocus(), form->Edit1);
    DWORD from = 1, to = 0;
    SendMessageW(form->Edit1, EM_GETSEL, reinterpret_cast<WPARAM>(&from),
                 reinterpret_cast<LPARAM>(&to));
    EXPECT_EQ(from, 0u);
    EXPECT_EQ(to, DWORD(wcslen(L"C:\\designs\\top.rbf")));

    PressAlt(L'd');
    EXPECT_TRUE(GetFocus() == form->ComboBox1 || IsChild(form->ComboBox1, GetFocus()));

    // The device text is empty: Program says so at once.
    PressAlt(L'p');
    EXPECT_EQ(Text(form->Label4), L"Device Name Not Valid");

    OpenFileDialog::SetNextFileName(L"C:\\designs\\other.rbf");
    PressAlt(L'B');
    EXPECT_EQ(Text(form->Edit1), L"C:\\designs\\other.rbf");

    SetWindowTextW(form->ComboBox1, qv::win32::FromLatin1(kModuleA).c_str());
    PressAlt(L'r');
    ASSERT_TRUE(PumpUntil([this] { return !form->RunInProgress(); }));
    EXPECT_EQ(Text(form->Label4), L"Reset FAIL");
    // The FPGA holds no design: the reason is in one box.
    EXPECT_EQ(MessageBoxes::RecordedTexts().size(), 1u);
    EXPECT_EQ(Module().counters().calls.count("FT_OpenEx"), 1u);
}

// ---------------------------------------------------------------------------
// The file box's tooltip and the open dialog

// However the name gets into the box, the tip holds the whole of it; the
// untouched mask and an empty box have none.
TEST_F(Win32FormTest, FileBoxTipShowsTheWholeName) {
    Open();
    EXPECT_EQ(form->FileTip(), L"");
    const std::wstring longName =
        L"C:\\" + std::wstring(40, L'd') + L"\\" + std::wstring(200, L'n') + L".rbf";
    SetWindowTextW(form->Edit1, longName.c_str());
    EXPECT_EQ(form->FileTip(), longName);

    // Typed: a character replaces the selection, as a key press does.
    SendMessageW(form->Edit1, EM_SETSEL, 0, -1);
    SendMessageW(form->Edit1, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(L"D:\\a.rbf"));
    EXPECT_EQ(form->FileTip(), L"D:\\a.rbf");

    OpenFileDialog::SetNextFileName(L"E:\\browsed\\\u8bbe\u8ba1.rbf");
    SendMessageW(form->Button3, BM_CLICK, 0, 0);
    EXPECT_EQ(form->FileTip(), L"E:\\browsed\\\u8bbe\u8ba1.rbf");

    SendMessageW(form->Handle(), WM_DROPFILES,
                 reinterpret_cast<WPARAM>(MakeDrop({L"F:\\dropped.rbf"})), 0);
    EXPECT_EQ(form->FileTip(), L"F:\\dropped.rbf");

    SetWindowTextW(form->Edit1, L"*.RBF");
    EXPECT_EQ(form->FileTip(), L"");
    SetWindowTextW(form->Edit1, L"");
    EXPECT_EQ(form->FileTip(), L"");
}

// The open dialog takes only an existing file in an existing folder, and
// starts in the folder it is given, else from the file in the box.
TEST_F(Win32FormTest, OpenDialogStartsInItsFolderAndWantsAnExistingFile) {
    Open();
    const DWORD mustExist = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST;
    struct {
        std::string folder;
        std::wstring box;
        std::wstring initialFolder, startName;
    } cases[] = {
        {qv::platform::Utf8FromPath(dir), L"C:\\x\\keep.rbf", dir.wstring(), L""},
        {"", L"C:\\x\\keep.rbf", L"", L"C:\\x\\keep.rbf"},
        {"", L"*.RBF", L"", L""},
    };
    for (const auto& c : cases) {
        SetWindowTextW(form->Edit1, c.box.c_str());
        OpenFileDialog::SetNextFileName(L"");
        EXPECT_EQ(form->View().ChooseFile(c.folder), std::nullopt);
        const OpenFileDialog::Request request = OpenFileDialog::LastRequest();
        EXPECT_EQ(request.flags & mustExist, mustExist);
        EXPECT_EQ(request.initialFolder, c.initialFolder);
        EXPECT_EQ(request.startName, c.startName);
    }

    // The system's own dialog, asked for its folder while it is open.
    std::wstring shownFolder;
    answerer->onBox = [&](const BoxAnswerer::Seen& seen) {
        wchar_t folder[MAX_PATH] = {};
        SendMessageW(seen.window, CDM_GETFOLDERPATH, MAX_PATH, reinterpret_cast<LPARAM>(folder));
        shownFolder = folder;
    };
    EXPECT_EQ(form->View().ChooseFile(qv::platform::Utf8FromPath(dir)), std::nullopt);
    ASSERT_FALSE(shownFolder.empty());
    std::error_code error;
    EXPECT_TRUE(fs::equivalent(fs::path(shownFolder), dir, error))
        << qv::platform::Utf8FromWideLossy(shownFolder);
}

// ---------------------------------------------------------------------------
// Text and start

TEST(Win32TextTest, DescriptionsAreLatin1) {
    EXPECT_EQ(qv::win32::FromLatin1("Carte \xE9tude"), L"Carte \u00e9tude");
    EXPECT_EQ(qv::win32::ToLatin1(L"Carte \u00e9tude"), "Carte \xE9tude");
    EXPECT_EQ(qv::win32::ToLatin1(L"\u4e2d"), "?");
}

struct StartCase {
    const char* name;
    std::vector<std::wstring> args;
    int exitCode;
    const wchar_t* says;
};

class StartOptions : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartOptions, HelpVersionAndErrorsInABox) {
    const StartCase& c = GetParam();
    std::vector<std::wstring> args = {L"quorvane.exe"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    MessageBoxes::SetRecording(true);
    MessageBoxes::ClearRecordedTexts();
    MessageBoxes::SetNextAnswer(IDOK);
    EXPECT_EQ(qv::win32::RunWindowProgram(GetModuleHandleW(nullptr), args, SW_SHOW), c.exitCode);
    const auto texts = MessageBoxes::RecordedTexts();
    MessageBoxes::SetRecording(false);
    MessageBoxes::ClearNextAnswers();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts.front().find(c.says), std::wstring::npos) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Start, StartOptions,
    ::testing::Values(
        StartCase{"Help", {L"--help"}, 0, L"--simulate[=BENCH]"},
        StartCase{"Version", {L"--version"}, 0, L"quorvane 2.1"},
        StartCase{"UnknownOption", {L"--frobnicate"}, 2, L"Unknown option 'frobnicate'"},
        StartCase{"ClockOutOfRange", {L"--clock", L"31"}, 2, L"--clock: DCLK goes from"},
        StartCase{"SimulateAndDriver",
                  {L"--simulate", L"--driver", L"x.dll"},
                  2,
                  L"cannot be used together"},
        StartCase{"TwoFiles", {L"a.rbf", L"b.rbf"}, 2, L"Only one file can be given"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The program itself

fs::path ProgramFolder() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return fs::path(path).parent_path();
}

struct FindWindowOf {
    DWORD process;
    HWND found = nullptr;
};

BOOL CALLBACK FindFormOf(HWND window, LPARAM data) {
    auto* find = reinterpret_cast<FindWindowOf*>(data);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process == find->process && ClassOf(window) == L"TForm1" && IsWindowVisible(window)) {
        find->found = window;
        return FALSE;
    }
    return TRUE;
}

// quorvane.exe with the simulated module beside it: its resources (icon and
// manifest), its window with the list read at creation (from a bench in a
// folder named in Cyrillic and Chinese) and the file named on its command line
// (as Open with... names it, in any script) in the file box, and a clean
// close.
TEST(Win32ProgramTest, StartsListsAndClosesCleanly) {
    const fs::path program = ProgramFolder() / QV_WINDOW_PROGRAM;
    ASSERT_TRUE(fs::exists(program)) << qv::platform::Utf8FromPath(program);
    const fs::path benches =
        fs::temp_directory_path() / (L"quorvane-\u0441\u0442\u0435\u043d\u0434-\u8bbe\u8ba1-" +
                                     std::to_wstring(GetCurrentProcessId()));
    fs::create_directories(benches);
    const fs::path bench = benches / L"d\u00e9mo.json";
    std::ofstream(bench) << R"({"modules": [{"description": "One"}, {"description": "Two"}]})";

    HMODULE image = LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(image, nullptr);
    EXPECT_NE(FindResourceW(image, MAKEINTRESOURCEW(IDI_QUORVANE), MAKEINTRESOURCEW(14)), nullptr);
    HRSRC manifest = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(manifest, nullptr);
    const char* bytes = static_cast<const char*>(LockResource(LoadResource(image, manifest)));
    const std::string text(bytes, SizeofResource(image, manifest));
    EXPECT_NE(text.find("Microsoft.Windows.Common-Controls"), std::string::npos);
    EXPECT_NE(text.find("PerMonitorV2"), std::string::npos);
    FreeLibrary(image);

    const std::wstring file =
        (fs::temp_directory_path() / L"My designs \u0444\u0430\u0439\u043b\u044b" /
         L"\u8bbe\u8ba1 d\u00e9mo.rbf")
            .wstring();
    std::wstring command =
        L"\"" + program.wstring() + L"\" \"--simulate=" + bench.wstring() + L"\" \"" + file + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               ProgramFolder().c_str(), &startup, &process));
    FindWindowOf find{process.dwProcessId};
    const ULONGLONG deadline = GetTickCount64() + kRunTimeoutMs;
    while (!find.found && GetTickCount64() < deadline) {
        EnumWindows(FindFormOf, reinterpret_cast<LPARAM>(&find));
        if (!find.found)
            Sleep(50);
    }
    ASSERT_NE(find.found, nullptr) << "no window";
    // The caption says the modules are simulated.
    ASSERT_TRUE(PumpUntil([&] { return Text(find.found) == L"Quorvane V2.1 (simulated)"; }, 10000))
        << qv::platform::Utf8FromWideLossy(Text(find.found));
    HWND combo = GetDlgItem(GetDlgItem(find.found, IDC_PANEL1), IDC_COMBOBOX1);
    EXPECT_EQ(SendMessageW(combo, CB_GETCOUNT, 0, 0), 2);
    // A control of another process tells its text only when asked by message.
    wchar_t shown[1024] = {};
    SendMessageW(GetDlgItem(GetDlgItem(find.found, IDC_PANEL1), IDC_EDIT1), WM_GETTEXT, 1024,
                 reinterpret_cast<LPARAM>(shown));
    EXPECT_EQ(std::wstring(shown), file);
    PostMessageW(find.found, WM_CLOSE, 0, 0);
    ASSERT_EQ(WaitForSingleObject(process.hProcess, kRunTimeoutMs), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    fs::remove_all(benches);
}

}  // namespace
