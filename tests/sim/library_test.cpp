// The driver library libquorvane-sim.so as a program meets it: loaded as any
// driver library is (LoadDriverLibrary), its bench read from
// QUORVANE_SIM_BENCH, and a configuration session written out by hand, call
// by call, with no engine code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "host.h"
#include "library_driver.h"
#include "sim.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>

#include "../support/device_node.h"
#endif

namespace qv::sim::test {
namespace {

namespace fs = std::filesystem;

void SetVariable(const char* name, const std::string& value) {
#if defined(_WIN32)
    _putenv_s(name, value.c_str());
#else
    if (value.empty())
        unsetenv(name);
    else
        setenv(name, value.c_str(), 1);
#endif
}

void SetBenchVariable(const std::string& value) {
    SetVariable("QUORVANE_SIM_BENCH", value);
}

using SummaryFn = std::uint32_t(QV_DRIVER_CALL*)(char*, std::uint32_t);

// The library reads its bench once, on first use. Each test loads its own
// copy of the library file, so each starts with a fresh instance that reads
// the variable as the test set it.
class SimLibrary : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               ("qv-sim-lib-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                "-" + info->name());
        fs::create_directories(dir_);
    }
    void TearDown() override {
        driver_.reset();
        SetBenchVariable("");
        SetVariable(kSummaryVariable, "");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void load(const std::string& bench_path) {
        SetBenchVariable(bench_path);
        copy_ = dir_ / fs::path(QV_SIM_LIBRARY).filename();
        fs::copy_file(QV_SIM_LIBRARY, copy_, fs::copy_options::overwrite_existing);
        Expected<std::shared_ptr<LibraryDriver>> loaded = LoadDriverLibrary(copy_.string());
        ASSERT_TRUE(loaded) << loaded.failure().text;
        driver_ = std::move(*loaded);
        ASSERT_NE(driver_, nullptr);
    }
    std::string write_file(const std::string& name, const std::string& text) {
        const fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }
    std::vector<std::string> listed() {
        Driver& d = driver();
        DriverDword n = 0;
        EXPECT_EQ(d.ListDevices(&n, nullptr, kListNumberOnly), kStatusOk);
        std::vector<std::string> names;
        for (DriverDword i = 0; i < n; ++i) {
            char buf[64] = {};
            EXPECT_EQ(d.ListDevices(reinterpret_cast<void*>(std::uintptr_t{i}), buf,
                                    kListByIndexDescription),
                      kStatusOk);
            names.emplace_back(buf);
        }
        return names;
    }
    // One of the library's extra exports, looked up in the loaded copy (which
    // the driver keeps loaded).
    SummaryFn text_export(const char* name) {
        auto fn = reinterpret_cast<SummaryFn>(driver_->FindEntryPoint(name));
        EXPECT_NE(fn, nullptr) << name;
        return fn;
    }
    // The whole text of such an export.
    std::string text_of(const char* name) {
        SummaryFn fn = text_export(name);
        if (!fn)
            return {};
        std::string text(fn(nullptr, 0) + 1, '\0');
        fn(text.data(), static_cast<std::uint32_t>(text.size()));
        text.pop_back();
        return text;
    }
    nlohmann::json summary() { return nlohmann::json::parse(text_of("quorvane_sim_summary")); }
    std::string bench_problem() { return text_of("quorvane_sim_bench_problem"); }

    Driver& driver() const { return *driver_; }

    fs::path dir_;
    fs::path copy_;
    std::shared_ptr<LibraryDriver> driver_;
};

TEST_F(SimLibrary, ListsTheDefaultModuleWithoutABench) {
    load("");
    EXPECT_EQ(listed(), (std::vector<std::string>{"Quorvane Sim A"}));
}

TEST_F(SimLibrary, OffersTheWriteLimitsAndTheLatencyTimerByName) {
    load("");
    EXPECT_TRUE(driver().CanSetTimeouts());
    EXPECT_TRUE(driver().CanSetLatencyTimer());
    DriverHandle h = nullptr;
    char name[] = "Quorvane Sim A";
    ASSERT_EQ(driver().OpenEx(name, kOpenByDescription, &h), kStatusOk);
    EXPECT_EQ(driver().SetTimeouts(h, 1300, 1200), kStatusOk);
    EXPECT_EQ(driver().SetLatencyTimer(h, 2), kStatusOk);
    const nlohmann::json m = summary()["modules"][0];
    EXPECT_EQ(m["timeouts"]["write_ms"], 1200);
    EXPECT_EQ(m["timeouts"]["read_ms"], 1300);
    EXPECT_EQ(m["latency_timer"]["ms"], 2);
    EXPECT_EQ(driver().Close(h), kStatusOk);
}

TEST_F(SimLibrary, ListsTheModulesOfTheBenchFile) {
    load(QV_BENCHES_DIR "/two-modules.json");
    EXPECT_EQ(listed(), (std::vector<std::string>{"Quorvane Sim A", "Quorvane Sim B"}));
    Host host(driver());
    EXPECT_EQ(host.open("Quorvane Sim B"), kStatusOk);
}

enum class Kind { Regular, Absent, Fifo, Directory, System };  // System: `name` is the path

struct BadFile {
    const char* name;
    Kind kind;
    std::string content;
    std::string problem;
};

std::string Nested(std::size_t depth) {
    return "{\"modules\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
}

class SimLibraryBadBench : public SimLibrary, public ::testing::WithParamInterface<BadFile> {
  protected:
    // The bench file as the case describes it, and the library loaded on it.
    std::string load_case() {
        const BadFile& c = GetParam();
        const fs::path path = c.kind == Kind::System ? fs::path(c.name) : dir_ / c.name;
        switch (c.kind) {
            case Kind::System:
                break;
            case Kind::Regular:
                write_file(c.name, c.content);
                break;
            case Kind::Absent:
                break;
            case Kind::Directory:
                fs::create_directories(path);
                break;
            case Kind::Fifo:
#if !defined(_WIN32)
                EXPECT_EQ(mkfifo(path.string().c_str(), 0600), 0);
#endif
                break;
        }
        load(path.string());
        return path.string();
    }
};

TEST_P(SimLibraryBadBench, ListingFailsWithAMessageNamingTheFileOnce) {
    const BadFile& c = GetParam();
    const std::string path = load_case();
    ::testing::internal::CaptureStderr();
    DriverDword n = 99;
    const DriverStatus s = driver().ListDevices(&n, nullptr, kListNumberOnly);
    const DriverStatus again = driver().ListDevices(&n, nullptr, kListNumberOnly);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(s, kStatusIoError);
    EXPECT_EQ(again, kStatusIoError);
    EXPECT_EQ(n, 99u);
    EXPECT_EQ(err.rfind("quorvane-sim: bench file '" + path + "': ", 0), 0u) << err;
    EXPECT_NE(err.find(c.problem), std::string::npos) << err;
    // Said once, on one short line.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_LE(err.size(), path.size() + 400) << err;
    // Nothing else breaks: there is simply no module to open.
    Host host(driver());
    EXPECT_EQ(host.open("Quorvane Sim A"), kStatusDeviceNotFound);
}

// The problem export tells the program why, before any driver call; the
// listing then leaves the telling to the program. Every export returns,
// whatever the bench held.
TEST_P(SimLibraryBadBench, TheProblemIsTheProgramsToShowAndNoCallThrows) {
    const BadFile& c = GetParam();
    const std::string path = load_case();
    ::testing::internal::CaptureStderr();
    const std::string problem = bench_problem();
    EXPECT_EQ(problem.rfind("bench file '" + path + "': ", 0), 0u) << problem;
    EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    EXPECT_EQ(bench_problem(), problem) << "asked again";

    Driver& d = driver();
    DriverDword n = 99;
    EXPECT_EQ(d.ListDevices(&n, nullptr, kListNumberOnly), kStatusIoError);
    char name[] = "Quorvane Sim A";
    DriverHandle h = nullptr;
    EXPECT_EQ(d.OpenEx(name, kOpenByDescription, &h), kStatusDeviceNotFound);
    auto* bogus = reinterpret_cast<DriverHandle>(std::uintptr_t{0x5100});
    std::uint8_t buffer[4] = {0x81, 0x87, 0, 0};
    DriverDword count = 0;
    EXPECT_EQ(d.ResetDevice(bogus), kStatusInvalidHandle);
    EXPECT_EQ(d.SetBaudRate(bogus, 3000000), kStatusInvalidHandle);
    EXPECT_EQ(d.SetBitMode(bogus, 0, kBitModeMpsse), kStatusInvalidHandle);
    EXPECT_EQ(d.GetQueueStatus(bogus, &count), kStatusInvalidHandle);
    EXPECT_EQ(d.Write(bogus, buffer, 2, &count), kStatusInvalidHandle);
    EXPECT_EQ(d.Read(bogus, buffer, 2, &count), kStatusInvalidHandle);
    EXPECT_EQ(d.Close(bogus), kStatusInvalidHandle);
    const nlohmann::json sum = summary();
    EXPECT_TRUE(sum["modules"].empty()) << sum;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

std::vector<BadFile> BadFiles() {
    std::vector<BadFile> files{
        BadFile{"absent.json", Kind::Absent, "", "cannot be opened"},
        BadFile{"broken.json", Kind::Regular, "{\"modules\": [", "not valid JSON"},
        BadFile{"typo.json", Kind::Regular, R"({"modules": [{"fault": {}}]})",
                "unknown key \"fault\""},
        BadFile{"overflow.json", Kind::Regular, R"({"modules": [{"config_bits": 1e999}]})",
                "modules[0].config_bits: the number 1e999 is beyond the range of a double"},
        BadFile{"deep.json", Kind::Regular, Nested(100000), "nested deeper than 64 levels"},
        BadFile{"twice.json", Kind::Regular, R"({"modules": [{"serial": "A", "serial": "B"}]})",
                "modules[0]: the key \"serial\" appears more than once"},
        BadFile{"huge.json", Kind::Regular,
                "{\"modules\": [{\"description\": \"" + std::string(10 << 20, 'x') + "\"}]}",
                "longer than 63 characters: \"" + std::string(40, 'x') + "...\""},
        BadFile{"folder.json", Kind::Directory, "", "is a directory, not a regular file"}};
#if !defined(_WIN32)
    files.push_back(BadFile{"bench.fifo", Kind::Fifo, "", "is a FIFO, not a regular file"});
#endif
#if defined(__linux__)
    // Its reads give megabytes, whatever its size says: refused unread.
    files.push_back(BadFile{"/proc/self/pagemap", Kind::System, "",
                            "is not a regular file of known size (a file of the kernel's procfs)"});
#endif
    return files;
}

INSTANTIATE_TEST_SUITE_P(Files, SimLibraryBadBench, ::testing::ValuesIn(BadFiles()));

TEST_F(SimLibrary, TheProblemExportIsEmptyForAUsableBench) {
    load(QV_BENCHES_DIR "/two-modules.json");
    SummaryFn problem = text_export("quorvane_sim_bench_problem");
    ASSERT_NE(problem, nullptr);
    char buffer[8] = "garbage";
    EXPECT_EQ(problem(buffer, sizeof buffer), 0u);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(listed().size(), 2u);
}

TEST_F(SimLibrary, TheProblemExportCutsToFitAndReturnsTheWholeLength) {
    const std::string path = write_file("bad.json", R"({"pace": "fast", "modules": []})");
    load(path);
    SummaryFn problem = text_export("quorvane_sim_bench_problem");
    ASSERT_NE(problem, nullptr);
    const std::string whole =
        "bench file '" + path + "': pace: expected \"model\" or \"real\", got \"fast\"";
    char buffer[8] = "garbage";
    EXPECT_EQ(problem(nullptr, 0), whole.size());
    EXPECT_EQ(problem(buffer, 1), whole.size());
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(problem(buffer, sizeof buffer), whole.size());
    EXPECT_EQ(std::string(buffer), whole.substr(0, sizeof buffer - 1));
}

// ---- Tracing ---------------------------------------------------------------------

struct TraceSetting {
    const char* value;  // of QUORVANE_SIM_TRACE; empty: unset
    bool tracing;
};

class SimLibraryTracing : public SimLibrary, public ::testing::WithParamInterface<TraceSetting> {
  protected:
    void TearDown() override {
        SetVariable(kTraceVariable, "");
        SimLibrary::TearDown();
    }
};

// The library keeps no trace and no bytes unless asked, and the summary shows
// the configuration either way: its bit count and the CRC of its bytes.
TEST_P(SimLibraryTracing, KeepsATraceOnlyWhenAsked) {
    SetVariable(kTraceVariable, GetParam().value);
    load("");
    const Bytes data = SyntheticBitstream(3000, 11);
    Host host(driver());
    ASSERT_EQ(host.open("Quorvane Sim A"), kStatusOk);
    ASSERT_EQ(host.enter_mpsse(), kStatusOk);
    ASSERT_EQ(host.write({0x86, 0x00, 0x00, 0x80, kIdle, kDirections}), kStatusOk);
    host.pulse_nconfig();
    host.clock_out(data, 0x19, 512);
    ASSERT_EQ(host.close(), kStatusOk);

    const nlohmann::json sum = summary();
    EXPECT_EQ(sum["tracing"], GetParam().tracing);
    const nlohmann::json& module = sum["modules"][0];
    EXPECT_EQ(module["trace"]["events"].get<std::size_t>() > 0, GetParam().tracing)
        << module["trace"];
    EXPECT_EQ(module["trace"]["dropped"], 0);
    EXPECT_EQ(module["fpga"]["bits_received"], data.size() * 8);
    EXPECT_EQ(module["fpga"]["captured_crc32"], Crc32(data.data(), data.size()));
}

INSTANTIATE_TEST_SUITE_P(Settings, SimLibraryTracing,
                         ::testing::Values(TraceSetting{"", false}, TraceSetting{"0", false},
                                           TraceSetting{"1", true}));

// ---- The summary file --------------------------------------------------------

nlohmann::json ReadJson(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str(), nullptr, false);
}

TEST_F(SimLibrary, WritesTheSummaryFileWhenAModuleIsClosed) {
    const fs::path path = dir_ / "summary.json";
    SetVariable(kSummaryVariable, path.string());
    load("");
    Host host(driver());
    ASSERT_EQ(host.open("Quorvane Sim A"), kStatusOk);
    ASSERT_EQ(host.enter_mpsse(), kStatusOk);
    ASSERT_EQ(host.write({0x86, 0x00, 0x00, 0x80, kIdle, kDirections}), kStatusOk);
    host.clock_out(Bytes(64, 0xFF));
    EXPECT_FALSE(fs::exists(path)) << "written before any close";
    // The library counts host idle time: a host that sleeps lets time pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(host.read_pins(), 0x100u);
    ASSERT_EQ(host.close(), kStatusOk);

    const nlohmann::json sum = ReadJson(path);
    ASSERT_TRUE(sum.is_object()) << "not whole JSON";
    EXPECT_EQ(sum, summary()) << "the file is the summary as of the close";
    const nlohmann::json& run = sum["modules"][0]["last_run"];
    EXPECT_EQ(run["bytes_written"], 6 + 67 + 2);
    EXPECT_EQ(run["bytes_read"], 1);
    EXPECT_EQ(run["bits_clocked"], 64 * 8);
    EXPECT_EQ(run["dclk_hz"], 6000000);
    EXPECT_EQ(run["round_trips"], 1);
    EXPECT_EQ(run["calls"]["FT_OpenEx"], 1);
    EXPECT_EQ(run["calls"]["FT_Close"], 1);
    EXPECT_GE(run["modelled_ns"].get<std::int64_t>(), 20000000);
    EXPECT_EQ(sum["modules"][0]["fpga"]["clocks_after_conf_done"], 0);
    // What judges a run from outside: nothing sent out of a serial port, no
    // clocks lost in reset, the FPGA (64 of its bytes sent) not running.
    EXPECT_EQ(run["serial_tx_bytes"], 0);
    EXPECT_EQ(run["bits_ignored"], 0);
    EXPECT_EQ(run["user_mode"], false);
    EXPECT_EQ(sum["modules"][0]["fpga"]["user_mode"], false);
    EXPECT_EQ(sum["modules"][0]["fpga"]["bits_ignored"], 0);
    EXPECT_EQ(sum["modules"][0]["chip"], "2232D");
    EXPECT_EQ(sum["modules"][0]["channel"], "A");
    EXPECT_EQ(sum["modules"][0]["mpsse"], true);
    // Nothing is left beside it.
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir_)) files += e.path() != copy_;
    EXPECT_EQ(files, 1u);

    // Each close writes it afresh.
    ASSERT_EQ(host.open("Quorvane Sim A"), kStatusOk);
    ASSERT_EQ(host.close(), kStatusOk);
    EXPECT_EQ(ReadJson(path)["modules"][0]["last_run"]["bytes_written"], 0);
}

// What QUORVANE_SIM_SUMMARY may name. The summary takes the place of a
// regular file that may be written, or of nothing; anything else stays as it
// was, and one line says why.
enum class Target {
    Absent,    // nothing, in an existing folder
    NoFolder,  // nothing, in a folder that does not exist
    Regular,   // a file with a mode of its own
    ReadOnly,  // a file nobody may write
    Directory,
    Fifo,
    NullDevice,    // a character device like /dev/null
    FullDevice,    // ... and like /dev/full
    LinkToFile,    // a symbolic link to a regular file
    LinkToDevice,  // a symbolic link to /dev/full
    DanglingLink,  // a symbolic link to nothing
};

struct SummaryTarget {
    const char* name;
    Target target;
    const char* problem;  // the message's reason; empty: the summary is written
};

void PrintTo(const SummaryTarget& t, std::ostream* os) {
    *os << t.name;
}

class SimLibrarySummaryTarget : public SimLibrary,
                                public ::testing::WithParamInterface<SummaryTarget> {
  protected:
    static constexpr const char* kOld = "what was there before\n";

    // Puts the case's thing at dir_/summary.json (a device: made there as a
    // copy of the real one when the test may, else the real one, which a
    // test that may not make devices may not replace either). Returns the
    // path QUORVANE_SIM_SUMMARY names.
    fs::path make_target() {
        fs::path path = dir_ / "summary.json";
        const fs::path beside = dir_ / "beside.txt";
        switch (GetParam().target) {
            case Target::Absent:
                break;
            case Target::NoFolder:
                path = dir_ / "no such folder" / "summary.json";
                break;
            case Target::Regular:
                write_file("summary.json", kOld);
                fs::permissions(
                    path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
                break;
            case Target::ReadOnly:
                write_file("summary.json", kOld);
                fs::permissions(
                    path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
                break;
            case Target::Directory:
                fs::create_directory(path);
                break;
#if !defined(_WIN32)
            case Target::Fifo:
                EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
                break;
            case Target::NullDevice:
            case Target::FullDevice: {
                path = qvtest::DeviceNodeLike(
                    GetParam().target == Target::NullDevice ? "/dev/null" : "/dev/full",
                    path.string());
                break;
            }
            case Target::LinkToFile:
                write_file("beside.txt", kOld);
                fs::create_symlink(beside, path);
                break;
            case Target::LinkToDevice:
                fs::create_symlink("/dev/full", path);
                break;
            case Target::DanglingLink:
                fs::create_symlink(beside, path);
                break;
#endif
            default:
                ADD_FAILURE() << "not made on this system";
                break;
        }
        return path;
    }
};

TEST_P(SimLibrarySummaryTarget, IsReplacedOnlyWhenItIsARegularFileOrNothing) {
    const SummaryTarget& c = GetParam();
    const fs::path path = make_target();
    std::error_code ec;
    const fs::file_status before = fs::symlink_status(path, ec);
    const fs::path link_before = fs::is_symlink(before) ? fs::read_symlink(path) : fs::path();
#if !defined(_WIN32)
    struct stat st_before {};
    ::lstat(path.c_str(), &st_before);
#endif
    SetVariable(kSummaryVariable, path.string());
    load("");
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 2; ++i) {
        Host host(driver());
        ASSERT_EQ(host.open("Quorvane Sim A"), kStatusOk);
        EXPECT_EQ(host.close(), kStatusOk) << "the run itself is not affected";
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    const fs::file_status after = fs::symlink_status(path, ec);

    if (*c.problem == '\0') {
        EXPECT_EQ(err, "");
        ASSERT_TRUE(fs::is_regular_file(after)) << path;
        EXPECT_EQ(ReadJson(path), summary());
        // The file's own mode is kept; a new one gets 0644 at most (Windows
        // knows only writable or not).
        if (c.target == Target::Regular) {
            EXPECT_EQ(after.permissions(), before.permissions());
        }
#if !defined(_WIN32)
        if (c.target == Target::Absent) {
            EXPECT_EQ(after.permissions() & ~(fs::perms::owner_read | fs::perms::owner_write |
                                              fs::perms::group_read | fs::perms::others_read),
                      fs::perms::none);
        }
#endif
    } else {
        // One line, said once, naming the variable, the path and the reason.
        const std::string start =
            "quorvane-sim: QUORVANE_SIM_SUMMARY: " + path.string() + " " + c.problem;
        EXPECT_EQ(err.rfind(start, 0), 0u) << err;
        const std::string end = "; no summary is written\n";
        EXPECT_TRUE(err.size() > end.size() &&
                    err.compare(err.size() - end.size(), end.size(), end) == 0)
            << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        // What was there is there still, untouched.
        EXPECT_EQ(after.type(), before.type()) << path;
        EXPECT_EQ(after.permissions(), before.permissions()) << path;
        if (fs::is_symlink(after)) {
            EXPECT_EQ(fs::read_symlink(path), link_before);
        }
        if (c.target == Target::ReadOnly || c.target == Target::LinkToFile) {
            std::ifstream in(path, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kOld);
        }
        if (c.target == Target::Directory) {
            EXPECT_TRUE(fs::is_empty(path));
        }
        if (c.target == Target::DanglingLink) {
            EXPECT_FALSE(fs::exists(dir_ / "beside.txt"));
        }
#if !defined(_WIN32)
        struct stat st_after {};
        EXPECT_EQ(::lstat(path.c_str(), &st_after), c.target == Target::NoFolder ? -1 : 0);
        EXPECT_EQ(st_after.st_ino, st_before.st_ino) << "replaced by another file";
        EXPECT_EQ(st_after.st_rdev, st_before.st_rdev);
#endif
    }
    // No temporary file is left beside it.
    for (const auto& e : fs::directory_iterator(dir_)) {
        const std::string name = e.path().filename().string();
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
}

std::vector<SummaryTarget> SummaryTargets() {
    std::vector<SummaryTarget> targets{
        {"Absent", Target::Absent, ""},
        {"NoFolder", Target::NoFolder, "cannot be written: "},
        {"Regular", Target::Regular, ""},
        {"ReadOnly", Target::ReadOnly, "is read-only"},
        {"Directory", Target::Directory, "is a directory, not a regular file"}};
#if !defined(_WIN32)
    for (const SummaryTarget& t : std::vector<SummaryTarget>{
             {"Fifo", Target::Fifo, "is a FIFO, not a regular file"},
             {"NullDevice", Target::NullDevice, "is a character device, not a regular file"},
             {"FullDevice", Target::FullDevice, "is a character device, not a regular file"},
             {"LinkToFile", Target::LinkToFile, "is a symbolic link, not a regular file"},
             {"LinkToDevice", Target::LinkToDevice, "is a symbolic link, not a regular file"},
             {"DanglingLink", Target::DanglingLink, "is a symbolic link, not a regular file"}})
        targets.push_back(t);
#endif
    return targets;
}

INSTANTIATE_TEST_SUITE_P(Targets, SimLibrarySummaryTarget, ::testing::ValuesIn(SummaryTargets()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A configuration session by hand -------------------------------------------

constexpr std::size_t kBlock = 512;
constexpr int kMaxPolls = 1000000;  // bound of every wait below

// Counts the calls this session makes, to print beside the library's figures.
struct Session {
    explicit Session(Driver& d) : driver(d) {}
    Driver& driver;
    DriverHandle h = nullptr;
    std::map<std::string, std::uint64_t> calls;
    std::uint8_t in[65536] = {};

    DriverStatus write(const Bytes& b) {
        ++calls["FT_Write"];
        DriverDword n = 0;
        return driver.Write(h, const_cast<std::uint8_t*>(b.data()),
                            static_cast<DriverDword>(b.size()), &n);
    }
    DriverDword queued() {
        ++calls["FT_GetQueueStatus"];
        DriverDword n = 0;
        EXPECT_EQ(driver.GetQueueStatus(h, &n), kStatusOk);
        return n;
    }
    DriverDword read(DriverDword n) {
        ++calls["FT_Read"];
        DriverDword got = 0;
        EXPECT_EQ(driver.Read(h, in, std::min<DriverDword>(n, sizeof in), &got), kStatusOk);
        return got;
    }
    // 0x81 0x87, then wait for the pin byte.
    unsigned pins() {
        if (DriverDword n = queued())
            read(n);
        EXPECT_EQ(write({0x81, 0x87}), kStatusOk);
        for (int i = 0; i < kMaxPolls; ++i)
            if (DriverDword n = queued())
                return read(n) ? in[0] : 0x100u;
        return 0x100u;
    }
};

TEST_F(SimLibrary, HandWrittenSessionConfiguresAnEp4ce6) {
    load("");  // the default bench: "Quorvane Sim A", full-speed, EP4CE6
    const Bytes bitstream = SyntheticBitstream(CatalogueBytes("EP4CE6"));
    Session s(driver());

    // Find and open the module.
    DriverDword count = 0;
    ++s.calls["FT_ListDevices"];
    ASSERT_EQ(s.driver.ListDevices(&count, nullptr, kListNumberOnly), kStatusOk);
    ASSERT_EQ(count, 1u);
    char name[64] = {};
    ++s.calls["FT_ListDevices"];
    ASSERT_EQ(s.driver.ListDevices(nullptr, name, kListByIndexDescription), kStatusOk);
    ++s.calls["FT_OpenEx"];
    ASSERT_EQ(s.driver.OpenEx(name, kOpenByDescription, &s.h), kStatusOk);
    s.calls["FT_ResetDevice"] += 2;
    ASSERT_EQ(s.driver.ResetDevice(s.h), kStatusOk);
    ASSERT_EQ(s.driver.ResetDevice(s.h), kStatusOk);
    ++s.calls["FT_SetBitMode"];
    ASSERT_EQ(s.driver.SetBitMode(s.h, 0x00, kBitModeMpsse), kStatusOk);

    // Synchronise: 0xAA until its echo ends a read, then 0xAB once.
    bool echo = false;
    for (int pass = 0; pass < kMaxPolls && !echo; ++pass) {
        ASSERT_EQ(s.write({0xAA}), kStatusOk);
        if (DriverDword n = s.queued()) {
            const DriverDword got = s.read(n);
            echo = got >= 1 && s.in[got - 1] == 0xAA;
        }
    }
    ASSERT_TRUE(echo);
    ASSERT_EQ(s.write({0xAB}), kStatusOk);
    bool found = false;
    for (int i = 0; i < kMaxPolls && !found; ++i) {
        if (DriverDword n = s.queued()) {
            const DriverDword got = s.read(n);
            for (DriverDword k = 0; k + 1 < got && !found; ++k)
                found = s.in[k] == 0xFA && s.in[k + 1] == 0xAB;
        }
    }
    ASSERT_TRUE(found);

    // Clock divisor 0, pins idle; reset once more and set the baud rate.
    ASSERT_EQ(s.write({0x86, 0x00, 0x00, 0x80, kIdle, kDirections}), kStatusOk);
    ++s.calls["FT_ResetDevice"];
    ASSERT_EQ(s.driver.ResetDevice(s.h), kStatusOk);
    ++s.calls["FT_SetBaudRate"];
    ASSERT_EQ(s.driver.SetBaudRate(s.h, 3000000), kStatusOk);

    // nCONFIG pulse; CONF_DONE must be low after it.
    ASSERT_EQ(
        s.write({0x80, kIdle, kDirections, 0x80, kData0, kDirections, 0x80, kIdle, kDirections}),
        kStatusOk);
    ASSERT_EQ(s.pins() & kConfDone, 0u);

    // Stream the file in blocks, reading CONF_DONE and nSTATUS after each.
    bool done = false, status_ok = true;
    std::size_t sent = 0, blocks = 0;
    while (sent < bitstream.size() && !done && status_ok) {
        const std::size_t n = std::min(kBlock, bitstream.size() - sent);
        Bytes cmd{0x19, static_cast<std::uint8_t>((n - 1) & 0xFF),
                  static_cast<std::uint8_t>((n - 1) >> 8)};
        cmd.insert(cmd.end(), bitstream.begin() + static_cast<std::ptrdiff_t>(sent),
                   bitstream.begin() + static_cast<std::ptrdiff_t>(sent + n));
        ASSERT_EQ(s.write(cmd), kStatusOk);
        sent += n;
        ++blocks;
        done = s.pins() & kConfDone;
        status_ok = s.pins() & kNStatus;
    }
    EXPECT_TRUE(done);
    EXPECT_TRUE(status_ok);
    EXPECT_EQ(sent, bitstream.size());

    // Extra clocks, the USER_RESET pulse, close.
    ASSERT_EQ(s.write({0x19, 0x01, 0x00, 0x06, 0x06}), kStatusOk);
    ASSERT_EQ(s.write({0x80, kIdle, kDirections, 0x80, kIdle | kUserReset, kDirections, 0x80, kIdle,
                       kDirections}),
              kStatusOk);
    EXPECT_EQ(s.pins() & (kConfDone | kNStatus), unsigned{kConfDone | kNStatus});
    ++s.calls["FT_Close"];
    ASSERT_EQ(s.driver.Close(s.h), kStatusOk);

    // What the library saw agrees with what the session did.
    const nlohmann::json sum = summary();
    const nlohmann::json& fpga = sum["modules"][0]["fpga"];
    EXPECT_EQ(fpga["bits_received"], bitstream.size() * 8);
    EXPECT_EQ(fpga["captured_crc32"], Crc32(bitstream.data(), bitstream.size()));
    EXPECT_EQ(fpga["conf_done"], true);
    EXPECT_EQ(fpga["design_resets"], 1);
    const nlohmann::json& c = sum["counters"];
    for (const auto& [call, n] : s.calls) EXPECT_EQ(c["calls"][call], n) << call;

    std::cout << "[ session  ] EP4CE6, " << bitstream.size() << " bytes in " << blocks
              << " blocks\n";
    std::cout << "[ session  ] calls:";
    for (const auto& [call, n] : c["calls"].items()) std::cout << ' ' << call << '=' << n;
    std::cout << "\n[ session  ] bytes written " << c["bytes_written"] << ", bytes read "
              << c["bytes_read"] << ", round trips " << c["round_trips"] << '\n';
    std::cout << "[ session  ] modelled time " << sum["now_ns"].get<std::int64_t>() / 1000000.0
              << " ms, of it clocking " << c["clocking_ns"].get<std::int64_t>() / 1000000.0
              << " ms (DCLK 6 MHz)\n";
}

}  // namespace
}  // namespace qv::sim::test
