// What the command line does when the system refuses it something, through
// the run's own seams in this process: a run's thread that cannot be started,
// a run that cannot go on part way (memory refused once its module is open),
// and a standard output whose writes fail. The refused run fails alone, with
// exit code 3 and what was refused said; the other runs finish and close
// their modules, the --json document is still written, and nothing aborts.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cli_support.h"
#include "in_process.h"
#include "sim.h"

namespace qvtest {
// A run as a failed check shows it (found by the argument's namespace).
std::ostream& operator<<(std::ostream& os, const InProcessRun& r) {
    return os << "exit " << r.code << "\n--- stdout ---\n" << r.out << "--- stderr ---\n" << r.err;
}
}  // namespace qvtest

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kThreadRefused =
    "could not start a thread for the run: Resource temporarily unavailable";

// How often the bench's driver was asked to do `call` ("FT_Open").
int Calls(const qvtest::InProcessRun& run, const std::string& call) {
    if (!run.simulated)
        return -1;
    const auto calls = run.simulated->bench().counters().calls;
    const auto it = calls.find(call);
    return it == calls.end() ? 0 : static_cast<int>(it->second);
}

class Refusals : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::path(::testing::TempDir()) / "qv-refused-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        dir_ = pattern;
        file_ = qvtest::WriteBitstream(dir_ / "design.rbf", 4096);
        bench_ = qvtest::WriteBenchFile(
            dir_ / "three.json",
            {R"({"description": "A", "serial": "QVR1", "config_bits": 32768})",
             R"({"description": "B", "serial": "QVR2", "config_bits": 32768})",
             R"({"description": "C", "serial": "QVR3", "config_bits": 32768})"});
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    fs::path dir_;
    std::string file_, bench_;
};

// A starter of run threads that refuses the `refused`-th start (from 0), as
// the system does when it has no thread to give.
qv::app::ThreadStarter RefusingStart(std::size_t refused) {
    auto starts = std::make_shared<std::size_t>(0);
    return [starts, refused](std::function<void()> work) {
        if ((*starts)++ == refused)
            throw std::system_error(EAGAIN, std::generic_category());
        return std::thread(std::move(work));
    };
}

class ThreadRefused : public Refusals, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(ThreadRefused, FailsThatModulesRunAloneAndTheOthersFinishAndClose) {
    const std::size_t refused = GetParam();
    const std::string labels[] = {"A", "B", "C"};

    qvtest::InProcessSeams seams;
    seams.startThread = RefusingStart(refused);
    const qvtest::InProcessRun json =
        qvtest::RunInProcessWith({"--json", bench_, "program", "--all", file_}, seams);
    EXPECT_EQ(json.code, 3) << json;
    // The refused module is never opened; the others are opened and closed.
    EXPECT_EQ(Calls(json, "FT_Open") + Calls(json, "FT_OpenEx"), 2) << json;
    EXPECT_EQ(Calls(json, "FT_Close"), 2) << json;
    Json doc;
    ASSERT_NO_THROW(doc = Json::parse(json.out)) << json;
    EXPECT_EQ(doc["exit_code"], 3);
    ASSERT_EQ(doc["modules"].size(), 3u) << json;
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(labels[i]);
        const Json& m = doc["modules"][i];
        EXPECT_EQ(m["description"], labels[i]);
        if (i == refused) {
            EXPECT_EQ(m["exit_code"], 3);
            EXPECT_EQ(m["outcome"], "driver_error");
            EXPECT_EQ(m["result"], "Programming FAIL");
            EXPECT_EQ(m["errors"], Json::array({kThreadRefused})) << json;
        } else {
            EXPECT_EQ(m["exit_code"], 0) << json;
            EXPECT_EQ(m["outcome"], "ok") << json;
        }
    }

    // The text says it with the module's name, with the closing count.
    seams.startThread = RefusingStart(refused);
    const qvtest::InProcessRun text =
        qvtest::RunInProcessWith({"-q", bench_, "program", "--all", file_}, seams);
    EXPECT_EQ(text.code, 3) << text;
    EXPECT_EQ(text.err, "quorvane-cli: " + labels[refused] + ": " + kThreadRefused + "\n") << text;
    seams.startThread = RefusingStart(refused);
    const qvtest::InProcessRun loud =
        qvtest::RunInProcessWith({bench_, "program", "--all", file_}, seams);
    EXPECT_NE(loud.out.find("2 of 3 modules programmed, 1 failed"), std::string::npos) << loud;
}

INSTANTIATE_TEST_SUITE_P(FirstMiddleAndLast, ThreadRefused, ::testing::Values(0u, 1u, 2u),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return "Start" + std::to_string(info.param);
                         });

// A run that cannot go on once its module is open (the system refuses it
// memory) fails alone: its module is closed as the run unwinds, and the
// others pass. The one run of a single module, on the command's own thread,
// takes the same way.
TEST_F(Refusals, ARunRefusedMemoryPartWayFailsAloneAndClosesItsModule) {
    qvtest::InProcessSeams seams;
    auto runs = std::make_shared<std::atomic<int>>(0);
    seams.atRunStart = [runs] {
        if ((*runs)++ == 1)
            throw std::bad_alloc();
    };
    const qvtest::InProcessRun several =
        qvtest::RunInProcessWith({"--json", bench_, "program", "--all", file_}, seams);
    EXPECT_EQ(several.code, 3) << several;
    EXPECT_EQ(Calls(several, "FT_Close"), 3) << several;
    Json doc;
    ASSERT_NO_THROW(doc = Json::parse(several.out)) << several;
    int failed = 0;
    for (const Json& m : doc["modules"]) {
        if (m["exit_code"] == 0)
            continue;
        ++failed;
        EXPECT_EQ(m["exit_code"], 3);
        EXPECT_EQ(m["errors"], Json::array({"the system refused the memory needed"})) << several;
    }
    EXPECT_EQ(failed, 1) << several;

    runs->store(1);
    const std::string one = qvtest::WriteBenchFile(
        dir_ / "one.json", {R"({"description": "A", "serial": "QVR1", "config_bits": 32768})"});
    const qvtest::InProcessRun single = qvtest::RunInProcessWith({one, "program", file_}, seams);
    EXPECT_EQ(single.code, 3) << single;
    EXPECT_EQ(Calls(single, "FT_Close"), 1) << single;
    EXPECT_NE(single.err.find("quorvane-cli: the system refused the memory needed"),
              std::string::npos)
        << single;
}

// A standard output whose writes fail (a full disk) is said on stderr, and
// a command that went well does not end with 0: it ends with 2, the code of
// an input or output problem; a run's own failure keeps its code.
TEST_F(Refusals, AFailedWriteOnTheOutputIsSaidAndNeverEndsWithSuccess) {
    const std::string one = qvtest::WriteBenchFile(
        dir_ / "one.json", {R"({"description": "A", "serial": "QVR1", "config_bits": 32768})"});
    const std::string nstatus = "--simulate=" QV_CLI_BENCHES "/nstatus.json";
    struct Row {
        const char* name;
        std::vector<std::string> args;
        int code;
    };
    const std::vector<Row> rows = {
        {"list", {one, "list"}, 2},
        {"list --json", {"--json", one, "list"}, 2},
        {"info", {"info", file_}, 2},
        {"info --json", {"info", "--json", file_}, 2},
        {"program", {one, "program", file_}, 2},
        {"program, nSTATUS falls", {nstatus, "program", file_}, 1},
        {"help", {"--help"}, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::ofstream full("/dev/full");
        ASSERT_TRUE(full.is_open());
        qvtest::InProcessSeams seams;
        seams.out = &full;
        const qvtest::InProcessRun run = qvtest::RunInProcessWith(row.args, seams);
        EXPECT_EQ(run.code, row.code) << run;
        EXPECT_NE(run.err.find("quorvane-cli: could not write to the standard output: " +
                               std::string(std::strerror(ENOSPC)) + "\n"),
                  std::string::npos)
            << run;
    }
}

}  // namespace
