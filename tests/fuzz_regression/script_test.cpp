// The script driver of fuzz_runs, without the fuzzer: what it finds, that it
// plays back what the recorder wrote down, and every input the fuzzer found a
// fault with (inputs/) or starts from (fuzz/corpus/fuzz_runs) replayed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "replay_files.h"
#include "script_driver.h"
#include "script_recorder.h"

namespace qv::fuzz {

// gtest calls this through argument-dependent lookup when it prints a parameter. It stands before
// the unnamed namespace because such a lookup would not see it in there.
void PrintTo(const Scenario& s, std::ostream* os) {
    *os << s.name;
}

namespace {

using Bytes = std::vector<std::uint8_t>;

// The separator goes in only once something has been collected: {"a", "b"} gives "a; b", and an
// empty list gives an empty string.
std::string Joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) out += (out.empty() ? "" : "; ") + t;
    return out;
}

// ---- Playing back what was recorded -----------------------------------------------

class RecordedConversation : public ::testing::TestWithParam<Scenario> {};

// The scenario does what it says against the simulated module, and its script
// makes the engine do it again: the same calls in the same order, the same
// outcomes, nothing found.
TEST_P(RecordedConversation, PlaysBackCallForCall) {
    const Scenario& s = GetParam();
    const Recording rec = Record(s);
    // Recording has to be faultless first, or the playback below would be measured against a bad
    // reference. The size check after it keeps results[i] within bounds in the loop.
    ASSERT_TRUE(rec.outcome.findings.empty()) << Joined(rec.outcome.findings);
    ASSERT_EQ(rec.outcome.results.size(), s.expected.size());
    for (std::size_t i = 0; i < s.expected.size(); ++i)
        EXPECT_EQ(static_cast<int>(rec.outcome.results[i].outcome), static_cast<int>(s.expected[i]))
            << "run " << i << ": " << rec.outcome.results[i].text << " / "
            << Joined(rec.outcome.reports);

    // The played run is held against the recorded one, not against s.expected, so texts, byte
    // counts and clock rates are compared as well as outcomes. This is the one RunScript here that
    // passes true, and the one whose calls are read.
    const ScriptOutcome played = RunScript(rec.script.data(), rec.script.size(), true);
    EXPECT_TRUE(played.findings.empty()) << Joined(played.findings);
    ASSERT_EQ(played.results.size(), rec.outcome.results.size());
    for (std::size_t i = 0; i < played.results.size(); ++i) {
        const RunResult& a = rec.outcome.results[i];
        const RunResult& b = played.results[i];
        EXPECT_EQ(static_cast<int>(b.outcome), static_cast<int>(a.outcome)) << "run " << i;
        EXPECT_EQ(b.text, a.text) << "run " << i;
        EXPECT_EQ(b.bytesSent, a.bytesSent) << "run " << i;
        EXPECT_EQ(b.fileBytes, a.fileBytes) << "run " << i;
        EXPECT_EQ(b.dclkHz, a.dclkHz) << "run " << i;
    }
    EXPECT_EQ(played.reports, rec.outcome.reports);
    // The three-iterator std::mismatch walks the second list as far as the first one goes, so
    // unequal lengths have to end the test here; otherwise it could read past the end of the
    // recorded calls.
    ASSERT_EQ(played.calls.size(), rec.outcome.calls.size());
    const auto differ =
        std::mismatch(played.calls.begin(), played.calls.end(), rec.outcome.calls.begin());
    // The message is built only when the check fails, and then both iterators point at a real
    // call; on success they are at the end and are not dereferenced.
    EXPECT_TRUE(differ.first == played.calls.end())
        << "call " << (differ.first - played.calls.begin()) << ": " << *differ.first << " played, "
        << *differ.second << " recorded";
}

INSTANTIATE_TEST_SUITE_P(Seeds, RecordedConversation, ::testing::ValuesIn(SeedScenarios()),
                         [](const auto& info) {
                             // gtest takes only letters, digits and underscores in a test name, so
                             // "a-b" becomes "a_b". Two scenarios whose names differ only in that
                             // character would clash, as names have to be unique.
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// ---- What the driver finds -----------------------------------------------------------

TEST(ScriptDriver, TheHeaderReadsBackAsWritten) {
    ScriptSetup s;
    s.run = RunKind::Reset;
    s.policy = StreamPolicy::Streamed;
    s.dclk_choice = 3;
    s.dclk_hz = 123456;
    s.file = FileKind::Missing;
    s.ms_per_call = 3;
    s.file_bytes = kMaxFileBytes;
    s.file_seed = 200;
    s.second_run = true;
    s.by_serial = true;
    s.stop_after_blocks = 63;
    const Bytes b = s.Encode();
    std::size_t used = 0;
    const ScriptSetup r = DecodeSetup(b.data(), b.size(), &used);
    // The count is where the script's answers begin; this setup takes four bytes more than the
    // fixed header.
    EXPECT_EQ(used, kHeaderBytes + 4);
    EXPECT_EQ(r.run, s.run);
    EXPECT_EQ(r.policy, s.policy);
    EXPECT_EQ(r.dclk_hz, s.dclk_hz);
    EXPECT_EQ(r.file, s.file);
    EXPECT_EQ(r.ms_per_call, s.ms_per_call);
    EXPECT_EQ(r.file_bytes, s.file_bytes);
    EXPECT_EQ(r.file_seed, s.file_seed);
    EXPECT_EQ(r.second_run, s.second_run);
    EXPECT_EQ(r.by_serial, s.by_serial);
    EXPECT_EQ(r.stop_after_blocks, s.stop_after_blocks);
    // Too short a header reads as zeros: the exact run, a file of no bytes.
    const ScriptSetup empty = DecodeSetup(nullptr, 0, &used);
    // `used` still held the length from the decode above, so 0 here shows that decoding no input
    // writes the count too, instead of leaving it alone.
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(empty.run, RunKind::Program);
    EXPECT_EQ(empty.file_bytes, 0u);
}

TEST(ScriptDriver, UsedUpScriptsLetEveryRunEnd) {
    // No bytes after the header: no module; a module that then answers nothing.
    for (std::uint8_t b0 : {0x00, 0x01, 0x02, 0x03, 0xC2}) {
        const Bytes header = {b0, 0x00, 0x04, 0x01, 0x01};
        const ScriptOutcome out = RunScript(header.data(), header.size());
        EXPECT_TRUE(out.findings.empty()) << Joined(out.findings);
        // Each of these headers asks for two runs, and the second one takes place although the
        // first did not pass.
        ASSERT_EQ(out.results.size(), 2u);
        EXPECT_FALSE(out.results[0].passed());
    }
    // Found and opened, then silence: the runs give up within their time limits.
    ScriptSetup s;
    s.file_bytes = 2048;
    for (StreamPolicy policy : {StreamPolicy::Exact, StreamPolicy::Streamed}) {
        s.policy = policy;
        Bytes script = s.Encode();
        script.insert(script.end(), {0x00, 0x01, 0x00, 0x00, 0x00});
        const ScriptOutcome out = RunScript(script.data(), script.size());
        EXPECT_TRUE(out.findings.empty()) << Joined(out.findings);
        ASSERT_EQ(out.results.size(), 1u);
        EXPECT_EQ(out.results[0].outcome, RunOutcome::EngineNotAnswering) << out.results[0].text;
        // The right outcome is not enough: a run that polled a silent module for a great many
        // calls before giving up would fail here.
        EXPECT_LT(out.call_count, 10000u);
    }
}

// Driver calls the engine must never make, each found.
struct Misuse {
    // One case: `calls` takes the engine's place and uses the driver table directly; `finding` is
    // the whole text expected, not a part of it.
    const char* name;
    std::function<void(const DriverTable&)> calls;
    const char* finding;
};

// Opens the module for a case, which then has to close it, or the open handle becomes a finding of
// its own. The check is an EXPECT because gtest's ASSERT macros cannot be used in a function that
// returns a value.
DriverHandle Opened(const DriverTable& t) {
    char name[] = "Quorvane Fuzz";
    DriverHandle h = nullptr;
    EXPECT_EQ(t.FT_OpenEx(name, kOpenByDescription, &h), kStatusOk);
    return h;
}

class ScriptDriverFinds : public ::testing::TestWithParam<Misuse> {};

TEST_P(ScriptDriverFinds, TheMisuse) {
    const Bytes script = ScriptSetup{}.Encode();  // every answer: success
    const ScriptOutcome out = PlayScript(script.data(), script.size(), GetParam().calls);
    // Exactly one finding: a misuse must not bring further ones after it, and each case has to be
    // correct in everything but the call it is about.
    ASSERT_EQ(out.findings.size(), 1u) << Joined(out.findings);
    EXPECT_EQ(out.findings[0], GetParam().finding);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptDriverFinds,
    ::testing::Values(Misuse{"CloseTwice",
                             [](const DriverTable& t) {
                                 DriverHandle h = Opened(t);
                                 t.FT_Close(h);
                                 t.FT_Close(h);
                             },
                             "FT_Close on a handle after it was closed"},
                      Misuse{"ReadAfterClose",
                             [](const DriverTable& t) {
                                 DriverHandle h = Opened(t);
                                 t.FT_Close(h);
                                 // The buffer is as large as the count asked for, so the closed
                                 // handle is the only thing wrong with this read.
                                 std::uint8_t b[4];
                                 DriverDword got = 0;
                                 t.FT_Read(h, b, 4, &got);
                             },
                             "FT_Read on a handle after it was closed"},
                      Misuse{"HandleNeverHandedOut",
                             [](const DriverTable& t) {
                                 // Nothing is opened in this case, so no module can be left open
                                 // and the made-up handle is the sole finding.
                                 DriverDword n = 0;
                                 t.FT_GetQueueStatus(
                                     reinterpret_cast<DriverHandle>(std::uintptr_t{0x1234}), &n);
                             },
                             "FT_GetQueueStatus on a handle never handed out"},
                      Misuse{"LeftOpen", [](const DriverTable& t) { Opened(t); },
                             "a module was left open after the run"},
                      Misuse{"WriteFromNoBuffer",
                             [](const DriverTable& t) {
                                 DriverHandle h = Opened(t);
                                 DriverDword written = 0;
                                 t.FT_Write(h, nullptr, 3, &written);
                                 // Closed again so that the write remains the only finding;
                                 // without this, the module left open would be a second one.
                                 t.FT_Close(h);
                             },
                             "FT_Write of 3 bytes from no buffer"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScriptDriver, NullHandleCallsAreRefusedQuietly) {
    // A call on the null handle (no module open) is refused: status 1, no finding.
    const Bytes script = ScriptSetup{}.Encode();
    const ScriptOutcome out = PlayScript(script.data(), script.size(), [](const DriverTable& t) {
        // Starts at a value other than 0, so that a refused call which still wrote a count would
        // show.
        DriverDword n = 7;
        EXPECT_EQ(t.FT_GetQueueStatus(nullptr, &n), kStatusInvalidHandle);
        EXPECT_EQ(n, 7u);
    });
    EXPECT_TRUE(out.findings.empty()) << Joined(out.findings);
}

#if defined(__SANITIZE_ADDRESS__)
#define QV_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Asked in a nested #if because a preprocessor without __has_feature could not parse the call,
// even behind a false defined() in the same condition.
#define QV_TEST_ASAN 1
#endif
#endif

#if defined(QV_TEST_ASAN)
// Under AddressSanitizer a look past what a read returned stops the program.
TEST(ScriptDriverDeathTest, AReadPastWhatWasReturnedIsCaught) {
    ScriptSetup s;
    Bytes script = s.Encode();
    script.insert(script.end(), {0x00, 0x00, 0x02, 0xFA, 0xAA});  // open; read: 2 bytes
    // All 64 bytes belong to the vector, so AddressSanitizer by itself would allow a look at index
    // 2. The death expected below depends on the bytes after the 2 returned being poisoned during
    // the play.
    std::vector<std::uint8_t> buffer(64);
    auto read = [&](std::size_t look_at) {
        PlayScript(script.data(), script.size(), [&](const DriverTable& t) {
            DriverHandle h = Opened(t);
            DriverDword got = 0;
            t.FT_Read(h, buffer.data(), 64, &got);
            // volatile keeps the compiler from dropping a load whose value is not used.
            volatile std::uint8_t seen = buffer[look_at];
            (void)seen;
            t.FT_Close(h);
        });
    };
    // Runs in this process and has to survive: it shows that the death below comes from the index
    // and not from the script or the calls around it. EXPECT_DEATH runs its statement in a child
    // process.
    read(1);  // within what was returned
    EXPECT_DEATH(read(2), "use-after-poison");
}
#endif

// ---- Replays ---------------------------------------------------------------------

class Replayed : public ::testing::TestWithParam<std::string> {};

TEST_P(Replayed, FindsNothing) {
    const Bytes script = ReadFile(GetParam());
    const ScriptOutcome out = RunScript(script.data(), script.size());
    EXPECT_TRUE(out.findings.empty()) << Joined(out.findings);
    // Without this, an input that led to no run at all would pass for having no findings.
    EXPECT_FALSE(out.results.empty());
}

// Called when the tests are registered, before the first one runs. A folder that does not exist
// adds nothing, and every file in either that is not hidden is played as a script, whatever its
// name.
std::vector<std::string> ReplayedFiles() {
    std::vector<std::string> files = FilesIn(QV_FUZZ_REGRESSION_INPUTS);
    const std::vector<std::string> seeds = FilesIn(QV_FUZZ_RUNS_CORPUS);
    files.insert(files.end(), seeds.begin(), seeds.end());
    return files;
}

// Names come from the file name without its folder, so a file of the same name in both folders, or
// "a-b" beside "a_b", would give a duplicate that gtest does not accept.
INSTANTIATE_TEST_SUITE_P(Inputs, Replayed, ::testing::ValuesIn(ReplayedFiles()),
                         [](const auto& info) { return TestNameOf(info.param); });
// With both folders empty or absent there are no instances, which gtest would otherwise report as
// a failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Replayed);

}  // namespace
}  // namespace qv::fuzz
