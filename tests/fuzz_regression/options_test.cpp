// fuzz_options without the fuzzer: every input of its committed corpus and of
// options-inputs/ goes through the command line's parsing as the fuzzer feeds
// it, and parsing comes back with "run" (-1), 0 or 2; the seeds end as a run
// of the program would.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "command_line.h"
#include "option_args.h"
#include "replay_files.h"

namespace qv::fuzz {
namespace {

struct Parsed {
    int code;
    std::string out, err;
};

Parsed ParseInput(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::string> args = OptionArguments(bytes.data(), bytes.size());
    std::vector<char*> argv = ArgumentPointers(args);
    Parsed p;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    p.code = qv::cli::ParseArguments(static_cast<int>(args.size()), argv.data());
    p.err = ::testing::internal::GetCapturedStderr();
    p.out = ::testing::internal::GetCapturedStdout();
    return p;
}

TEST(OptionsInputs, EveryCommittedInputParsesToARunOrAnExitCodeOfItsOwn) {
    std::vector<std::string> files = FilesIn(QV_FUZZ_OPTIONS_CORPUS);
    ASSERT_FALSE(files.empty()) << "no corpus in " << QV_FUZZ_OPTIONS_CORPUS;
    for (const std::string& f : FilesIn(QV_FUZZ_OPTIONS_INPUTS))
        if (TestNameOf(f) != "README")
            files.push_back(f);
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const Parsed p = ParseInput(ReadFile(file));
        EXPECT_TRUE(p.code == -1 || p.code == qv::cli::kExitSuccess ||
                    p.code == qv::cli::kExitUsage)
            << p.code << "\n"
            << p.err;
        // A refusal always says why.
        if (p.code == qv::cli::kExitUsage)
            EXPECT_NE(p.err, "");
    }
}

// The seeds reach the parser's paths: a command that would run, help, and
// the refusals of the parser and of the checks after it.
TEST(OptionsInputs, SeedsEndAsTheProgramWould) {
    const std::map<std::string, int> expected{
        {"list", -1},
        {"json-list", -1},
        {"help", qv::cli::kExitSuccess},
        {"program-all", qv::cli::kExitUsage},      // design.rbf is not there
        {"clock-refused", qv::cli::kExitUsage},    // --clock 99
        {"part-and-family", qv::cli::kExitUsage},  // both named
        {"given-twice", qv::cli::kExitUsage},      // -q -q
        {"unknown-command", qv::cli::kExitUsage},
        {"info", -1},
        {"reset-port", -1},  // a bench is looked for when the driver is loaded
    };
    for (const auto& [name, code] : expected) {
        SCOPED_TRACE(name);
        const Parsed p = ParseInput(ReadFile(std::string(QV_FUZZ_OPTIONS_CORPUS) + "/" + name));
        EXPECT_EQ(p.code, code) << p.err;
    }
    // The arguments are split as the fuzzer splits them.
    const std::string input = std::string("program\0-d\nRack A\n\n", 19);
    const std::vector<std::string> args =
        OptionArguments(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    EXPECT_EQ(args, (std::vector<std::string>{"quorvane-cli", "program", "-d", "Rack A", ""}));
}

}  // namespace
}  // namespace qv::fuzz
