// Boards: reading a board's description (--pins, board files, the built-in
// names) and its refusals; the default board's wire, which must be the
// documented one; and every built-in board run through the simulated module
// wired the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "board.h"
#include "sim_fixture.h"
#include "test_files.h"

namespace qvtest {
namespace {

using qv::Board;
using qv::BoardPin;

// ---- reading descriptions ----

struct PinsCase {
    // Each name also becomes the test's suffix through the generator passed to
    // INSTANTIATE_TEST_SUITE_P, so it must be unique in its list and hold letters, digits or
    // underscores, which is what GoogleTest accepts there.
    const char* name;
    const char* text;
    // A BoardPin is written as {on the high byte, bit number, inverted}, so "~ACBUS3" is {true, 3,
    // true} and "ADBUS4" is {false, 4, false}.
    BoardPin nConfig, nStatus, confDone;
    // When this is false the test skips userResetPin, so those rows leave it as {}.
    bool userReset;
    BoardPin userResetPin;
    // Low byte first, then high byte. A bit set in outputs marks an extra output pin, and the same
    // bit in levels gives the level it is held at.
    qv::PinBytes outputs, levels;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// PinsCase. Without it a failing case would be shown as a dump of the struct's bytes, pointers
// included.
void PrintTo(const PinsCase& c, std::ostream* os) {
    *os << c.name;
}

class PinsText : public ::testing::TestWithParam<PinsCase> {};

TEST_P(PinsText, GivesTheWiringWritten) {
    const PinsCase& c = GetParam();
    const qv::Expected<Board> b = qv::ParsePinsText(c.text);
    // An ASSERT, because the lines below read the board through b and there is none after a
    // refusal.
    ASSERT_TRUE(b) << b.failure().text;
    EXPECT_EQ(b->nConfig, c.nConfig);
    EXPECT_EQ(b->nStatus, c.nStatus);
    EXPECT_EQ(b->confDone, c.confDone);
    // Stops the test on a mismatch, because the next check dereferences userReset whenever the row
    // expects one.
    ASSERT_EQ(b->userReset.has_value(), c.userReset);
    if (c.userReset) {
        EXPECT_EQ(*b->userReset, c.userResetPin);
    }
    EXPECT_EQ(b->otherOutputs, c.outputs);
    EXPECT_EQ(b->otherLevels, c.levels);
}

// In "InvertedAndOutputs" the extra outputs are ADBUS5 and ADBUS6 (0x20 + 0x40 = 0x60 in the low
// byte) and ACBUS7 (0x80 in the high byte). ADBUS5 is given as 0, so the low levels keep just
// 0x40, while ACBUS7=high gives 0x80. In "OtherNames", C0 is bit 0 of the high byte and so comes
// out as {true, 0, false}.
INSTANTIATE_TEST_SUITE_P(
    Boards, PinsText,
    ::testing::Values(PinsCase{"Documented",
                               "nconfig=ADBUS2,nstatus=ADBUS3,conf_done=ADBUS4,user_reset=ADBUS7",
                               {false, 2, false},
                               {false, 3, false},
                               {false, 4, false},
                               true,
                               {false, 7, false},
                               {},
                               {}},
                      // Channel B's names and the short ones are the same pins; letter case
                      // and blanks do not matter; DCLK and DATA0 may be named where they are.
                      PinsCase{
                          "OtherNames",
                          " NConfig = bdbus2 , nstatus=C0,conf_done=BCBUS1, dclk=ADBUS0,data0=D1",
                          {false, 2, false},
                          {true, 0, false},
                          {true, 1, false},
                          false,
                          {},
                          {},
                          {}},
                      PinsCase{"InvertedAndOutputs",
                               "nconfig=~ACBUS3,nstatus=ADBUS3,conf_done=ADBUS4,user_reset=~ADBUS7,"
                               "ACBUS7=high,ADBUS5=0,ADBUS6=1",
                               {true, 3, true},
                               {false, 3, false},
                               {false, 4, false},
                               true,
                               {false, 7, true},
                               {0x60, 0x80},
                               {0x40, 0x80}},
                      PinsCase{"NoUserReset",
                               "nconfig=ADBUS2,nstatus=ADBUS3,conf_done=ADBUS4,user_reset=none",
                               {false, 2, false},
                               {false, 3, false},
                               {false, 4, false},
                               false,
                               {},
                               {},
                               {}}),
    [](const ::testing::TestParamInfo<PinsCase>& info) { return std::string(info.param.name); });

struct RefusalCase {
    const char* name;
    const char* text;
    // A part of the expected message, not all of it, so a row can pin down just the words that
    // matter to it.
    const char* says;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class PinsRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(PinsRefusal, SaysWhatIsWrong) {
    const RefusalCase& c = GetParam();
    const qv::Expected<Board> b = qv::ParsePinsText(c.text);
    // The failure can be read only when there is no board, so an accepted text has to end the test
    // here.
    ASSERT_FALSE(b) << c.text;
    EXPECT_EQ(b.failure().kind, qv::FailureKind::Input);
    EXPECT_NE(b.failure().text.find(c.says), std::string::npos) << b.failure().text;
}

// An inverted pin is still the same pin, so "D3" and "~ADBUS3" both clash with ADBUS3. DCLK and
// DATA0 hold their pins even when the text does not mention them, which is why nconfig=ADBUS0 is a
// double use. Naming DCLK elsewhere is refused as a move, although "dclk=ADBUS0" is accepted in
// the cases above.
INSTANTIATE_TEST_SUITE_P(
    Boards, PinsRefusal,
    ::testing::Values(
        RefusalCase{"PinUsedTwice", "nconfig=ADBUS2,nstatus=ADBUS3,conf_done=D3",
                    "--pins: ADBUS3 is used twice: for nSTATUS and for CONF_DONE"},
        RefusalCase{"InvertedPinUsedTwice", "nconfig=ADBUS2,nstatus=ADBUS3,conf_done=~ADBUS3",
                    "ADBUS3 is used twice"},
        RefusalCase{"OutputOnAConfigurationPin",
                    "nconfig=ADBUS2,nstatus=ADBUS3,conf_done=ADBUS4,ADBUS2=high",
                    "ADBUS2 is used twice: for nCONFIG and for an output (ADBUS2)"},
        RefusalCase{"LineOnDclk", "nconfig=ADBUS0,nstatus=ADBUS3,conf_done=ADBUS4",
                    "ADBUS0 is used twice: for DCLK and for nCONFIG"},
        RefusalCase{"DclkMoved", "dclk=ADBUS5,nconfig=ADBUS2,nstatus=ADBUS3,conf_done=ADBUS4",
                    "DCLK cannot be moved to \"ADBUS5\": it is always ADBUS0, the MPSSE "
                    "engine's clock pin"},
        RefusalCase{"Data0Moved", "data0=ACBUS1,nconfig=ADBUS2,nstatus=ADBUS3,conf_done=ADBUS4",
                    "DATA0 cannot be moved"},
        RefusalCase{"UnknownPin", "nconfig=ADBUS8,nstatus=ADBUS3,conf_done=ADBUS4",
                    "nconfig=ADBUS8: unknown pin \"ADBUS8\""},
        RefusalCase{"UnknownKey", "nconfig=ADBUS2,nstatus=ADBUS3,conf_done=ADBUS4,reset=ADBUS7",
                    "unknown key \"reset\""},
        RefusalCase{"LineMissing", "nconfig=ADBUS2,nstatus=ADBUS3", "conf_done is not given"},
        RefusalCase{"KeyGivenTwice",
                    "nconfig=ADBUS2,nconfig=ADBUS5,nstatus=ADBUS3,conf_done=ADBUS4",
                    "nconfig is given twice"},
        RefusalCase{"NotKeyValue", "nconfig=ADBUS2,nstatus", "\"nstatus\" is not KEY=VALUE"},
        RefusalCase{"BadLevel", "nconfig=ADBUS2,nstatus=ADBUS3,conf_done=ADBUS4,ACBUS0=on",
                    "the output ACBUS0 takes \"high\" or \"low\", not \"on\""}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

void WriteFile(const std::string& path, const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the caller loads it. Binary mode keeps "\n" as one byte on Windows too.
    std::ofstream(path, std::ios::binary) << text;
}

TEST(BoardFile, JsonAndKeyValueLinesGiveTheSameBoardAsPins) {
    TempDir dir;
    const std::string json = dir.path() + "/board.json";
    // The JSON form differs where it can: a null user_reset stands for leaving the line out, the
    // extra outputs sit in an object of their own, and ADBUS5 is the number 0 where the other two
    // forms say low.
    WriteFile(json,
              R"({"name": "rack", "nconfig": "~ADBUS2", "nstatus": "ACBUS0",
                  "conf_done": "ACBUS1", "user_reset": null, "outputs": {"ACBUS7": "high",
                  "ADBUS5": 0}})");
    const std::string lines = dir.path() + "/board.txt";
    // This text also covers a comment on its own line, a comment after a value, an empty line and
    // blanks around the equals sign.
    WriteFile(lines,
              "# the rack's board\nname = rack\nnconfig=~ADBUS2\nnstatus=ACBUS0\n\n"
              "conf_done=ACBUS1  # through a level shifter\nACBUS7=high\nADBUS5=low\n");
    // The reference for both files. This text sets no name, so the loop checks the name by itself
    // and leaves the pins to SameWiring.
    const qv::Expected<Board> pins =
        qv::ParsePinsText("nconfig=~ADBUS2,nstatus=ACBUS0,conf_done=ACBUS1,ACBUS7=high,ADBUS5=low");
    ASSERT_TRUE(pins) << pins.failure().text;
    for (const std::string& path : {json, lines}) {
        const qv::Expected<Board> b = qv::LoadBoard(path);
        ASSERT_TRUE(b) << b.failure().text;
        EXPECT_EQ(b->name, "rack");
        EXPECT_TRUE(b->SameWiring(*pins)) << path << ": " << qv::DescribeWiring(*b);
    }
}

TEST(BoardFile, RefusalsNameTheFileAndTheFault) {
    TempDir dir;
    struct Case {
        const char* file;  // null: the folder itself
        const char* text;
        const char* says;
    } cases[] = {
        {"bad.json", "{\"nconfig\": \"ADBUS2\",", "not valid JSON"},
        {"key.json",
         R"({"nconfig": "ADBUS2", "nstatus": "ADBUS3", "conf_done": "ADBUS4", "led": "ADBUS5"})",
         "unknown key \"led\""},
        {"twice.json", R"({"nconfig": "ADBUS2", "nstatus": "ADBUS2", "conf_done": "ADBUS4"})",
         "ADBUS2 is used twice"},
        {"number.json", R"({"nconfig": 2, "nstatus": "ADBUS3", "conf_done": "ADBUS4"})",
         "\"nconfig\" takes a text, not number"},
        {"lines.txt", "nconfig=ADBUS2\nnstatus ADBUS3\n", "line 2: \"nstatus ADBUS3\" is not"},
        {"empty.txt", "", "is empty"},
        {nullptr, nullptr, "not a regular file"},
    };
    for (const Case& c : cases) {
        // The row with a null file loads the folder's own path, which exists but cannot be read as
        // a board file.
        const std::string path = c.file ? dir.path() + "/" + c.file : dir.path();
        // That row's text is null as well, and building a std::string from a null pointer is
        // undefined, so WriteFile must not be reached for it.
        if (c.file)
            WriteFile(path, c.text);
        const qv::Expected<Board> b = qv::LoadBoard(path);
        ASSERT_FALSE(b) << path;
        EXPECT_EQ(b.failure().kind, qv::FailureKind::Input);
        EXPECT_NE(b.failure().text.find(c.says), std::string::npos) << b.failure().text;
        // The path has to appear in each refusal besides the fault itself, so a user can tell
        // which file to mend.
        EXPECT_NE(b.failure().text.find(path), std::string::npos) << b.failure().text;
    }
}

TEST(BoardNames, BuiltInBoardsAreFoundByNameAndAnUnknownNameSaysBoth) {
    for (const std::string& name : qv::BuiltInBoardNames()) {
        const qv::Expected<Board> b = qv::LoadBoard(name);
        ASSERT_TRUE(b) << b.failure().text;
        EXPECT_EQ(b->name, name);
    }
    // The position is checked too: "default" has to stay first in the list.
    EXPECT_EQ(qv::BuiltInBoardNames().front(), "default");
    EXPECT_TRUE(qv::LoadBoard("default")->SameWiring(qv::DefaultBoard()));

    const qv::Expected<Board> unknown = qv::LoadBoard("rack-7");
    ASSERT_FALSE(unknown);
    // The message is compared whole, and it lists the built-in names in order. Adding, renaming or
    // reordering a built-in board therefore means changing this text as well.
    EXPECT_EQ(unknown.failure().text,
              "--board \"rack-7\": no built-in board has that name (they are default, "
              "high-status, inverted-nconfig, no-reset), and no board file has that path");
}

// The default board's derived bytes are the documented constants the
// engine's sequences were written with.
TEST(DefaultBoard, IsTheDocumentedWiring) {
    const Board b = qv::DefaultBoard();
    // The second byte is 0 here and in the checks below because the default board has no line or
    // output on the high byte.
    EXPECT_EQ(qv::BoardDirections(b), (qv::PinBytes{qv::pins::kDirections, 0}));
    EXPECT_EQ(qv::BoardIdle(b), (qv::PinBytes{qv::pins::kIdle, 0}));
    EXPECT_FALSE(qv::UsesHighByte(b));
    EXPECT_EQ(qv::CheckedOutputs(b, false), (qv::PinBytes{qv::pins::kCheckedAtIdle, 0}));
    EXPECT_EQ(qv::CheckedOutputs(b, true), (qv::PinBytes{qv::pins::kCheckedDuringData, 0}));
    const qv::StatusPins status = qv::StatusPinsOf(b);
    // Comparing the whole vector also proves that there is just one read command: a board without
    // high-byte lines must not ask for the high byte.
    EXPECT_EQ(status.ReadCommands(), std::vector<std::uint8_t>{qv::mpsse::kReadLowPins});
    EXPECT_EQ(status.nStatus.mask(), qv::pins::kNStatus);
    EXPECT_EQ(status.confDone.mask(), qv::pins::kConfDone);
    EXPECT_EQ(qv::DescribeBoard(b),
              "default (nCONFIG ADBUS2, nSTATUS ADBUS3, CONF_DONE ADBUS4, USER_RESET ADBUS7)");
}

// What a status read means on a board with its lines on the high byte, one
// of them inverted: the function a status command reads the pins with.
TEST(StatusPins, ReadTheHighByteWhereTheBoardHasItsLines) {
    // nSTATUS is bit 0 of the high byte (0x01) and CONF_DONE is bit 6 (0x40), inverted, so
    // CONF_DONE counts as high when its pin reads low.
    const qv::Expected<Board> b =
        qv::ParsePinsText("nconfig=ADBUS2,nstatus=ACBUS0,conf_done=~ACBUS6");
    ASSERT_TRUE(b) << b.failure().text;
    const qv::StatusPins status = qv::StatusPinsOf(*b);
    // Low byte first, then high byte. The answer bytes come back in the same order, so answer[1]
    // is the one that holds both lines.
    EXPECT_EQ(status.ReadCommands(), (std::vector<std::uint8_t>{0x81, 0x83}));
    // The test hands Levels an array of two bytes, so it must not go on if the board expects
    // another number.
    ASSERT_EQ(status.AnswerBytes(), 2u);
    struct {
        std::uint8_t high;
        // The logical levels after undoing the inversion. For 0x40, bit 0 is clear, so nSTATUS is
        // low, and bit 6 is set, so the inverted CONF_DONE is low too. For 0x01 both are high.
        bool nStatus, confDone;
    } cases[] = {
        {0x00, false, true}, {0x01, true, true}, {0x40, false, false}, {0xFF, true, false}};
    for (const auto& c : cases) {
        // The low byte stays at 0x06, which has neither bit 0 nor bit 6 set. Code that looked at
        // the wrong byte would see nSTATUS low in each row and fail on 0x01 and 0xFF.
        const std::uint8_t answer[2] = {0x06, c.high};
        const qv::PinBytes levels = status.Levels(answer);
        EXPECT_EQ(status.NStatusHigh(levels), c.nStatus) << int(c.high);
        EXPECT_EQ(status.ConfDoneHigh(levels), c.confDone) << int(c.high);
    }
}

// ---- the wire ----

class BoardRuns : public SimFixture {};

// Every byte each run sends with the default board given by name or by
// --pins is the byte it sends with no board given.
TEST_F(BoardRuns, TheDefaultBoardGivenLeavesTheWireAsWithoutOne) {
    const Bytes data = PatternBytes(20000);
    TempFile file(data);
    const qv::Expected<Board> named = qv::LoadBoard("default");
    const qv::Expected<Board> pins =
        qv::ParsePinsText("nconfig=ADBUS2,nstatus=ADBUS3,conf_done=ADBUS4,user_reset=ADBUS7");
    // Both boards are dereferenced in the loop below.
    ASSERT_TRUE(named && pins);
    // Makes one run on a newly installed module and returns what was written: 0 is an exact
    // program run, 1 a streamed one, 2 a reset alone. The return type is deduced as a value, so
    // the result is a copy that outlasts the module when the next call installs another.
    auto wire = [&](const Board& b, int which) {
        qv::sim::ModuleConfig config = SizedModule(data.size());
        // The reset run needs a module that starts out configured, while the two program runs
        // start from one that is not.
        config.configured = which == 2;
        Install(config);
        board = b;
        if (which == 2)
            EXPECT_TRUE(Reset().passed());
        else
            EXPECT_TRUE(Program(file.path(),
                                which == 0 ? qv::StreamPolicy::Exact : qv::StreamPolicy::Streamed)
                            .passed());
        return module->writes();
    };
    for (int which : {0, 1, 2}) {
        SCOPED_TRACE(which == 0 ? "exact" : which == 1 ? "streamed" : "reset");
        const auto without = wire(qv::DefaultBoard(), which);
        // Without this, two runs that sent nothing would compare equal and the test would prove
        // nothing.
        ASSERT_FALSE(without.empty());
        EXPECT_EQ(wire(*named, which), without);
        EXPECT_EQ(wire(*pins, which), without);
    }
}

TEST_F(BoardRuns, AHighByteBoardSetsAndReadsTheHighByte) {
    const Bytes data = PatternBytes(4096);
    TempFile file(data);
    qv::sim::ModuleConfig config = SizedModule(data.size());
    // The wiring is set twice: config.board is how the simulated module is wired, and the
    // fixture's board is what the run believes. They must agree for a pass;
    // TheModuleRefusesToDriveTheBoardsInputs makes them differ on purpose.
    config.board = *qv::LoadBoard("high-status");
    Install(config);
    board = config.board;
    ASSERT_TRUE(Program(file.path()).passed());
    const std::vector<std::string> order = DeviceOrder();
    // Entries are compared whole, so a longer command that merely contains the given hex does not
    // count. The EXPECT_FALSE at the end depends on this.
    auto has = [&order](const std::string& hex) {
        return std::find(order.begin(), order.end(), hex) != order.end();
    };
    // ACBUS7 is an output held high; ACBUS0 and ACBUS1 are inputs.
    EXPECT_TRUE(has("86 00 00 80 06 87 82 80 80")) << JoinLines(order);
    // Both bytes are read in one go, 0x81 for the low and 0x83 for the high, and 0x87 then makes
    // the chip send its answer at once.
    EXPECT_TRUE(has("81 83 87")) << JoinLines(order);
    EXPECT_FALSE(has(kPinReadHex)) << JoinLines(order);
}

// ---- every board through the simulated module ----

// The pins a board does not use keep the direction and level it gives them
// in every state the commands left, from the run's first set-pins command on
// (one for each byte the board uses: before the second, the other byte is as
// the module powered up); nSTATUS and CONF_DONE are never driven.
::testing::AssertionResult ForeignPinsKept(const Board& b,
                                           const std::vector<qv::sim::PinState>& history) {
    const std::size_t setUp = qv::UsesHighByte(b) ? 1 : 0;
    // With no state left to look at, the loop would find no fault and report success, so a run
    // that set no pins has to fail here.
    if (history.size() <= setUp)
        return ::testing::AssertionFailure() << "the pins were never set up";
    // The pins the run may change. nSTATUS and CONF_DONE are left out on purpose: they then count
    // as foreign pins, and since they are not among otherOutputs the check below requires them to
    // stay inputs.
    std::vector<BoardPin> own = {qv::kDclkPin, qv::kData0Pin, b.nConfig};
    if (b.userReset)
        own.push_back(*b.userReset);
    for (auto it = history.begin() + static_cast<std::ptrdiff_t>(setUp); it != history.end();
         ++it) {
        const qv::sim::PinState& s = *it;
        const qv::PinBytes dir{s.low_direction, s.high_direction};
        const qv::PinBytes level{s.low_value, s.high_value};
        // Counts through both bytes: 0 to 7 are ADBUS0 to ADBUS7 and 8 to 15 are ACBUS0 to ACBUS7,
        // so i = 13 is bit 5 of the high byte, ACBUS5.
        for (int i = 0; i < 16; ++i) {
            const BoardPin pin{i >= 8, static_cast<std::uint8_t>(i % 8), false};
            // Compares byte and bit but not the inverted flag. A board's own pin may be inverted,
            // as in "~ADBUS2", while pin is built with false and would not match it otherwise.
            const bool mine = std::any_of(own.begin(), own.end(), [&](const BoardPin& p) {
                return p.high == pin.high && p.bit == pin.bit;
            });
            if (mine)
                continue;
            const bool output = b.otherOutputs.Bit(pin);
            // The direction must match for each foreign pin, but the level counts just for
            // outputs: the value written for an input pin does not drive the line.
            if (dir.Bit(pin) != output || (output && level.Bit(pin) != b.otherLevels.Bit(pin)))
                return ::testing::AssertionFailure()
                       << qv::PinName(pin) << " changed at " << s.time_ns << " ns";
        }
    }
    return ::testing::AssertionSuccess();
}

// How many times the pin states assert USER_RESET's line.
int ResetAssertions(const Board& b, const std::vector<qv::sim::PinState>& history) {
    int n = 0;
    // Starts as not asserted, so a line that is already asserted in the first state counts as one
    // assertion.
    bool was = false;
    for (const qv::sim::PinState& s : history) {
        const qv::PinBytes dir{s.low_direction, s.high_direction};
        const qv::PinBytes level{s.low_value, s.high_value};
        // Asserted means driven as an output and at the active level: high for a plain line, low
        // for an inverted one. The test of userReset comes first so that a board without the line
        // is not dereferenced; its count stays 0.
        const bool now = b.userReset && dir.Bit(*b.userReset) &&
                         level.Bit(*b.userReset) != b.userReset->inverted;
        // Counts the changes from released to asserted, not the states. A line that goes off, on,
        // on, off, on gives 2, so other pins changing during a pulse do not add to the count.
        n += now && !was;
        was = now;
    }
    return n;
}

// SimFixture already brings in GoogleTest's Test class, so the parameter comes from
// WithParamInterface; TestWithParam would add a second Test base.
class EveryBoard : public SimFixture, public ::testing::WithParamInterface<std::string> {};

TEST_P(EveryBoard, ConfiguresEveryBitPulsesItsResetAndLeavesOtherPinsAlone) {
    const Board b = *qv::LoadBoard(GetParam());
    const Bytes data = PatternBytes(30000);
    TempFile file(data);
    for (const qv::StreamPolicy policy : {qv::StreamPolicy::Exact, qv::StreamPolicy::Streamed}) {
        SCOPED_TRACE(policy == qv::StreamPolicy::Exact ? "exact" : "streamed");
        // A new module for each policy, so the captured data, pin history and reset count belong
        // to one run.
        qv::sim::ModuleConfig config = SizedModule(data.size());
        config.board = b;
        Install(config);
        board = b;
        const qv::RunResult r = Program(file.path(), policy);
        EXPECT_TRUE(r.passed()) << r.text;
        EXPECT_EQ(module->fpga().captured(), data);
        // 30000 bytes are 240000 bits. The count would show extra clocked bits that the captured
        // bytes alone might not.
        EXPECT_EQ(module->fpga().bits_received(), data.size() * 8);
        EXPECT_TRUE(module->fpga().user_mode());
        // The streamed part is evaluated only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(module->errors().empty()) << module->errors().front();
        EXPECT_TRUE(ForeignPinsKept(b, module->pin_history()));
        // The run ends with the USER_RESET pulse on a board that has one.
        EXPECT_EQ(module->fpga().design_resets(), b.userReset ? 1u : 0u);
        // Counts the pulses on the pins, where the check before it asks what the FPGA made of
        // them. A stray assertion during set-up or configuration would show here even if the
        // design was not reset by it.
        EXPECT_EQ(ResetAssertions(b, module->pin_history()), b.userReset ? 1 : 0);
    }

    // The second half sends a reset by itself to a module that is already configured. A board
    // without USER_RESET must report NoResetLine, not a pass.
    qv::sim::ModuleConfig configured = SizedModule(data.size());
    configured.board = b;
    configured.configured = true;
    Install(configured);
    const qv::RunResult reset = Reset();
    EXPECT_EQ(reset.outcome, b.userReset ? qv::RunOutcome::Passed : qv::RunOutcome::NoResetLine)
        << reset.text;
    EXPECT_EQ(module->fpga().design_resets(), b.userReset ? 1u : 0u);
    EXPECT_EQ(ResetAssertions(b, module->pin_history()), b.userReset ? 1 : 0);
    // ForeignPinsKept fails when there are no pin states to look at, so it cannot be asked of a
    // board whose reset sends nothing.
    if (b.userReset) {
        EXPECT_TRUE(ForeignPinsKept(b, module->pin_history()));
    } else {
        EXPECT_TRUE(module->writes().empty());  // nothing at all was sent
    }
}

INSTANTIATE_TEST_SUITE_P(Boards, EveryBoard, ::testing::ValuesIn(qv::BuiltInBoardNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param;
                             // GoogleTest does not accept hyphens in a parameter name, so
                             // "high-status" becomes "highstatus". Two board names that differ
                             // only in hyphens would collide.
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

// Answers of two bytes (a board with its status lines on the high byte) are
// checked as a pair: bytes lost on the way or garbage in place of answers
// end the run out of step (or, where the engine is left waiting for data
// that was lost, not answering), never as a pass.
TEST_F(BoardRuns, TwoByteAnswersOutOfStepAreNeverAPass) {
    const Bytes data = PatternBytes(30000);
    TempFile file(data);
    struct Case {
        const char* name;
        qv::sim::Faults faults;
    };
    // The entries are value-initialised, so each case keeps the default for the faults it does not
    // set.
    std::vector<Case> cases(3);
    cases[0].name = "BytesLostInTheMiddle";
    cases[0].faults.lose_bytes = {1, qv::sim::Faults::Where::Middle, 1};
    cases[1].name = "BytesLostAtTheEnd";
    cases[1].faults.lose_bytes = {1, qv::sim::Faults::Where::End, 2};
    cases[2].name = "GarbageAnswers";
    cases[2].faults.garbage_replies.after = 40;
    for (const Case& c : cases) {
        for (const qv::StreamPolicy policy :
             {qv::StreamPolicy::Exact, qv::StreamPolicy::Streamed}) {
            SCOPED_TRACE(std::string(c.name) +
                         (policy == qv::StreamPolicy::Exact ? " exact" : " streamed"));
            qv::sim::ModuleConfig config = SizedModule(data.size());
            // Its status lines are on the high byte, which is what makes the answers two bytes
            // long.
            config.board = *qv::LoadBoard("high-status");
            config.faults = c.faults;
            Install(config);
            board = config.board;
            const qv::RunResult r = Program(file.path(), policy);
            EXPECT_FALSE(r.passed());
            // Not passing is not enough: the run must also name the right kind of failure. A
            // report that blamed the FPGA, say, would hide that the answers themselves were wrong.
            EXPECT_TRUE(r.outcome == qv::RunOutcome::LostStep ||
                        r.outcome == qv::RunOutcome::EngineNotAnswering)
                << r.text;
        }
    }
}

// A run whose board drives a pin the module's board has as nSTATUS: the
// simulated module refuses the commands and says so, and the run fails.
TEST_F(BoardRuns, TheModuleRefusesToDriveTheBoardsInputs) {
    const Bytes data = PatternBytes(4096);
    TempFile file(data);
    qv::sim::ModuleConfig config = SizedModule(data.size());
    // The module is wired with nSTATUS on ADBUS7, the pin on which the default board has
    // USER_RESET.
    config.board = *qv::ParsePinsText("nconfig=ADBUS2,nstatus=ADBUS7,conf_done=ADBUS4");
    Install(config);
    board = qv::DefaultBoard();  // drives ADBUS7 as USER_RESET
    EXPECT_FALSE(Program(file.path()).passed());
    // The refusal has to take effect before configuration data moves, so the FPGA must not have
    // seen a single bit.
    EXPECT_EQ(module->fpga().bits_received(), 0u);
    const std::vector<std::string> refused = module->errors();
    ASSERT_FALSE(refused.empty());
    // 0x80 sets the low byte's pins, with 0x06 as the levels and 0x87 as the directions. 0x87 has
    // bits 0, 1, 2 and 7 set, and bit 7 is ADBUS7, the pin in conflict.
    EXPECT_EQ(refused.front(),
              "0x80 0x06 0x87 would drive ADBUS7, which the board wires to the FPGA's nSTATUS "
              "output: the command was refused");
    // The refusal must also reach the simulator's summary, not just the module's own error list.
    EXPECT_NE(sim->SummaryJson().find("would drive ADBUS7"), std::string::npos);
}

}  // namespace
}  // namespace qvtest
