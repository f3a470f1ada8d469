// The core's table of what outcomes mean, and its collapsing of repeated
// driver failures.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app_core.h"

namespace {

using qv::RunOutcome;

// Runs each listed outcome through the exit code and word lookups, then feeds a failure collapser
// a fixed series of messages and compares both what its callback received and what it kept.
struct OutcomeRow {
    RunOutcome outcome;
    int exitCode;
    const char* word;
};

TEST(AppCore, EveryOutcomeHasItsExitCodeAndAWordOfItsOwn) {
    // The caller supplies this code: ExitCodeOf must hand it back for Stopped, while the other
    // rows expect fixed codes from 0 to 3.
    constexpr int kInterrupted = 143;
    const std::vector<OutcomeRow> rows = {
        {RunOutcome::Passed, 0, "ok"},
        {RunOutcome::NStatus, 1, "nstatus_low"},
        {RunOutcome::NStatusStayedLow, 1, "nstatus_stayed_low"},
        {RunOutcome::RanOutOfFile, 1, "conf_done_low"},
        {RunOutcome::NotConfigured, 1, "not_configured"},
        {RunOutcome::NoFile, 2, "no_file"},
        {RunOutcome::FileError, 2, "file_error"},
        {RunOutcome::ClockNotSupported, 2, "clock_not_supported"},
        {RunOutcome::EngineNotAnswering, 3, "engine_silent"},
        {RunOutcome::LostStep, 3, "lost_step"},
        {RunOutcome::DriverError, 3, "driver_error"},
        {RunOutcome::Stopped, kInterrupted, "interrupted"},
    };
    std::set<std::string> words;
    for (const OutcomeRow& row : rows) {
        EXPECT_EQ(qv::app::ExitCodeOf(row.outcome, kInterrupted), row.exitCode) << row.word;
        EXPECT_STREQ(qv::app::OutcomeWord(row.outcome), row.word);
        words.insert(row.word);
    }
    // A set drops duplicates, so two outcomes sharing a word would leave fewer than the 12 rows.
    EXPECT_EQ(words.size(), rows.size());
}

TEST(AppCore, ARepeatedFailureIsSaidOnceAndClosedWithItsCount) {
    std::vector<std::pair<std::string, bool>> said;
    // The callback writes into said by reference, so said is declared first and outlives lines.
    qv::app::FailureLines lines(
        [&](const std::string& text, bool repeat) { said.emplace_back(text, repeat); });
    // The first A is said at once and two more are counted; B closes that run with "2 more times".
    // B came once, so the next A brings no count line, and End closes the last run with "1 more
    // time".
    for (const char* m : {"A", "A", "A", "B", "A", "A"}) lines.Report(m);
    lines.End();
    lines.End();  // nothing more to close
    const std::vector<std::pair<std::string, bool>> expected = {
        {"A", false},
        {"the message above was repeated 2 more times", true},
        {"B", false},
        {"A", false},
        {"the message above was repeated 1 more time", true}};
    EXPECT_EQ(said, expected);
    std::vector<std::string> texts;
    for (const auto& s : expected) texts.push_back(s.first);
    // Said keeps the count lines too, in the same order, without the repeat flag.
    EXPECT_EQ(lines.Said(), texts);
}

}  // namespace
