/*
 * Shows message boxes, the file dialog, the part dialog and popup menus, each of which can be
 * answered in advance instead of appearing on screen. A call first records what it was asked to
 * show, where recording applies, then uses up a prepared answer if there is one, and only
 * otherwise calls the system. The prepared answers and records are globals of this file, so they
 * carry over from call to call until used or cleared. Message box answers form a queue; the other
 * dialogs hold one answer at a time.
 */
#include "dialogs.h"

#include <commdlg.h>

#include <deque>
#include <vector>

#include "resource.h"

namespace qv::win32 {

namespace {

// Only the GUI thread shows dialogs, so these need no lock.
std::deque<int> g_nextAnswers;
bool g_recording = false;
std::vector<std::wstring> g_recorded;
std::optional<std::wstring> g_nextFileName;
OpenFileDialog::Request g_lastRequest;
// The outer optional says whether an answer is prepared, the inner one whether that answer is a
// text or a cancel.
std::optional<std::optional<std::wstring>> g_nextPart;
std::optional<std::wstring> g_nextMenuChoice;
bool g_recordingMenus = false;
std::vector<std::vector<PopupMenu::Item>> g_recordedMenus;

constexpr DWORD kFileNameChars = 32768;  // long paths included

}  // namespace

// The text is recorded before the answer is looked up, so boxes answered in advance are recorded
// too. Answers are used in the order they were set: after 6 and then 7, the first box returns 6,
// the second 7, and the third is really shown.
int MessageBoxes::Show(HWND owner, const std::wstring& text, const std::wstring& title, UINT type) {
    if (g_recording)
        g_recorded.push_back(text);
    if (!g_nextAnswers.empty()) {
        const int answer = g_nextAnswers.front();
        g_nextAnswers.pop_front();
        return answer;
    }
    return MessageBoxW(owner, text.c_str(), title.c_str(), type);
}

void MessageBoxes::SetNextAnswer(int answer) {
    g_nextAnswers.push_back(answer);
}

void MessageBoxes::ClearNextAnswers() {
    g_nextAnswers.clear();
}

// Switching recording off keeps the texts gathered so far; ClearRecordedTexts removes them.
void MessageBoxes::SetRecording(bool on) {
    g_recording = on;
}

std::vector<std::wstring> MessageBoxes::RecordedTexts() {
    return g_recorded;
}

void MessageBoxes::ClearRecordedTexts() {
    g_recorded.clear();
}

std::optional<std::wstring> OpenFileDialog::Choose(HWND owner, const std::wstring& current,
                                                   const std::wstring& folder) {
    // Zero-filled, so the buffer is an empty name if nothing is copied in. The strict size test
    // below leaves at least one zero after a copied name to end it.
    std::vector<wchar_t> file(kFileNameChars, L'\0');
    // A folder to start in wins over the file named in the box, whose own
    // folder the dialog would start in otherwise. The box's text is taken
    // unless it is the mask.
    if (folder.empty() && current.find_first_of(L"*?") == std::wstring::npos &&
        current.size() < file.size())
        current.copy(file.data(), current.size());
    // The system matches patterns without regard to letter case.
    static const wchar_t kFilter[] = L"RBF (*.rbf)\0*.rbf\0";
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = owner;
    // The filter list ends with two zeros: the one written in the literal and the one the language
    // adds.
    ofn.lpstrFilter = kFilter;
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = DWORD(file.size());
    ofn.lpstrInitialDir = folder.empty() ? nullptr : folder.c_str();
    ofn.lpstrTitle = L"Open";
    ofn.lpstrDefExt = L"rbf";
    // Only a file that is there can be loaded: the dialog says so itself
    // when a typed name names nothing.
    ofn.Flags =
        OFN_EXPLORER | OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST;
    // Taken before the prepared name is checked, so LastRequest describes the call whether or not
    // a dialog appears. The file name in it is the initial one, not the one chosen.
    g_lastRequest = Request{ofn.Flags, folder, std::wstring(file.data())};
    if (g_nextFileName) {
        std::wstring name = *g_nextFileName;
        g_nextFileName.reset();
        // An empty prepared name plays the part of a cancelled dialog.
        if (name.empty())
            return std::nullopt;
        return name;
    }
    // Zero means cancelled or failed; both come back as no file.
    if (!GetOpenFileNameW(&ofn))
        return std::nullopt;
    return std::wstring(file.data());
}

OpenFileDialog::Request OpenFileDialog::LastRequest() {
    return g_lastRequest;
}

// A second call before the dialog is asked for replaces the first name.
void OpenFileDialog::SetNextFileName(const std::wstring& fileName) {
    g_nextFileName = fileName;
}

namespace {

struct PartAnswer {
    std::wstring current;
    std::wstring typed;
};

// Strips spaces and tabs at both ends, keeping those inside. For "  ab " first is 2 and the last
// kept position is 3, so the length is 3 - 2 + 1 = 2. Blank text has no such position and returns
// early.
std::wstring Trimmed(const std::wstring& text) {
    const std::size_t first = text.find_first_not_of(L" \t");
    if (first == std::wstring::npos)
        return std::wstring();
    return text.substr(first, text.find_last_not_of(L" \t") - first + 1);
}

// Ask passes the address of its local PartAnswer through lParam. That stays valid because
// DialogBoxParamW returns only after the dialog has ended.
INT_PTR CALLBACK PartDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG: {
            auto* answer = reinterpret_cast<PartAnswer*>(lParam);
            // Only WM_INITDIALOG brings the pointer, so it is kept with the window for the OK
            // button to find.
            SetWindowLongPtrW(dialog, DWLP_USER, lParam);
            HWND edit = GetDlgItem(dialog, IDC_PART_EDIT);
            SetWindowTextW(edit, answer->current.c_str());
            // Selects the whole text, so typing replaces it.
            SendMessageW(edit, EM_SETSEL, 0, -1);
            SetFocus(edit);
            return FALSE;  // the focus is set
        }
        case WM_COMMAND:
            if (LOWORD(wParam) == IDOK) {
                auto* answer = reinterpret_cast<PartAnswer*>(GetWindowLongPtrW(dialog, DWLP_USER));
                HWND edit = GetDlgItem(dialog, IDC_PART_EDIT);
                // The extra character is room for the terminator. For "abc" the buffer has 4
                // characters, GetWindowTextW returns 3, and the resize cuts the terminator off
                // again.
                std::wstring text(std::size_t(GetWindowTextLengthW(edit)) + 1, L'\0');
                text.resize(std::size_t(GetWindowTextW(edit, text.data(), int(text.size()))));
                answer->typed = text;
                EndDialog(dialog, IDOK);
                return TRUE;
            }
            if (LOWORD(wParam) == IDCANCEL) {
                EndDialog(dialog, IDCANCEL);
                return TRUE;
            }
            break;
        default:
            break;
    }
    return FALSE;
}

// Walks the menu depth first, listing an item before those of its submenu. Paths join the texts
// with slashes: "B" inside "A" becomes "A/B".
void RecordItems(HMENU menu, const std::wstring& prefix, std::vector<PopupMenu::Item>& items) {
    const int count = GetMenuItemCount(menu);
    for (int i = 0; i < count; ++i) {
        wchar_t text[256] = {};
        MENUITEMINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_SUBMENU | MIIM_STRING;
        info.dwTypeData = text;
        // Set afresh for each item because the call overwrites cch with the length it found. The
        // limit of 255 leaves the last zero of the array in place, and longer texts are cut.
        info.cch = 255;
        if (!GetMenuItemInfoW(menu, UINT(i), TRUE, &info) || (info.fType & MFT_SEPARATOR))
            continue;
        PopupMenu::Item item;
        item.path = prefix + text;
        item.checked = (info.fState & MFS_CHECKED) != 0;
        item.radio = (info.fType & MFT_RADIOCHECK) != 0;
        item.enabled = (info.fState & MFS_DISABLED) == 0;
        items.push_back(item);
        if (info.hSubMenu)
            RecordItems(info.hSubMenu, item.path + L"/", items);
    }
}

// The command of the item at `path` below `menu`, or 0.
UINT CommandAt(HMENU menu, const std::wstring& path) {
    // Splits off one level: "A/B" looks for "A" here and for "B" in its submenu. Without a slash,
    // substr takes the whole path.
    const std::size_t slash = path.find(L'/');
    const std::wstring first = path.substr(0, slash);
    const int count = GetMenuItemCount(menu);
    for (int i = 0; i < count; ++i) {
        wchar_t text[256] = {};
        MENUITEMINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_SUBMENU | MIIM_STRING | MIIM_ID;
        info.dwTypeData = text;
        info.cch = 255;
        // The text must match exactly, including any ampersand or tab in it. The first match
        // decides; a later item with the same text is not tried.
        if (!GetMenuItemInfoW(menu, UINT(i), TRUE, &info) || first != text)
            continue;
        // A disabled item or one that opens a submenu cannot be chosen, so it gives 0, as a menu
        // closed without a choice does.
        if (slash == std::wstring::npos)
            return info.hSubMenu || (info.fState & MFS_DISABLED) ? 0 : info.wID;
        return info.hSubMenu ? CommandAt(info.hSubMenu, path.substr(slash + 1)) : 0;
    }
    return 0;
}

}  // namespace

std::optional<std::wstring> PartDialog::Ask(HWND owner, HINSTANCE instance,
                                            const std::wstring& current) {
    if (g_nextPart) {
        // Copied out before the reset, which destroys the stored value.
        std::optional<std::wstring> answer = *g_nextPart;
        g_nextPart.reset();
        if (answer)
            return Trimmed(*answer);
        return std::nullopt;
    }
    PartAnswer answer{current, std::wstring()};
    const INT_PTR closed = DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_PART), owner,
                                           PartDialogProc, reinterpret_cast<LPARAM>(&answer));
    // Cancelling and a dialog that could not be created both give no answer. OK with a blank box
    // is different: it gives an empty string.
    if (closed != IDOK)
        return std::nullopt;
    return Trimmed(answer.typed);
}

void PartDialog::SetNextAnswer(const std::optional<std::wstring>& answer) {
    g_nextPart = answer;
}

void PartDialog::ClearNextAnswer() {
    g_nextPart.reset();
}

// The menu is recorded as it stands at this call, before a choice is made from it. A prepared
// choice is used up even when its path matches nothing, and the result is then 0.
UINT PopupMenu::Track(HWND owner, HMENU menu, POINT at) {
    if (g_recordingMenus) {
        std::vector<Item> items;
        RecordItems(menu, std::wstring(), items);
        g_recordedMenus.push_back(items);
    }
    if (g_nextMenuChoice) {
        const std::wstring path = *g_nextMenuChoice;
        g_nextMenuChoice.reset();
        return CommandAt(menu, path);
    }
    // TPM_RETURNCMD makes the call return the chosen command instead of posting WM_COMMAND to the
    // owner, so the caller has to act on the result.
    return UINT(TrackPopupMenuEx(menu,
                                 TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_LEFTALIGN | TPM_TOPALIGN,
                                 at.x, at.y, owner, nullptr));
}

void PopupMenu::SetNextChoice(const std::wstring& path) {
    g_nextMenuChoice = path;
}

void PopupMenu::ClearNextChoice() {
    g_nextMenuChoice.reset();
}

// Affects menus tracked from now on; those already recorded stay until ClearRecordedMenus.
void PopupMenu::SetRecording(bool on) {
    g_recordingMenus = on;
}

std::vector<std::vector<PopupMenu::Item>> PopupMenu::RecordedMenus() {
    return g_recordedMenus;
}

void PopupMenu::ClearRecordedMenus() {
    g_recordedMenus.clear();
}

}  // namespace qv::win32
