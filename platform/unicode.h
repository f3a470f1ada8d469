// Names of files and folders, and the other texts the system hands over (the
// command line, environment variables), travel through the programs as
// std::string: UTF-8 on Windows, the system's own bytes elsewhere. Windows
// takes and gives them as UTF-16; they are converted here, and only here, at
// the calls that take them, so a name the ANSI code page cannot spell
// (Cyrillic, Chinese, accented Latin beyond it) reaches the file it names.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv::platform {

#if defined(_WIN32)
// UTF-8 to UTF-16 and back, or nothing when the text is not what it claims to
// be: UTF-8 with a stray byte, an overlong form, an encoded surrogate or a
// sequence cut short; UTF-16 with a surrogate that has no partner.
std::optional<std::wstring> WideFromUtf8(const std::string& utf8);
std::optional<std::string> Utf8FromWide(const std::wstring& wide);

// The same for text that goes on whatever it holds (text shown in a window,
// a name the system gave): each invalid sequence becomes U+FFFD, so a name
// with one names no file and its open fails with the system's reason.
std::wstring WideFromUtf8Lossy(const std::string& utf8);
std::string Utf8FromWideLossy(const std::wstring& wide);

// The system's own text of a Windows error code (FormatMessageW, with no
// insert filled, so no "%1" is left in it), in UTF-8, without its closing
// period and line break; empty when the system has none.
std::string SystemErrorText(unsigned long code);

// The program's arguments (wmain's, or CommandLineToArgvW's) as UTF-8.
std::vector<std::string> Utf8Arguments(int argc, const wchar_t* const* argv);

// wmain's arguments as UTF-8, in the shape main's take: argc(), argv() (with
// its closing null), valid while this lives.
class Utf8ArgumentVector {
  public:
    Utf8ArgumentVector(int argc, const wchar_t* const* argv);
    Utf8ArgumentVector(const Utf8ArgumentVector&) = delete;
    Utf8ArgumentVector& operator=(const Utf8ArgumentVector&) = delete;
    int argc() const { return static_cast<int>(arguments_.size()); }
    char** argv() { return pointers_.data(); }

  private:
    std::vector<std::string> arguments_;
    std::vector<char*> pointers_;
};
#endif

// A file name as std::filesystem and the standard library's file streams
// take it: on Windows the UTF-8 name converted (lossily, see above),
// elsewhere its bytes as they are.
std::filesystem::path PathFromUtf8(const std::string& name);
// A path back as a name: UTF-8 on Windows, the bytes elsewhere.
std::string Utf8FromPath(const std::filesystem::path& path);

// The value of an environment variable (UTF-8 on Windows), or nothing when it
// is not set.
std::optional<std::string> EnvironmentValue(const char* name);
// Sets an environment variable of this process; false when the system refused
// (or, on Windows, when `value` is not UTF-8).
bool SetEnvironmentValue(const char* name, const std::string& value);

}  // namespace qv::platform
