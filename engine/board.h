// Where a board wires the FPGA's configuration lines to the pins of the USB
// chip's channel: nCONFIG, nSTATUS, CONF_DONE and the optional USER_RESET on
// any pin of the channel's low byte (ADBUS0..7, set with 0x80 and read with
// 0x81) or high byte (ACBUS0..7, 0x82 and 0x83), each with its polarity, and
// the idle levels of the board's other outputs (LEDs, enables, level
// shifters), which every command leaves as they are. DCLK and DATA0 are
// always the MPSSE engine's clock and data-out pins (ADBUS0 and ADBUS1).
//
// The engine drives and reads the pins as the run's board says
// (RunContext::board), and the simulated module wires its FPGA the same way
// (sim::ModuleConfig::board). With the default board the bytes on the wire
// are those of the documented wiring (pins namespace, mpsse.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "failure.h"

namespace qv {

// One pin of the channel in use. Names for the low byte: ADBUS0..7, BDBUS0..7
// (the same pins on channel B) or D0..D7; for the high byte ACBUS0..7,
// BCBUS0..7 or C0..C7, in any letter case.
struct BoardPin {
    bool high = false;     // the high byte
    std::uint8_t bit = 0;  // 0..7
    // The pin's level is the opposite of the line's: nCONFIG through an
    // inverting transistor (the pin driven high pulls nCONFIG low), an
    // active-low USER_RESET, a status line read through an inverter.
    bool inverted = false;

    std::uint8_t mask() const { return static_cast<std::uint8_t>(1u << bit); }
    // The pin's place over both bytes: bit 0..7 low, 8..15 high.
    int index() const { return (high ? 8 : 0) + bit; }
    // The pin's level that gives the line `lineHigh`.
    bool PinLevelFor(bool lineHigh) const { return lineHigh != inverted; }
    bool operator==(const BoardPin& o) const {
        return high == o.high && bit == o.bit && inverted == o.inverted;
    }
    bool operator!=(const BoardPin& o) const { return !(*this == o); }
};

// A level or direction for each pin of both bytes.
struct PinBytes {
    std::uint8_t low = 0;
    std::uint8_t high = 0;

    bool Bit(const BoardPin& pin) const { return ((pin.high ? high : low) & pin.mask()) != 0; }
    void Set(const BoardPin& pin, bool on);
    bool operator==(const PinBytes& o) const { return low == o.low && high == o.high; }
    bool operator!=(const PinBytes& o) const { return !(*this == o); }
};

struct Board {
    // How the person named it: a built-in board's name, the file it came
    // from, or "--pins".
    std::string name = "default";
    BoardPin nConfig{false, 2, false};
    BoardPin nStatus{false, 3, false};
    BoardPin confDone{false, 4, false};
    // USER_RESET, active high unless inverted; none: the board has no reset
    // line into the design, and its pin is left alone.
    std::optional<BoardPin> userReset = BoardPin{false, 7, false};
    // The board's other outputs (directions) and their levels: set with the
    // configuration pins in every command and never changed. Pins that are
    // neither these nor the configuration lines are inputs.
    PinBytes otherOutputs;
    PinBytes otherLevels;

    // The wiring alone, whatever the name.
    bool SameWiring(const Board& o) const;
};

// The DCLK and DATA0 pins: ADBUS0 and ADBUS1.
constexpr BoardPin kDclkPin{false, 0, false};
constexpr BoardPin kData0Pin{false, 1, false};

// The documented wiring: nCONFIG ADBUS2, nSTATUS ADBUS3, CONF_DONE ADBUS4,
// USER_RESET ADBUS7 active high; the high byte untouched.
Board DefaultBoard();

// ---- what the engine sends and reads for a board ----

// The pins' directions: DCLK, DATA0, nCONFIG, USER_RESET and the other
// outputs (0x87 and 0x00 for the default board).
PinBytes BoardDirections(const Board& board);
// The idle levels: DCLK low, DATA0 high, nCONFIG high, USER_RESET released,
// the other outputs at theirs (0x06 and 0x00 for the default board).
PinBytes BoardIdle(const Board& board);
// Whether any pin of the board is on the high byte: only then does the
// engine set it (0x82).
bool UsesHighByte(const Board& board);
// The idle levels with the line of `pin` at `lineHigh`.
PinBytes IdleWithLine(const Board& board, const BoardPin& pin, bool lineHigh);

// The pins of a board for a read of its status lines (nSTATUS, CONF_DONE):
// the bytes to read, in order, and what the answer means. The low byte is
// read always, since its DCLK and DATA0 show whether a byte is an answer at
// all; the high byte after it when a status line is there.
struct StatusPins {
    bool readHigh = false;
    BoardPin nStatus;
    BoardPin confDone;

    // 0x81, then 0x83 when readHigh.
    std::vector<std::uint8_t> ReadCommands() const;
    // Answer bytes one read brings: 1 or 2.
    std::size_t AnswerBytes() const { return readHigh ? 2 : 1; }
    // The pin levels from the answer bytes, in the order ReadCommands asks.
    PinBytes Levels(const std::uint8_t* answer) const;
    bool NStatusHigh(const PinBytes& levels) const;
    bool ConfDoneHigh(const PinBytes& levels) const;
};
StatusPins StatusPinsOf(const Board& board);

// The outputs a pin answer must show at their idle levels, in the bytes the
// status read brings: DCLK, DATA0 and the board's nCONFIG and USER_RESET
// (DATA0 not while data is clocked: it holds the last bit). The board's
// other outputs are not checked. The default board's are the pins
// namespace's kCheckedAtIdle and kCheckedDuringData.
PinBytes CheckedOutputs(const Board& board, bool duringData);

// ---- naming and reading boards ----

// "ADBUS3", "~ACBUS0" (inverted) or an error naming the text.
Expected<BoardPin> ParsePinName(const std::string& text);
// "ADBUS3", "ACBUS0", with "~" before an inverted pin.
std::string PinName(const BoardPin& pin);
// One line: "nCONFIG ADBUS2, nSTATUS ADBUS3, CONF_DONE ADBUS4, USER_RESET
// ADBUS7", "USER_RESET none", then other outputs ("ACBUS7 high").
std::string DescribeWiring(const Board& board);
// The board's name and its wiring: "default (nCONFIG ADBUS2, ...)".
std::string DescribeBoard(const Board& board);

// The built-in boards, "default" first.
std::vector<Board> BuiltInBoards();
std::vector<std::string> BuiltInBoardNames();
// The built-in board of that name, or none.
std::optional<Board> BuiltInBoard(const std::string& name);
// Their names as a text says them: "default, high-status, ...".
std::string BuiltInBoardList();

// The --pins text: entries separated by commas, each KEY=VALUE. Keys
// nconfig, nstatus and conf_done (all three needed) and user_reset (absent
// or "none": no USER_RESET) take a pin name, "~" before it for an inverted
// pin; dclk and data0 may be given only as ADBUS0 and ADBUS1; a pin name as
// the key makes that pin an output at the level given, "high" or "low" (or 1
// or 0). A pin used twice, DCLK or DATA0 moved, an unknown key or pin name
// are input failures with one sentence.
Expected<Board> ParsePinsText(const std::string& text);
// A board file's text: a JSON object (it starts with "{") with the keys
// "name", "nconfig", "nstatus", "conf_done", "user_reset" (a pin, "none" or
// null), "dclk", "data0" and "outputs" (an object of pin names and levels);
// else lines of KEY=VALUE as --pins takes them, with a "name" key, blank
// lines and "#" comments. `source` names it in messages.
Expected<Board> ParseBoardText(const std::string& text, const std::string& source);
// --board VALUE: a built-in board's name, else a board file's path. An
// unknown name that is no readable file says both.
Expected<Board> LoadBoard(const std::string& value);

}  // namespace qv
