// On Windows the driver library is looked for only in the program's folder
// and the system folders. These tests lay out folders, put a planted
// ftd2xx.dll (a complete driver with a description of its own) into the
// current folder or onto PATH, and run a small probe program there that loads
// the default library the way the programs do. Folders named in any script,
// and paths longer than Windows' old limit of 260 characters, work alike.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "library.h"
#include "library_driver.h"
#include "modules.h"
#include "planted_driver.h"
#include "sim.h"
#include "unicode.h"

namespace fs = std::filesystem;

namespace {

constexpr DWORD kProbeTimeoutMs = 60000;  // generous: wine may start slowly
constexpr DWORD kPipeBytes = 65536;
constexpr DWORD kProbeLoaded = 0;
constexpr DWORD kProbeNotLoaded = 1;

// Where the build puts what the tests copy around, relative to this program.
const char kProbeName[] = QV_PROBE_NAME;
const char kPlantedPath[] = QV_PLANTED_RELATIVE_PATH;
const char kSimulatedName[] = QV_SIMULATED_NAME;
const char kDriverName[] = "ftd2xx.dll";

struct ProbeResult {
    DWORD exit_code = 0;
    std::string output;
};

class ScopedHandle {
  public:
    explicit ScopedHandle(HANDLE h = nullptr) : h_(h) {}
    ~ScopedHandle() { reset(); }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    HANDLE get() const { return h_; }
    HANDLE* put() {
        reset();
        return &h_;
    }
    void reset() {
        if (h_ && h_ != INVALID_HANDLE_VALUE)
            CloseHandle(h_);
        h_ = nullptr;
    }

  private:
    HANDLE h_;
};

// Runs program in folder `current` and returns its exit code and output. The
// wait is bounded; a probe that does not finish is ended and reported.
::testing::AssertionResult RunProbe(const fs::path& program, const fs::path& current,
                                    ProbeResult* result, const std::wstring& arguments = L"") {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    ScopedHandle read_end, write_end;
    if (!CreatePipe(read_end.put(), write_end.put(), &inherit, kPipeBytes))
        return ::testing::AssertionFailure() << "CreatePipe failed: " << GetLastError();
    SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end.get();
    startup.hStdError = write_end.get();
    PROCESS_INFORMATION process{};
    std::wstring command = L"\"" + program.wstring() + L"\"";
    if (!arguments.empty())
        command += L" " + arguments;
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        current.c_str(), &startup, &process))
        return ::testing::AssertionFailure()
               << "cannot start " << qv::platform::Utf8FromPath(program) << ": error "
               << GetLastError();
    ScopedHandle process_handle(process.hProcess), thread_handle(process.hThread);
    write_end.reset();  // the pipe ends when the probe's copy closes

    if (WaitForSingleObject(process.hProcess, kProbeTimeoutMs) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, kProbeTimeoutMs);
        return ::testing::AssertionFailure() << "the probe did not finish";
    }
    GetExitCodeProcess(process.hProcess, &result->exit_code);
    char buffer[512];
    DWORD got = 0;
    while (ReadFile(read_end.get(), buffer, sizeof buffer, &got, nullptr) && got > 0)
        result->output.append(buffer, got);
    // The probe's output is in text mode: lines end in CR LF.
    std::string lines;
    for (char c : result->output)
        if (c != '\r')
            lines += c;
    result->output = lines;
    return ::testing::AssertionSuccess();
}

enum class Beside { Nothing, Simulated, Planted };

struct Layout {
    const char* name;
    Beside beside_program;    // which ftd2xx.dll sits in the program's folder
    bool planted_in_current;  // a planted ftd2xx.dll in the current folder
    bool planted_on_path;     // the planted library's folder on PATH
};

void PrintTo(const Layout& layout, std::ostream* os) {
    *os << layout.name;
}

class PlantedDriverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const fs::path bin = fs::u8path(qv::platform::ProgramDirectory());
        ASSERT_FALSE(bin.empty());
        probe_ = bin / kProbeName;
        planted_ = bin / fs::u8path(kPlantedPath);
        simulated_ = bin / kSimulatedName;
        for (const fs::path& p : {probe_, planted_, simulated_})
            ASSERT_TRUE(fs::exists(p)) << qv::platform::Utf8FromPath(p) << " was not built";

        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name)
            if (c == '/')
                c = '-';
        root_ = fs::temp_directory_path() /
                ("quorvane-loader-" + std::to_string(GetCurrentProcessId()) + "-" + name);
        fs::remove_all(root_);
        program_dir_ = root_ / "program";
        current_dir_ = root_ / "current";
        fs::create_directories(program_dir_);
        fs::create_directories(current_dir_);

        // The probe reads no bench file: the simulated module stays the default one.
        saved_bench_ = Variable(L"QUORVANE_SIM_BENCH");
        SetEnvironmentVariableW(L"QUORVANE_SIM_BENCH", nullptr);
        saved_path_ = Variable(L"PATH");
    }

    void TearDown() override {
        RestoreVariable(L"PATH", saved_path_);
        RestoreVariable(L"QUORVANE_SIM_BENCH", saved_bench_);
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    struct Saved {
        bool set = false;
        std::wstring value;
    };
    static Saved Variable(const wchar_t* name) {
        Saved saved;
        DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
        if (n == 0)
            return saved;
        saved.value.resize(n);
        n = GetEnvironmentVariableW(name, saved.value.data(), n);
        saved.value.resize(n);
        saved.set = true;
        return saved;
    }
    static void RestoreVariable(const wchar_t* name, const Saved& saved) {
        SetEnvironmentVariableW(name, saved.set ? saved.value.c_str() : nullptr);
    }

    // Lays out the folders of a case and returns the probe's copy to run.
    fs::path Arrange(const Layout& layout) {
        const fs::path program = program_dir_ / kProbeName;
        fs::copy_file(probe_, program);
        if (layout.beside_program == Beside::Simulated)
            fs::copy_file(simulated_, program_dir_ / kDriverName);
        if (layout.beside_program == Beside::Planted)
            fs::copy_file(planted_, program_dir_ / kDriverName);
        if (layout.planted_in_current)
            fs::copy_file(planted_, current_dir_ / kDriverName);
        if (layout.planted_on_path) {
            const fs::path on_path = root_ / "on-path";
            fs::create_directories(on_path);
            fs::copy_file(planted_, on_path / kDriverName);
            std::wstring path = on_path.wstring();
            if (saved_path_.set)
                path += L";" + saved_path_.value;
            SetEnvironmentVariableW(L"PATH", path.c_str());
        }
        return program;
    }

    fs::path probe_, planted_, simulated_;
    fs::path root_, program_dir_, current_dir_;
    Saved saved_bench_, saved_path_;
};

std::string SimulatedDescription() {
    return qv::sim::DefaultBench().modules.at(0).description;
}

// The program's folder holds the real library: it is loaded, whatever lies in
// the current folder or on PATH.
class LoadsFromProgramFolder : public PlantedDriverTest,
                               public ::testing::WithParamInterface<Layout> {};

TEST_P(LoadsFromProgramFolder, ListsTheSimulatedModule) {
    ProbeResult result;
    ASSERT_TRUE(RunProbe(Arrange(GetParam()), current_dir_, &result));
    EXPECT_EQ(result.output, "loaded: " + SimulatedDescription() + "\n");
    EXPECT_EQ(result.exit_code, kProbeLoaded);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, LoadsFromProgramFolder,
    ::testing::Values(Layout{"PlantedInCurrentFolder", Beside::Simulated, true, false},
                      Layout{"PlantedOnPath", Beside::Simulated, false, true},
                      Layout{"PlantedInCurrentFolderAndOnPath", Beside::Simulated, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing in the program's folder: the load fails, naming the library, rather
// than falling back to the planted copy.
class RefusesPlantedLibrary : public PlantedDriverTest,
                              public ::testing::WithParamInterface<Layout> {};

TEST_P(RefusesPlantedLibrary, LoadFailsWithTheReason) {
    ProbeResult result;
    ASSERT_TRUE(RunProbe(Arrange(GetParam()), current_dir_, &result));
    EXPECT_EQ(result.output.rfind("not loaded: Cannot load the driver library ftd2xx.dll: ", 0), 0u)
        << result.output;
    EXPECT_EQ(result.output.find(QV_PLANTED_DESCRIPTION), std::string::npos) << result.output;
    EXPECT_EQ(result.exit_code, kProbeNotLoaded);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, RefusesPlantedLibrary,
    ::testing::Values(Layout{"PlantedInCurrentFolder", Beside::Nothing, true, false},
                      Layout{"PlantedOnPath", Beside::Nothing, false, true},
                      Layout{"PlantedInCurrentFolderAndOnPath", Beside::Nothing, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The planted library is a working driver: put beside the program, it is
// loaded and recognised, so the cases above would see it if it were loaded.
TEST_F(PlantedDriverTest, PlantedLibraryIsRecognisedWhenBesideTheProgram) {
    ProbeResult result;
    ASSERT_TRUE(
        RunProbe(Arrange({"Control", Beside::Planted, true, false}), current_dir_, &result));
    EXPECT_EQ(result.output, std::string("loaded: ") + QV_PLANTED_DESCRIPTION + "\n");
    EXPECT_EQ(result.exit_code, kProbeLoaded);
}

// A copy of `from` at `to` whose PE header names the other width (a 64-bit
// image for this 32-bit program, and the reverse); false when it cannot be
// made.
bool CopyOfTheOtherWidth(const fs::path& from, const fs::path& to) {
    std::error_code error;
    if (!fs::copy_file(from, to, error))
        return false;
    std::fstream image(to, std::ios::in | std::ios::out | std::ios::binary);
    unsigned char at[4] = {};
    if (!image.seekg(0x3c) || !image.read(reinterpret_cast<char*>(at), 4))
        return false;
    const std::uint32_t header = at[0] | at[1] << 8 | at[2] << 16 | std::uint32_t(at[3]) << 24;
    const unsigned char machine[2] = {sizeof(void*) == 4 ? 0x64 : 0x4c,
                                      sizeof(void*) == 4 ? 0x86 : 0x01};
    return bool(image.seekp(header + 4)) &&
           bool(image.write(reinterpret_cast<const char*>(machine), 2));
}

constexpr int kProgramBits = int(sizeof(void*) * 8);
constexpr int kOtherBits = 96 - kProgramBits;

TEST(LibraryWidth, ReadFromThePeHeader) {
    const std::string bin = qv::platform::ProgramDirectory();
    EXPECT_EQ(qv::platform::ImageBits(bin + kProbeName), kProgramBits);
    EXPECT_EQ(qv::platform::ImageBits(bin + kSimulatedName), kProgramBits);
    EXPECT_EQ(qv::platform::ImageBits(bin + "no such file.dll"), 0);
    // Both ways round, in the words the person reads.
    EXPECT_EQ(qv::platform::WidthMismatchText(32, "ftd2xx.dll", "C:\\q\\ftd2xx.dll", 64),
              "this 32-bit program needs the 32-bit ftd2xx.dll; the one at C:\\q\\ftd2xx.dll "
              "is 64-bit");
    EXPECT_EQ(qv::platform::WidthMismatchText(64, "ftd2xx.dll", "C:\\q\\ftd2xx.dll", 32),
              "this 64-bit program needs the 64-bit ftd2xx.dll; the one at C:\\q\\ftd2xx.dll "
              "is 32-bit");
}

// A driver library of the other width is named as such, from its header,
// when the system's loader refuses it: found beside the program as the
// default library, and named by its path. No unfilled insert of the
// system's message is left in the text.
TEST_F(PlantedDriverTest, LibraryOfTheOtherWidthIsNamedAsSuch) {
    const fs::path program = Arrange({"OtherWidth", Beside::Nothing, false, false});
    const fs::path beside = program_dir_ / kDriverName;
    ASSERT_TRUE(CopyOfTheOtherWidth(planted_, beside));
    ASSERT_EQ(qv::platform::ImageBits(qv::platform::Utf8FromPath(beside)), kOtherBits);
    const std::string mismatch = qv::platform::WidthMismatchText(
        kProgramBits, kDriverName, qv::platform::Utf8FromPath(beside), kOtherBits);

    ProbeResult result;
    ASSERT_TRUE(RunProbe(program, current_dir_, &result));
    EXPECT_EQ(result.output, std::string("not loaded: Cannot load the driver library ") +
                                 kDriverName + ": " + mismatch + "\n");
    EXPECT_EQ(result.exit_code, kProbeNotLoaded);

    const qv::Expected<std::shared_ptr<qv::LibraryDriver>> named =
        qv::LoadDriverLibrary(qv::platform::Utf8FromPath(beside));
    ASSERT_FALSE(named);
    EXPECT_EQ(named.failure().text, "Cannot load the driver library " +
                                        qv::platform::Utf8FromPath(beside) + ": " + mismatch);
    EXPECT_EQ(named.failure().text.find("%1"), std::string::npos);
}

// Folders named in Cyrillic, Chinese and accented Latin.
const std::wstring kScripts = L"\u0444\u0430\u0439\u043b\u044b\\\u8bbe\u8ba1\\d\u00e9mo";

// The program in such a folder knows its folder and finds the driver library
// beside it. (Windows starts no program whose path is longer than 260
// characters, so the folder is not a deep one.)
TEST_F(PlantedDriverTest, ProgramInAFolderOfAnyScriptFindsTheLibraryBesideIt) {
    const fs::path folder = root_ / kScripts;
    fs::create_directories(folder);
    const fs::path program = folder / kProbeName;
    fs::copy_file(probe_, program);
    fs::copy_file(simulated_, folder / kDriverName);

    ProbeResult where;
    ASSERT_TRUE(RunProbe(program, current_dir_, &where, L"--folder"));
    EXPECT_EQ(where.output, "folder: " + qv::platform::Utf8FromPath(folder) + "\\\n");
    ProbeResult result;
    ASSERT_TRUE(RunProbe(program, current_dir_, &result));
    EXPECT_EQ(result.output, "loaded: " + SimulatedDescription() + "\n");
    EXPECT_EQ(result.exit_code, kProbeLoaded);
}

// A library named by its UTF-8 path, however long, is loaded from there.
TEST_F(PlantedDriverTest, NamedLibraryAtALongPathInAnyScriptLoads) {
    fs::path folder = root_ / kScripts;
    while (folder.wstring().size() < 300)
        folder /= L"\u0434\u043b\u0438\u043d\u043d\u044b\u0439-\u8def\u5f84";
    fs::create_directories(folder);
    const fs::path library = folder / L"\u6a21\u5757-d\u00e9mo.dll";
    fs::copy_file(simulated_, library);
    qv::Expected<std::shared_ptr<qv::LibraryDriver>> loaded =
        qv::LoadDriverLibrary(qv::platform::Utf8FromPath(library));
    ASSERT_TRUE(loaded) << loaded.failure().text;
    std::shared_ptr<qv::LibraryDriver> driver = std::move(*loaded);
    {
        const std::vector<std::string> names = qv::ListModules(*driver, nullptr).Descriptions();
        // No ASSERT: the deep folders below are removed whatever the listing gave.
        EXPECT_FALSE(names.empty());
        if (!names.empty())
            EXPECT_EQ(names[0], SimulatedDescription());
    }
    EXPECT_FALSE(qv::LoadDriverLibrary(qv::platform::Utf8FromPath(folder / L"\u65e0.dll")));
    const qv::Expected<std::shared_ptr<qv::LibraryDriver>> invalid =
        qv::LoadDriverLibrary("d\xE9mo.dll");
    EXPECT_FALSE(invalid);
    if (!invalid)
        EXPECT_NE(invalid.failure().text.find("not valid UTF-8"), std::string::npos)
            << invalid.failure().text;

    // std::filesystem cannot remove what lies that deep: the calls that take
    // the \\?\ form can.
    driver.reset();  // unloads the library
    const auto unlimited = [](const fs::path& p) { return L"\\\\?\\" + p.wstring(); };
    EXPECT_TRUE(DeleteFileW(unlimited(library).c_str()));
    for (fs::path p = folder; p != root_; p = p.parent_path())
        ASSERT_TRUE(RemoveDirectoryW(unlimited(p).c_str())) << GetLastError();
}

}  // namespace
