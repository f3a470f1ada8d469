#include "dialogs.h"

#include <commdlg.h>

#include <deque>
#include <vector>

namespace qv::win32 {

namespace {

// Only the GUI thread shows dialogs, so these need no lock.
std::deque<int> g_nextAnswers;
bool g_recording = false;
std::vector<std::wstring> g_recorded;
std::optional<std::wstring> g_nextFileName;

constexpr DWORD kFileNameChars = 32768;  // long paths included

}  // namespace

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

void MessageBoxes::SetRecording(bool on) {
    g_recording = on;
}

std::vector<std::wstring> MessageBoxes::RecordedTexts() {
    return g_recorded;
}

void MessageBoxes::ClearRecordedTexts() {
    g_recorded.clear();
}

std::optional<std::wstring> OpenFileDialog::Choose(HWND owner, const std::wstring& current) {
    if (g_nextFileName) {
        std::wstring name = *g_nextFileName;
        g_nextFileName.reset();
        if (name.empty())
            return std::nullopt;
        return name;
    }
    std::vector<wchar_t> file(kFileNameChars, L'\0');
    // Start from the file named in the box, unless it is the mask.
    if (current.find_first_of(L"*?") == std::wstring::npos && current.size() < file.size())
        current.copy(file.data(), current.size());
    // The system matches patterns without regard to letter case.
    static const wchar_t kFilter[] = L"RBF (*.rbf)\0*.rbf\0";
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = owner;
    ofn.lpstrFilter = kFilter;
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = DWORD(file.size());
    ofn.lpstrTitle = L"Open";
    ofn.lpstrDefExt = L"rbf";
    // The chosen file need not exist; the run reports a file it cannot open.
    ofn.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_PATHMUSTEXIST;
    if (!GetOpenFileNameW(&ofn))
        return std::nullopt;
    return std::wstring(file.data());
}

void OpenFileDialog::SetNextFileName(const std::wstring& fileName) {
    g_nextFileName = fileName;
}

}  // namespace qv::win32
