// The window's modal dialogs and its shortcut menu, behind small seams so
// tests can answer them without a person, as the Qt window's do: a preset
// answer for the next message box, a preset file name (or a cancel) for the
// next open-file dialog, a preset part name (or a cancel) for the next part
// dialog, a preset item for the next shortcut menu, and a record of every
// message box text and of every menu's items.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace qv::win32 {

class MessageBoxes {
  public:
    // A modal message box (MessageBoxW with `type`); returns the button that
    // closed it (IDOK, ...).
    static int Show(HWND owner, const std::wstring& text, const std::wstring& title, UINT type);

    // Tests: the next box is answered with `answer` at once, without being
    // shown. Answers queue up, one per box.
    static void SetNextAnswer(int answer);
    static void ClearNextAnswers();

    // Tests: every box text from now on (shown or answered) is recorded.
    static void SetRecording(bool on);
    static std::vector<std::wstring> RecordedTexts();
    static void ClearRecordedTexts();
};

class OpenFileDialog {
  public:
    // The system's open-file dialog for RBF files (file names match in any
    // letter case); only an existing file in an existing folder can be
    // chosen. It starts in `folder` when that is not empty, else from
    // `current` when it names a file. The chosen file's full name, or
    // nothing on cancel.
    static std::optional<std::wstring> Choose(HWND owner, const std::wstring& current,
                                              const std::wstring& folder = std::wstring());

    // What the last dialog was asked to be (shown or answered by the seam).
    struct Request {
        DWORD flags = 0;             // OPENFILENAMEW's Flags
        std::wstring initialFolder;  // lpstrInitialDir; empty: none
        std::wstring startName;      // the name lpstrFile starts with
    };
    static Request LastRequest();

    // Tests: the next dialog is not shown and yields `fileName`; an empty
    // name stands for cancel.
    static void SetNextFileName(const std::wstring& fileName);
};

// A small modal dialog (IDD_PART in the resource script) that asks for the
// name of an FPGA part.
class PartDialog {
  public:
    // Its edit box starts with `current`; the name typed, without the blanks
    // around it, or nothing when the person cancels.
    static std::optional<std::wstring> Ask(HWND owner, HINSTANCE instance,
                                           const std::wstring& current);

    // Tests: the next dialog is not shown and yields `answer` (nothing: a
    // cancel).
    static void SetNextAnswer(const std::optional<std::wstring>& answer);
    static void ClearNextAnswer();
};

// A shortcut menu, shown where the person asked for it.
class PopupMenu {
  public:
    // Shows `menu` at `at` (screen coordinates) for `owner` until an item is
    // chosen or the menu is dismissed: the chosen item's command id, or 0.
    static UINT Track(HWND owner, HMENU menu, POINT at);

    // An item as the menu holds it: its path is the texts of the submenus
    // that lead to it and its own, as shown (with their '&'), joined by '/'.
    struct Item {
        std::wstring path;
        bool checked = false;
        bool radio = false;  // checked with a bullet, one of a group
        bool enabled = true;
    };

    // Tests: the next menu is not shown and the item at `path` is chosen (a
    // path that names no item with a command dismisses the menu).
    static void SetNextChoice(const std::wstring& path);
    static void ClearNextChoice();

    // Tests: every menu from now on (shown or answered) is recorded, its
    // items in the menu's order (separators left out).
    static void SetRecording(bool on);
    static std::vector<std::vector<Item>> RecordedMenus();
    static void ClearRecordedMenus();
};

}  // namespace qv::win32
