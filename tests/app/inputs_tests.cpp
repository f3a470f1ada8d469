// What both programs check alike before and after a run: the choice of
// modules by their names, text made safe to show, the --clock value and its
// note, the files read for their facts, and what an interruption means.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "front.h"
#include "interrupts.h"
#include "module_choice.h"
#include "printable.h"
#include "run_inputs.h"
#include "sim.h"

namespace {

using qv::app::AttachedModule;
using qv::app::AttachedModules;
using qv::app::ModuleChoice;
using qv::app::ModuleName;

// ---- text made safe to show ----

TEST(Printable, WritesOutWhatDoesNotPrintAndKeepsTheRest) {
    // Both fields are std::string and not const char*, so that a row can carry a zero byte in the
    // middle of its text.
    struct Case {
        // The raw bytes as they come in; they need not be valid UTF-8.
        std::string text;
        std::string shown;
    };
    // Some literals are split in two because a \x escape in C++ takes in every hexadecimal digit
    // that follows: "\x85" directly before a "b" would be read as one escape. Joining the pieces
    // would change the bytes or fail to compile. The zero byte row passes its length, 7, since a
    // string built from the bare pointer would stop after "nul".
    const std::vector<Case> cases = {
        {"Rack A", "Rack A"},
        {"C:\\boards\\a.rbf", "C:\\boards\\a.rbf"},
        {"\x1b[31mRed\nLine\t\r", "\\x1B[31mRed\\x0ALine\\x09\\x0D"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"del\x7f", "del\\x7F"},
        // C1 controls as UTF-8 (NEL, CSI), and as lone bytes (not UTF-8).
        {"a\xc2\x85"
         "b\xc2\x9b"
         "31m",
         "a\\u0085b\\u009B31m"},
        {"a\x85"
         "b\x9b",
         "a\\x85b\\x9B"},
        // Bidirectional controls, the Arabic letter mark and the separators.
        {"abc\xe2\x80\xae"
         "fdp.rbf",
         "abc\\u202Efdp.rbf"},
        {"\xe2\x80\x8e\xe2\x80\x8f\xe2\x81\xa6\xe2\x81\xa9\xd8\x9c",
         "\\u200E\\u200F\\u2066\\u2069\\u061C"},
        {"one\xe2\x80\xa8two\xe2\x80\xa9", "one\\u2028two\\u2029"},
        // Not UTF-8: an overlong slash, a surrogate, a sequence cut short.
        {"\xc0\xaf", "\\xC0\\xAF"},
        {"\xed\xa0\x80", "\\xED\\xA0\\x80"},
        {"end\xe2\x80", "end\\xE2\\x80"},
        {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        // Letters of other languages, and signs beyond the first plane, stay.
        {"Gr\xc3\xbc\xc3\x9f"
         "e \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x94\x8c",
         "Gr\xc3\xbc\xc3\x9f"
         "e \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x94\x8c"},
    };
    // The expected text is fed back in as well. That holds only while a backslash is left as it
    // is, which the path row also needs: were it escaped, \x1B would grow on the second pass.
    for (const Case& c : cases) {
        EXPECT_EQ(qv::app::Printable(c.text), c.shown);
        // Escaping twice changes nothing more.
        EXPECT_EQ(qv::app::Printable(c.shown), c.shown);
    }
}

// The limit counts characters of the input, so a cut never falls inside a UTF-8 sequence and
// leaves half a letter to be escaped as stray bytes.
TEST(Printable, AStartIsCutByCharactersNotBytes) {
    const std::string word = "\xc3\xa9t\xc3\xa9";  // "été": three characters, five bytes
    // A text exactly as long as the limit is whole: the dots appear only when something was cut
    // off.
    EXPECT_EQ(qv::app::PrintableStart(word, 3), word);
    // Two characters are the three bytes C3 A9 74; a cut by bytes would have ended after the first
    // letter.
    EXPECT_EQ(qv::app::PrintableStart(word, 2), "\xc3\xa9t...");
    // Without a second argument the limit is 60 characters, and the dots come on top of these. The
    // ten million characters stand for a hugely long input that must still give a short text.
    EXPECT_EQ(qv::app::PrintableStart(std::string(10000000, 'x')), std::string(60, 'x') + "...");
    // Counting comes before escaping: two line feeds are kept and become eight visible characters,
    // and the third one is replaced by the dots.
    EXPECT_EQ(qv::app::PrintableStart("\n\n\n", 2), "\\x0A\\x0A...");
    EXPECT_EQ(qv::app::CharacterCount(word), 3u);
    // The same cut as above, but without dots, so the result is a true beginning of the text.
    EXPECT_EQ(qv::app::FirstCharacters(word, 2), "\xc3\xa9t");
}

// ---- choosing modules ----

AttachedModule M(std::uint32_t index, std::optional<std::string> description,
                 std::optional<std::string> serial) {
    // Builds a module as a listing would report it. The flags are set from the optionals, so a
    // missing name (nullopt) stays distinct from a name that is present but empty.
    AttachedModule m;
    m.index = index;
    m.described = description.has_value();
    m.description = description.value_or("");
    m.hasSerial = serial.has_value();
    m.serial = serial.value_or("");
    return m;
}

// Wraps modules as a listing that succeeded. The count is taken from the vector so the two cannot
// disagree, and an empty vector means that the listing worked and found nothing, which the
// NoneAttached case relies on.
AttachedModules Attached(std::vector<AttachedModule> modules) {
    AttachedModules a;
    a.listed = true;
    // Must come before the move below, which leaves the parameter without a size to rely on.
    a.count = static_cast<std::uint32_t>(modules.size());
    a.modules = std::move(modules);
    return a;
}

// A name given by description, as with -d.
ModuleName D(const std::string& text) {
    return {text, false};
}
// A name given by serial number, as with -s.
ModuleName S(const std::string& text) {
    return {text, true};
}

// One call of ChooseModules with everything expected of it. Messages are compared in full, so a
// change of wording in the code has to be made here too.
struct ChoiceCase {
    // Becomes the last part of the test's name through the generator at the end of the list, so it
    // has to be unique and made of letters and digits.
    const char* name;
    AttachedModules attached;
    std::vector<ModuleName> named;
    // Stands for --all; the cases that set it name no module themselves.
    bool all;
    ModuleChoice::Result result;
    // The names by which the modules are to be opened, in order; empty for the other results.
    std::vector<ModuleName> chosen;  // Chosen
    const char* message;             // the error, or for Chosen the note on modules left out
};

// GoogleTest finds this function by the type of its argument and prints the case's name in its
// output, instead of a dump of the object's bytes.
void PrintTo(const ChoiceCase& c, std::ostream* os) {
    *os << c.name;
}

// Holds no state: a case carries its whole input, so the cases do not depend on one another.
class Choice : public ::testing::TestWithParam<ChoiceCase> {};

// Checks that a result is one of two kinds: a choice with its names and perhaps a note but no
// error, or an error with no names at all. A caller therefore never gets a part of a refused
// choice.
TEST_P(Choice, EveryModuleIsChosenOnceByANameOfItsOwn) {
    const ChoiceCase& c = GetParam();
    const ModuleChoice choice = qv::app::ChooseModules(c.attached, c.named, c.all);
    EXPECT_EQ(choice.result, c.result) << choice.error;
    if (c.result == ModuleChoice::Result::Chosen) {
        // Has to stop the test on a mismatch, since the loop below uses one index for both lists.
        ASSERT_EQ(choice.chosen.size(), c.chosen.size());
        for (std::size_t i = 0; i < c.chosen.size(); ++i) {
            EXPECT_EQ(choice.chosen[i].text, c.chosen[i].text) << i;
            EXPECT_EQ(choice.chosen[i].bySerial, c.chosen[i].bySerial) << i;
        }
        EXPECT_EQ(choice.leftOut, c.message);
        EXPECT_EQ(choice.error, "");
    } else {
        // Nothing may be left in the list after a refusal, even when some of the names given would
        // have matched.
        EXPECT_TRUE(choice.chosen.empty());
        EXPECT_EQ(choice.error, c.message);
    }
}

using R = ModuleChoice::Result;
// Two modules that differ in both names, so either name picks exactly one.
const AttachedModules kAB = Attached({M(0, "A", "S1"), M(1, "B", "S2")});
// Index 1 and index 2 agree in both names, so neither name can tell them apart; index 0 can still
// be chosen.
const AttachedModules kTwins = Attached({M(0, "A", "S1"), M(1, "T", "S9"), M(2, "T", "S9")});

// When the code picks the name itself, it takes the description if no other module has it, and the
// serial number otherwise. In AllByTheirOwnNames "A" is unique and gives D("A"); the two modules
// described "T" fall back to S("S2") and S("S3"); index 3 has no description and gives S("S4"). A
// module for which both ways fail goes into the note, and if none remains the result is NotFound
// with that note as the error.
INSTANTIATE_TEST_SUITE_P(
    Cases, Choice,
    ::testing::Values(
        ChoiceCase{"ByDescriptionAndBySerial",
                   kAB,
                   {D("A"), S("S2")},
                   false,
                   R::Chosen,
                   {D("A"), S("S2")},
                   ""},
        ChoiceCase{"SingleModuleWithoutAName",
                   Attached({M(0, "A", "S1")}),
                   {},
                   false,
                   R::Chosen,
                   {D("A")},
                   ""},
        ChoiceCase{"SeveralWithoutAName",
                   kAB,
                   {},
                   false,
                   R::Refused,
                   {},
                   "2 modules are attached; choose one with -d DESCRIPTION or -s SERIAL"},
        ChoiceCase{
            "NoneAttached", Attached({}), {}, false, R::NotFound, {}, "no module is attached"},
        ChoiceCase{"SerialNotAttached",
                   kAB,
                   {S("S7")},
                   false,
                   R::NotFound,
                   {},
                   "no attached module has the serial number \"S7\""},
        ChoiceCase{"QuotedNamesAreEscaped",
                   kAB,
                   {D("\x1b[2J")},
                   false,
                   R::NotFound,
                   {},
                   "no attached module is described \"\\x1B[2J\""},
        // One module under two names would be opened twice at once.
        ChoiceCase{"OneModuleNamedTwoWays",
                   kAB,
                   {D("A"), S("S1")},
                   false,
                   R::Refused,
                   {},
                   "the module index 0 is named twice (-d \"A\" and -s \"S1\"); name it once"},
        // A serial number two modules share picks neither of them.
        ChoiceCase{"SharedSerial",
                   Attached({M(0, "A", "S1"), M(1, "B", "S1")}),
                   {S("S1")},
                   false,
                   R::Refused,
                   {},
                   "2 attached modules have the serial number \"S1\"; choose one by its "
                   "description with -d DESCRIPTION"},
        ChoiceCase{"SharedDescription",
                   Attached({M(0, "T", "S1"), M(1, "T", "S2")}),
                   {D("T")},
                   false,
                   R::Refused,
                   {},
                   "2 attached modules are described \"T\"; choose one by its serial number with "
                   "-s SERIAL"},
        ChoiceCase{"TwinsBySerial",
                   kTwins,
                   {S("S9")},
                   false,
                   R::Refused,
                   {},
                   "index 1 and index 2 share the description \"T\" and the serial number \"S9\": "
                   "nothing tells them apart; unplug one of them"},
        ChoiceCase{"TwinsByDescription",
                   kTwins,
                   {D("T")},
                   false,
                   R::Refused,
                   {},
                   "index 1 and index 2 share the description \"T\" and the serial number \"S9\": "
                   "nothing tells them apart; unplug one of them"},
        // Module 0 shares its description with module 2 and its serial
        // number with module 1: no name of its own.
        ChoiceCase{"CrossedNames",
                   Attached({M(0, "X", "S1"), M(1, "Y", "S1"), M(2, "X", "S3")}),
                   {D("X")},
                   false,
                   R::Refused,
                   {},
                   "2 attached modules are described \"X\"; choose one by its serial number with "
                   "-s SERIAL; index 0 has the description \"X\" and the serial number \"S1\", and "
                   "other modules have them too: it cannot be chosen by either"},
        // --all: every module by a name of its own; those without one are
        // left out in one note.
        ChoiceCase{
            "AllByTheirOwnNames",
            Attached({M(0, "A", "S1"), M(1, "T", "S2"), M(2, "T", "S3"), M(3, std::nullopt, "S4")}),
            {},
            true,
            R::Chosen,
            {D("A"), S("S2"), S("S3"), S("S4")},
            ""},
        ChoiceCase{"AllLeavesTwinsAndNamelessOut",
                   Attached({M(0, "A", "S1"), M(1, "T", "S9"), M(2, "T", "S9"),
                             M(3, std::nullopt, std::nullopt)}),
                   {},
                   true,
                   R::Chosen,
                   {D("A")},
                   "3 attached modules are left out: index 1 and index 2 share the description "
                   "\"T\" and the serial number \"S9\": nothing tells them apart; unplug one of "
                   "them; index 3 has neither a readable description nor a serial number: it "
                   "cannot be chosen"},
        ChoiceCase{"AllOfTwinsOnly",
                   Attached({M(0, "T", "S9"), M(1, "T", "S9")}),
                   {},
                   true,
                   R::NotFound,
                   {},
                   "2 attached modules are left out: index 0 and index 1 share the description "
                   "\"T\" and the serial number \"S9\": nothing tells them apart; unplug one of "
                   "them"}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

// The list must agree with what ChooseModules accepts: it shows the names that can be used with
// -d, and leaves the rest to the notes.
TEST(ChoiceText, TheListSaysHowEachModuleCanBeChosen) {
    // Covers a shared description (0 and 1), a serial number alone (2), no name at all (3), and a
    // description with a line feed in it (4).
    const AttachedModules attached =
        Attached({M(0, "T", "S1"), M(1, "T", "S2"), M(2, std::nullopt, "S3"),
                  M(3, std::nullopt, std::nullopt), M(4, "Red\n", "S5")});
    const qv::app::AttachedModulesText text = qv::app::DescribeAttached(attached);
    // The two modules described "T" get their serial numbers beside them because the description
    // alone does not pick one. Index 4 has a description of its own, so its serial number S5 is
    // not shown, and its line feed is escaped so that it cannot start a new line.
    EXPECT_EQ(text.lines, (std::vector<std::string>{"Attached modules:", "  T  (serial number S1)",
                                                    "  T  (serial number S2)", "  Red\\x0A"}));
    // Index 2 and index 3 are missing from the lines above and appear here, in separate notes,
    // because the first can still be chosen by serial number and the second cannot.
    EXPECT_EQ(text.notes,
              (std::vector<std::string>{
                  "1 module has no readable description: index 2 (serial number S3); choose by "
                  "serial number with -s SERIAL",
                  "index 3 has neither a readable description nor a serial number: it cannot be "
                  "chosen"}));
}

// ---- the clock ----

TEST(Clock, DigitsWithAtMostOnePointAndNothingElse) {
    // For refused values the last three fields are placeholders and are not compared.
    struct Case {
        const char* text;
        bool accepted;
        // The rate in whole hertz, with any fraction of a hertz dropped and not rounded:
        // 29.9999999 MHz is 29999999.9 Hz and gives 29999999.
        std::uint32_t hz;
        // False when a fraction of a hertz was dropped. Digits alone do not decide it: 6.0000000
        // is whole, 6.0000001 is not.
        bool whole;
        // The value as messages show it, without needless zeros and with a digit before the point:
        // 06.50 becomes 6.5 and .5 becomes 0.5.
        const char* shown;
    };
    // The limits apply to the value as written, before the fraction is dropped: 30.0000001 MHz is
    // 30000000.1 Hz and is refused, although dropping the fraction would give the permitted
    // 30000000. The value of 22 digits does not fit into 64 bits and must be refused, not wrap
    // around into the range.
    for (const Case& c : {Case{"6", true, 6000000, true, "6"},
                          Case{"06.50", true, 6500000, true, "6.5"},
                          Case{".5", true, 500000, true, "0.5"},
                          Case{"6.", true, 6000000, true, "6"},
                          Case{"0.01", true, 10000, true, "0.01"},
                          Case{"30", true, 30000000, true, "30"},
                          Case{"6.0000001", true, 6000000, false, "6.0000001"},
                          Case{"6.0000000", true, 6000000, true, "6"},
                          Case{"29.9999999", true, 29999999, false, "29.9999999"},
                          Case{"30.0000001", false, 0, false, ""},
                          Case{"0.0099999", false, 0, false, ""},
                          Case{"0", false, 0, false, ""},
                          Case{"1000000000000000000000", false, 0, false, ""},
                          Case{"0x6", false, 0, false, ""},
                          Case{" 6", false, 0, false, ""},
                          Case{"6 ", false, 0, false, ""},
                          Case{"+6", false, 0, false, ""},
                          Case{"-1", false, 0, false, ""},
                          Case{"6e0", false, 0, false, ""},
                          Case{"6.0.0", false, 0, false, ""},
                          Case{".", false, 0, false, ""},
                          Case{"", false, 0, false, ""},
                          Case{"6,5", false, 0, false, ""},
                          Case{"inf", false, 0, false, ""}}) {
        const qv::Expected<qv::app::ClockRequest> checked = qv::app::CheckClockRequest(c.text);
        // A wrong verdict is reported and the row is left, because the checks below read either
        // the value or the failure, and only one of them is there.
        if (checked.ok() != c.accepted) {
            ADD_FAILURE() << "\"" << c.text
                          << "\": " << (checked ? "accepted" : checked.failure().text);
            continue;
        }
        // The window's check takes and refuses the same values.
        const qv::Expected<std::uint32_t> hz = qv::app::CheckClockValue(c.text);
        // This check does not stop the test, so the uses of hz below first ask whether it holds a
        // failure or a value.
        EXPECT_EQ(hz.ok(), c.accepted) << c.text;
        if (!c.accepted) {
            const qv::Failure& failure = checked.failure();
            EXPECT_EQ(failure.kind, qv::FailureKind::Usage) << c.text;
            // Searching backwards from position 0 can match only at the very start, so this tests
            // for a prefix; the reason that follows differs from row to row.
            EXPECT_EQ(failure.text.rfind("--clock: DCLK goes from 10 kHz to 30 MHz", 0), 0u)
                << failure.text;
            if (!hz) {
                // Both checks must give the same text, so that a refused value reads alike in
                // either program.
                EXPECT_EQ(hz.failure().text, failure.text);
            }
            continue;
        }
        const qv::app::ClockRequest& request = *checked;
        EXPECT_EQ(request.hz, c.hz) << c.text;
        EXPECT_EQ(request.whole, c.whole) << c.text;
        EXPECT_EQ(request.shown, c.shown) << c.text;
        if (hz) {
            EXPECT_EQ(*hz, c.hz) << c.text;
        }
    }
    // The refused value is quoted in the message, so its escape byte must be written out there and
    // must not reach a terminal as it is.
    const qv::Expected<qv::app::ClockRequest> shown = qv::app::CheckClockRequest("\x1b]0;x");
    ASSERT_FALSE(shown.ok());
    EXPECT_EQ(shown.failure().text,
              "--clock: DCLK goes from 10 kHz to 30 MHz (6 MHz on a full-speed chip), in MHz: "
              "\"\\x1B]0;x\" is not a number (digits with at most one point: 6, 0.5, 12.5).");
}

// The note compares the rate of the run with the request as it was written, not only with the
// hertz derived from it.
TEST(Clock, TheNoteSaysSoWheneverTheRateUsedIsNotTheRateAsked) {
    qv::RunResult r;
    r.outcome = qv::RunOutcome::Passed;
    // Only a starting value: the loop sets the rate for each row.
    r.dclkHz = 6000000;
    struct Case {
        const char* asked;
        std::uint32_t usedHz;
        const char* note;
    };
    // 6.0000001 MHz has the same hz as the rate used, 6000000, and differs only by the dropped
    // tenth of a hertz. Comparing the two numbers alone would miss it; the request's whole flag
    // keeps that difference. 6.000 is the same rate written differently and gets no note.
    for (const Case& c :
         {Case{"6.0000001", 6000000,
               "DCLK 6.0000001 MHz is not a rate the chip can make; the next one below, 6 MHz, "
               "was used"},
          Case{"6.000", 6000000, ""},
          // A rate never set up is not spoken of.
          Case{"5", 0, ""}}) {
        const qv::Expected<qv::app::ClockRequest> asked = qv::app::CheckClockRequest(c.asked);
        ASSERT_TRUE(asked.ok()) << c.asked;
        r.dclkHz = c.usedHz;
        EXPECT_EQ(qv::app::ClockNote(r, *asked), c.note) << c.asked;
    }
}

// ---- files read for their facts ----

#if !defined(_WIN32)
TEST(FileFacts, AreReadOnlyFromARegularFileOfKnownSize) {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's folder.
    const std::filesystem::path dir =
        std::filesystem::path(::testing::TempDir()) / ("qv-facts-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string raw = (dir / "raw.rbf").string();
    // The stream is a temporary object: it is closed at the end of this statement, so the bytes
    // are in the file before it is read below. The content is a run of FF bytes followed by 6A and
    // some data.
    std::ofstream(raw, std::ios::binary) << std::string(32, '\xff') << '\x6a' << "data";
    const qv::Expected<qv::bitstream::FileFacts> facts = qv::app::ReadFileFacts(raw);
    ASSERT_TRUE(facts.ok()) << facts.failure().text;
    EXPECT_TRUE(qv::bitstream::LooksLikeRawBitstream(*facts));
    // Refused: an input failure whose text says why.
    auto refusal = [](const std::string& path) {
        const qv::Expected<qv::bitstream::FileFacts> read = qv::app::ReadFileFacts(path);
        // If a file that should be refused is read, this text comes back, so the search for the
        // reason fails and shows what happened.
        if (read)
            return std::string("(read)");
        EXPECT_EQ(read.failure().kind, qv::FailureKind::Input) << path;
        return read.failure().text;
    };

    // A FIFO with a writer's bytes in it: refused, not read, not waited for.
    const std::string fifo = (dir / "fifo.rbf").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    // Opening for both reading and writing makes this process the writer and the reader, so the
    // open does not wait for another one. O_NONBLOCK also keeps the read further down from hanging
    // if the bytes were gone.
    const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // Puts data into the pipe, so that a check that read from it would be noticed by the bytes it
    // took.
    ASSERT_EQ(::write(fd, "\xff\xff", 2), 2);
    const std::string fromFifo = refusal(fifo);
    EXPECT_NE(fromFifo.find("it is a FIFO (a pipe), not a regular file"), std::string::npos)
        << fromFifo;
    char back[4];
    // Both bytes are still there, so the refusal came without reading any. The descriptor has to
    // stay open until here, since a pipe's data is lost once nobody holds it open.
    EXPECT_EQ(::read(fd, back, sizeof back), 2);
    ::close(fd);
#if defined(__linux__)
    // Files in procfs present themselves as regular files, so the type alone does not keep them
    // out; their reported size does not tell how much can be read.
    const std::string fromProc = refusal("/proc/self/status");
    EXPECT_NE(fromProc.find("not a regular file of known size"), std::string::npos) << fromProc;
#endif
    std::filesystem::remove_all(dir);
}

// Both programs load the driver they are told to through the core: a bench
// or a driver library that is no regular file of known size is refused with
// one message naming it, at once (the window would otherwise hang before it
// appears).
TEST(FileFacts, TheDriverAndTheBenchAreCheckedLikeTheFile) {
    const std::filesystem::path dir =
        std::filesystem::path(::testing::TempDir()) / ("qv-driver-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string fifo = (dir / "libfifo.so").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    // Takes the same way as a library path given to the program: the text becomes a choice, and
    // the choice is loaded.
    const qv::Expected<qv::app::LoadedDriver> library =
        qv::app::LoadChosenDriver(qv::app::DriverOption(fifo));
    ASSERT_FALSE(library);  // and so no driver
    // A library that cannot be used is a Driver failure, while an unusable bench below is an Input
    // failure.
    EXPECT_EQ(library.failure().kind, qv::FailureKind::Driver);
    EXPECT_EQ(library.failure().text, "Cannot load the driver library " + fifo +
                                          ": it is a FIFO (a pipe), not a regular file");
#if defined(__linux__)
    // Asks for the simulated driver with a bench named directly, so the check concerns the bench
    // and not a library.
    qv::app::DriverChoice bench;
    bench.source = qv::app::DriverSource::Simulated;
    bench.bench = "/proc/self/status";
    const qv::Expected<qv::app::LoadedDriver> simulated = qv::app::LoadChosenDriver(bench);
    ASSERT_FALSE(simulated);
    EXPECT_EQ(simulated.failure().kind, qv::FailureKind::Input);  // a bench problem
    EXPECT_EQ(simulated.failure().text,
              "Cannot use bench file \"/proc/self/status\": it is not a regular file of known "
              "size (a file of the kernel's procfs)");
    // The bench the environment names, when none is named here, gets the
    // same check before the simulated module reads it.
    bench.bench.clear();
    ::setenv("QUORVANE_SIM_BENCH", "/proc/self/pagemap", 1);
    // The variable is removed right after this call and before the assertions, because a failed
    // ASSERT leaves the test at once and would leave the variable set for the tests that follow.
    const qv::Expected<qv::app::LoadedDriver> fromEnvironment = qv::app::LoadChosenDriver(bench);
    ::unsetenv("QUORVANE_SIM_BENCH");
    ASSERT_FALSE(fromEnvironment);
    EXPECT_EQ(fromEnvironment.failure().kind, qv::FailureKind::Input);
    // The message names the variable as well as the path, since the person may not have typed that
    // path anywhere in this run.
    EXPECT_EQ(fromEnvironment.failure().text,
              "Cannot use bench file named by QUORVANE_SIM_BENCH \"/proc/self/pagemap\": it is "
              "not a regular file of known size (a file of the kernel's procfs)");
#endif
    std::filesystem::remove_all(dir);
}

// Whether the modules are simulated is the driver's own word, whatever name
// its library was loaded by: the simulated library by its path says so,
// hardware's library does not. (Its pace follows its bench: the library
// reads that once per process, so the real-pace answer is checked on the
// simulated driver itself, and through the program in the cli tests.)
TEST(DriverChoice, ASimulatedLibraryIsKnownByAnyName) {
    // A library's path together with whether it must report itself as simulated.
    struct Row {
        const char* library;
        bool simulated;
    };
    for (const Row& row : {Row{QV_SIM_LIBRARY, true}, Row{QV_NO_MODULE_LIBRARY, false}}) {
        const qv::Expected<qv::app::LoadedDriver> loaded =
            qv::app::LoadChosenDriver(qv::app::DriverOption(row.library));
        ASSERT_TRUE(loaded) << loaded.failure().text;
        // The source is Path in both rows, so it cannot tell the simulated library from the other
        // one; the simulated flag has to come from the loaded driver.
        EXPECT_EQ(loaded->source, qv::app::DriverSource::Path) << row.library;
        EXPECT_EQ(loaded->simulated, row.simulated) << row.library;
        EXPECT_FALSE(loaded->realPace) << row.library;
        // The text shown to the person must agree with the flag in both directions: it mentions a
        // simulated module for the first library and must not for the second.
        EXPECT_EQ(loaded->InUse().find("a simulated module") != std::string::npos, row.simulated)
            << loaded->InUse();
    }
    for (const qv::sim::Pace pace : {qv::sim::Pace::Model, qv::sim::Pace::Real}) {
        // Starts from the default bench and changes the pace alone, so a different answer can come
        // only from the pace.
        qv::sim::BenchConfig config = qv::sim::DefaultBench();
        config.pace = pace;
        EXPECT_EQ(qv::sim::SimulatedDriver(config).Simulation(),
                  pace == qv::sim::Pace::Real ? qv::kSimulatedRealPace : qv::kSimulatedModelPace);
    }
}
#endif

// ---- interruptions ----

TEST(Interrupts, TheSameSignalAgainWithinHalfASecondIsTheSameRequest) {
    using Meaning = qv::app::InterruptLatch::Meaning;
    // Times are passed in as milliseconds, so the test sets the clock itself and does not have to
    // wait.
    qv::app::InterruptLatch latch;
    EXPECT_FALSE(latch.requested());
    EXPECT_EQ(latch.Note(15, 1000), Meaning::First);
    EXPECT_TRUE(latch.requested());
    // The flag is an atomic view of the same request and must be set as soon as the first signal
    // is noted.
    EXPECT_TRUE(latch.flag().load());
    EXPECT_EQ(latch.signal(), 15);
    // `timeout` sends it to the program and to its group: two copies at once.
    EXPECT_EQ(latch.Note(15, 1000), Meaning::Repeat);
    // 499 ms after the first signal, still inside the half second. The next check, at 1500, is
    // exactly 500 ms after it and counts as Second. The time runs from the first signal and not
    // from the latest copy; otherwise 1500 would be only 1 ms after this one and a steady stream
    // of copies would never count.
    EXPECT_EQ(latch.Note(15, 1499), Meaning::Repeat);
    // Later, or another signal: the person means it.
    EXPECT_EQ(latch.Note(15, 1500), Meaning::Second);
    // Another signal number counts at once, whatever the time: 1001 is only 1 ms after the first
    // signal.
    EXPECT_EQ(latch.Note(2, 1001), Meaning::Second);
    // The latch keeps the signal that came first; later ones change what Note returns but not this
    // value.
    EXPECT_EQ(latch.signal(), 15);
}

}  // namespace
