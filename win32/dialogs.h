// The window's modal dialogs, behind small seams so tests can answer them
// without a person, as the Qt window's do: a preset answer for the next
// message box, a preset file name (or a cancel) for the next open-file
// dialog, and a record of every message box text.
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
    // letter case), starting from `current` when it names a file; the chosen
    // file's full name, or nothing on cancel.
    static std::optional<std::wstring> Choose(HWND owner, const std::wstring& current);

    // Tests: the next dialog is not shown and yields `fileName`; an empty
    // name stands for cancel.
    static void SetNextFileName(const std::wstring& fileName);
};

}  // namespace qv::win32
