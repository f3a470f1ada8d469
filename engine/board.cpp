/*
 * Turns a person's description of a board's pins into a checked Board, and a Board into the pin
 * bytes the engine sends and expects back. A --pins text, a board file's lines and a JSON object
 * are each cut into keys and values that TakeEntry collects in an Entries; Assemble then checks
 * them as a whole and builds the Board. LoadBoard tries the built-in names before it reads a file.
 * The functions on a finished Board keep no state: they derive directions, idle levels and status
 * reads from it, applying each pin's polarity.
 */
#include "board.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

#include "file_check.h"
#include "unicode.h"

namespace qv {
namespace {

using json = nlohmann::json;

// A board file is a few lines; anything much larger is not one.
constexpr std::uintmax_t kMaxBoardFileBytes = 64 * 1024;

// The cast matters: std::tolower is undefined for a negative char, which a byte of UTF-8 text can
// be.
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    // Cannot be npos, since a character that is no blank was found above.
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

std::string Quoted(const std::string& s) {
    return "\"" + s + "\"";
}

// The signals a board names, in the order the descriptions list them.
struct Signal {
    const char* key;   // as --pins and board files write it
    const char* name;  // as messages write it
};
constexpr Signal kSignals[] = {
    {"nconfig", "nCONFIG"},
    {"nstatus", "nSTATUS"},
    {"conf_done", "CONF_DONE"},
    {"user_reset", "USER_RESET"},
};

// What a board's entries say before they are checked as a whole.
struct Entries {
    // Empty means not given yet: TakeEntry uses that to refuse a second value, Assemble to report
    // a missing one.
    std::optional<BoardPin> nConfig, nStatus, confDone;
    // Kept apart from userReset because "none" leaves that empty; without the flag
    // "user_reset=none,user_reset=ADBUS7" would pass as given once.
    bool userResetGiven = false;
    std::optional<BoardPin> userReset;
    // Other outputs, each with its level, in the order given.
    std::vector<std::pair<BoardPin, bool>> outputs;
    std::optional<std::string> name;
};

// The value inside the result is the level, so "low" is a success that holds false; test for
// failure before reading it.
Expected<bool> ParseLevel(const std::string& text, const std::string& pin) {
    const std::string v = Lower(Trim(text));
    if (v == "high" || v == "1")
        return true;
    if (v == "low" || v == "0")
        return false;
    return Failure::Input("the output " + pin + " takes \"high\" or \"low\", not " + Quoted(text));
}

// DCLK and DATA0 may be named, but only where the MPSSE engine has them.
Expected<void> CheckFixed(const std::string& key, const std::string& value) {
    const bool dclk = key == "dclk";
    const BoardPin fixed = dclk ? kDclkPin : kData0Pin;
    const Expected<BoardPin> pin = ParsePinName(value);
    // The comparison includes polarity, so "~ADBUS0" is refused for DCLK while "D0" and "BDBUS0"
    // pass. Nothing is stored, since Assemble reserves both pins itself.
    if (pin && *pin == fixed)
        return {};
    return Failure::Input(std::string(dclk ? "DCLK" : "DATA0") + " cannot be moved to " +
                          Quoted(value) + ": it is always " + PinName(fixed) +
                          ", the MPSSE engine's " + (dclk ? "clock" : "data-out") + " pin");
}

// One KEY=VALUE entry of --pins or of a board file's lines.
Expected<void> TakeEntry(const std::string& rawKey, const std::string& rawValue, Entries& e,
                         bool nameAllowed) {
    const std::string key = Lower(Trim(rawKey));
    const std::string value = Trim(rawValue);
    // Where no name is allowed, the key falls through to the pin lookup below and ends as an
    // unknown key.
    if (key == "name" && nameAllowed) {
        e.name = value;
        return {};
    }
    if (key == "dclk" || key == "data0")
        return CheckFixed(key, value);
    // Fills one signal's slot and refuses a second value, even the same pin. Two signals on one
    // pin are left to Assemble, which sees them all.
    auto pinOf = [&](std::optional<BoardPin>& slot) -> Expected<void> {
        if (slot)
            return Failure::Input(key + " is given twice");
        Expected<BoardPin> pin = ParsePinName(value);
        if (!pin)
            return Failure::Input(key + "=" + value + ": " + pin.failure().text);
        slot = *pin;
        return {};
    };
    if (key == "nconfig")
        return pinOf(e.nConfig);
    if (key == "nstatus")
        return pinOf(e.nStatus);
    if (key == "conf_done")
        return pinOf(e.confDone);
    if (key == "user_reset") {
        if (e.userResetGiven)
            return Failure::Input("user_reset is given twice");
        e.userResetGiven = true;
        if (Lower(value) == "none")
            return {};
        return pinOf(e.userReset);
    }
    // A pin's name as the key: one of the board's other outputs.
    const Expected<BoardPin> pin = ParsePinName(key);
    // The level of an output is the pin's own, and Assemble stores it without looking at polarity,
    // so a key with "~" is refused.
    if (!pin || pin->inverted)
        return Failure::Input(
            "unknown key " + Quoted(Trim(rawKey)) +
            " (the keys are nconfig, nstatus, conf_done, user_reset, dclk, data0" +
            (nameAllowed ? ", name" : "") + ", or a pin's name for an output: ADBUS5=high)");
    const Expected<bool> level = ParseLevel(value, PinName(*pin));
    if (!level)
        return level.failure();
    // The same pin listed twice is let through here and caught in Assemble.
    e.outputs.emplace_back(*pin, *level);
    return {};
}

// The entries as a board: the three status and control lines given, no
// pin used twice, none on DCLK or DATA0.
Expected<Board> Assemble(const Entries& e, const std::string& name) {
    Board b;
    b.name = e.name ? *e.name : name;
    const std::pair<const std::optional<BoardPin>*, const char*> needed[] = {
        {&e.nConfig, "nconfig"}, {&e.nStatus, "nstatus"}, {&e.confDone, "conf_done"}};
    // Has to run before the dereferences below, which need a value in each slot.
    for (const auto& [slot, key] : needed)
        if (!*slot)
            return Failure::Input(std::string(key) +
                                  " is not given (a board names the pins of nconfig, nstatus "
                                  "and conf_done; user_reset is optional)");
    b.nConfig = *e.nConfig;
    b.nStatus = *e.nStatus;
    b.confDone = *e.confDone;
    // Copied even when empty: a fresh Board has USER_RESET on ADBUS7, and skipping the copy would
    // bring that pin back for a board without one.
    b.userReset = e.userReset;
    // Who holds each pin, to say which two share one.
    std::map<int, std::string> holders{{kDclkPin.index(), "DCLK"}, {kData0Pin.index(), "DATA0"}};
    // Claims a pin, or fails if it is taken; emplace leaves the first holder in place, so the
    // message can name it. The index ignores polarity and spelling: "nconfig=ADBUS2,nstatus=~D2"
    // gives 2 both times and is refused.
    auto hold = [&](const BoardPin& pin, const std::string& who) -> Expected<void> {
        const auto [at, fresh] = holders.emplace(pin.index(), who);
        if (!fresh) {
            BoardPin plain = pin;
            plain.inverted = false;
            return Failure::Input(PinName(plain) + " is used twice: for " + at->second +
                                  " and for " + who);
        }
        return {};
    };
    // An absent USER_RESET claims nothing, which leaves ADBUS7 free to be one of the other
    // outputs.
    for (const auto& [pin, who] :
         std::vector<std::pair<std::optional<BoardPin>, std::string>>{{b.nConfig, "nCONFIG"},
                                                                      {b.nStatus, "nSTATUS"},
                                                                      {b.confDone, "CONF_DONE"},
                                                                      {b.userReset, "USER_RESET"}})
        if (pin)
            if (const Expected<void> held = hold(*pin, who); !held)
                return held.failure();
    for (const auto& [pin, level] : e.outputs) {
        if (const Expected<void> held = hold(pin, "an output (" + PinName(pin) + ")"); !held)
            return held.failure();
        // "ACBUS7=high" sets 0x80 in the high byte of both fields, "ACBUS7=low" in otherOutputs
        // alone.
        b.otherOutputs.Set(pin, true);
        b.otherLevels.Set(pin, level);
    }
    return b;
}

Expected<Board> WithSource(Expected<Board> board, const std::string& source) {
    if (!board)
        return Failure::Input(source + ": " + board.failure().text);
    return board;
}

// Checks key spelling and value types itself, since TakeEntry sees plain text. Unlike in the line
// form, signal keys must be in lower case and outputs must sit inside "outputs".
Expected<Board> ParseJsonBoard(const json& doc, const std::string& source) {
    if (!doc.is_object())
        return Failure::Input(source + ": a board is a JSON object, not " +
                              std::string(doc.type_name()));
    Entries e;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const std::string& key = it.key();
        const json& v = *it;
        if (key == "outputs") {
            if (!v.is_object())
                return Failure::Input(source + ": \"outputs\" is an object of pins and levels");
            for (auto o = v.begin(); o != v.end(); ++o) {
                // The level becomes text for ParseLevel: true gives "high", 1 gives "1". Anything
                // else, such as 1.5 or null, keeps its JSON spelling, so ParseLevel refuses it and
                // quotes it.
                std::string level;
                if (o->is_string())
                    level = o->get<std::string>();
                else if (o->is_boolean())
                    level = o->get<bool>() ? "high" : "low";
                else if (o->is_number_integer())
                    level = std::to_string(o->get<long long>());
                else
                    level = o->dump();
                // Tested before TakeEntry, which would take a signal's key here: "nconfig" inside
                // "outputs" would otherwise be read as the nCONFIG entry.
                const Expected<BoardPin> pin = ParsePinName(o.key());
                if (!pin || pin->inverted)
                    return Failure::Input(source + ": outputs: " + Quoted(o.key()) +
                                          " is not a pin's name (ADBUS0..7, ACBUS0..7)");
                if (const Expected<void> taken = TakeEntry(o.key(), level, e, false); !taken)
                    return Failure::Input(source + ": outputs: " + taken.failure().text);
            }
            continue;
        }
        // Handled before the test for a text below, which would refuse a null.
        if (key == "user_reset" && v.is_null()) {
            if (const Expected<void> taken = TakeEntry(key, "none", e, true); !taken)
                return Failure::Input(source + ": " + taken.failure().text);
            continue;
        }
        static const char* const kKeys[] = {"name",       "nconfig", "nstatus", "conf_done",
                                            "user_reset", "dclk",    "data0"};
        if (std::find_if(std::begin(kKeys), std::end(kKeys),
                         [&](const char* k) { return key == k; }) == std::end(kKeys))
            return Failure::Input(source + ": unknown key " + Quoted(key) +
                                  " (the keys are name, nconfig, nstatus, conf_done, user_reset, "
                                  "dclk, data0 and outputs)");
        if (!v.is_string())
            return Failure::Input(source + ": \"" + key + "\" takes a text, not " +
                                  std::string(v.type_name()));
        if (const Expected<void> taken = TakeEntry(key, v.get<std::string>(), e, true); !taken)
            return Failure::Input(source + ": " + taken.failure().text);
    }
    return WithSource(Assemble(e, source), source);
}

Expected<std::string> ReadBoardFile(const std::string& path) {
    if (const Expected<void> usable = CheckRegularFile(path, "board file", true); !usable)
        return usable.failure();
    std::ifstream in(platform::PathFromUtf8(path), std::ios::binary);
    if (!in)
        return Failure::Input("Cannot read board file " + Quoted(path));
    std::string text;
    char buffer[4096];
    // The last block is mostly short: read then reports failure while gcount still tells what
    // arrived. A file of 5000 bytes comes as 4096, then 904, then 0, which ends the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        // Tested after each block, so a huge file costs at most one block beyond the limit.
        // Exactly 65536 bytes still pass.
        if (text.size() > kMaxBoardFileBytes)
            return Failure::Input("Cannot use board file " + Quoted(path) + ": it is larger than " +
                                  std::to_string(kMaxBoardFileBytes / 1024) + " KiB");
    }
    // End of file and a read error both end the loop; bad() tells the error, so a text cut short
    // is not parsed.
    if (in.bad())
        return Failure::Input("Cannot read board file " + Quoted(path));
    return text;
}

// The pins text must be one ParsePinsText accepts, as the result is used without a test. The name
// replaces the "--pins" that parsing leaves there.
Board Named(std::string name, const char* pins) {
    Expected<Board> b = ParsePinsText(pins);
    b->name = std::move(name);
    return *b;
}

}  // namespace

// Changes one pin's bit and keeps the rest. The level is the pin's, not the line's: for a line,
// convert with PinLevelFor first.
void PinBytes::Set(const BoardPin& pin, bool on) {
    std::uint8_t& byte = pin.high ? high : low;
    byte = static_cast<std::uint8_t>(on ? byte | pin.mask() : byte & ~pin.mask());
}

bool Board::SameWiring(const Board& o) const {
    return nConfig == o.nConfig && nStatus == o.nStatus && confDone == o.confDone &&
           userReset == o.userReset && otherOutputs == o.otherOutputs &&
           otherLevels == o.otherLevels;
}

Board DefaultBoard() {
    return Board();
}

// nSTATUS and CONF_DONE are not set and so stay inputs; Assemble sees to it that they are not
// among the other outputs. The default board gives 0x01 + 0x02 + 0x04 + 0x80 = 0x87.
PinBytes BoardDirections(const Board& board) {
    PinBytes d = board.otherOutputs;
    d.Set(kDclkPin, true);
    d.Set(kData0Pin, true);
    d.Set(board.nConfig, true);
    if (board.userReset)
        d.Set(*board.userReset, true);
    return d;
}

// The default board has DATA0 (0x02) and nCONFIG (0x04) high, hence 0x06. On "inverted-nconfig"
// the nCONFIG pin idles low and the USER_RESET pin high: 0x02 + 0x80 = 0x82.
PinBytes BoardIdle(const Board& board) {
    PinBytes v;
    // Masked, so a level kept for a pin that is no output does not reach the idle bytes.
    v.low = board.otherLevels.low & board.otherOutputs.low;
    v.high = board.otherLevels.high & board.otherOutputs.high;
    v.Set(kDclkPin, false);
    v.Set(kData0Pin, true);
    v.Set(board.nConfig, board.nConfig.PinLevelFor(true));
    if (board.userReset)
        v.Set(*board.userReset, board.userReset->PinLevelFor(false));
    return v;
}

// The status pins count too, though they are inputs.
bool UsesHighByte(const Board& board) {
    return board.nConfig.high || board.nStatus.high || board.confDone.high ||
           (board.userReset && board.userReset->high) || board.otherOutputs.high != 0;
}

// Starts from the idle levels, so no other line moves. nCONFIG low turns the default board's 0x06
// into 0x02; on "inverted-nconfig" the pin goes high instead, and 0x82 becomes 0x86.
PinBytes IdleWithLine(const Board& board, const BoardPin& pin, bool lineHigh) {
    PinBytes v = BoardIdle(board);
    v.Set(pin, pin.PinLevelFor(lineHigh));
    return v;
}

// Levels and AnswerBytes rely on this order and count, so the three must change together.
std::vector<std::uint8_t> StatusPins::ReadCommands() const {
    if (readHigh)
        return {0x81, 0x83};
    return {0x81};
}

// The caller must pass at least AnswerBytes() bytes; no length is checked. The high byte stays 0
// when it was not read.
PinBytes StatusPins::Levels(const std::uint8_t* answer) const {
    PinBytes levels;
    levels.low = answer[0];
    if (readHigh)
        levels.high = answer[1];
    return levels;
}

// Undoes the polarity: an inverted pin that reads 1 means the line is low.
bool StatusPins::NStatusHigh(const PinBytes& levels) const {
    return levels.Bit(nStatus) != nStatus.inverted;
}

bool StatusPins::ConfDoneHigh(const PinBytes& levels) const {
    return levels.Bit(confDone) != confDone.inverted;
}

StatusPins StatusPinsOf(const Board& board) {
    StatusPins s;
    s.readHigh = board.nStatus.high || board.confDone.high;
    s.nStatus = board.nStatus;
    s.confDone = board.confDone;
    return s;
}

// The default board gives 0x87, or 0x85 during data, when DATA0 drops out. With both status lines
// on the low byte, an nCONFIG on the high byte is not checked, because Levels reports that byte as
// 0 whatever the pin does.
PinBytes CheckedOutputs(const Board& board, bool duringData) {
    PinBytes c;
    c.Set(kDclkPin, true);
    if (!duringData)
        c.Set(kData0Pin, true);
    c.Set(board.nConfig, true);
    if (board.userReset)
        c.Set(*board.userReset, true);
    // Only the bytes a status read brings.
    if (!StatusPinsOf(board).readHigh)
        c.high = 0;
    return c;
}

// For "~c5" the "~" sets inverted, then "c5" gives bit 5 on the high byte, which PinName writes as
// "~ACBUS5".
Expected<BoardPin> ParsePinName(const std::string& text) {
    std::string t = Trim(text);
    BoardPin pin;
    if (!t.empty() && t[0] == '~') {
        pin.inverted = true;
        // One "~" is taken off: "~~D2" leaves "~D2", which fits no form below and fails.
        t = Trim(t.substr(1));
    }
    const std::string u = Lower(t);
    // Gives -1 unless the character is the text's last and is 0 to 7. The bit also starts at -1,
    // so one test below catches both a bad digit and an unknown form.
    auto digit = [](const std::string& s, std::size_t at) -> int {
        if (s.size() != at + 1 || s[at] < '0' || s[at] > '7')
            return -1;
        return s[at] - '0';
    };
    int bit = -1;
    if (u.size() == 6 && (u.rfind("adbus", 0) == 0 || u.rfind("bdbus", 0) == 0)) {
        bit = digit(u, 5);
    } else if (u.size() == 6 && (u.rfind("acbus", 0) == 0 || u.rfind("bcbus", 0) == 0)) {
        bit = digit(u, 5);
        pin.high = true;
    } else if (u.size() == 2 && (u[0] == 'd' || u[0] == 'c')) {
        bit = digit(u, 1);
        pin.high = u[0] == 'c';
    }
    if (bit < 0)
        return Failure::Input("unknown pin " + Quoted(text) +
                              " (the pins are ADBUS0..7 and ACBUS0..7, also written BDBUS and "
                              "BCBUS, or D0..D7 and C0..C7; \"~\" before one inverts it)");
    pin.bit = static_cast<std::uint8_t>(bit);
    return pin;
}

// Writes one spelling whatever was typed: "D3" and "BDBUS3" both come back as "ADBUS3".
std::string PinName(const BoardPin& pin) {
    return std::string(pin.inverted ? "~" : "") + (pin.high ? "ACBUS" : "ADBUS") +
           std::to_string(pin.bit);
}

std::string DescribeWiring(const Board& board) {
    std::string s = "nCONFIG " + PinName(board.nConfig) + ", nSTATUS " + PinName(board.nStatus) +
                    ", CONF_DONE " + PinName(board.confDone) + ", USER_RESET " +
                    (board.userReset ? PinName(*board.userReset) : std::string("none"));
    // Goes by pin index, so the outputs are listed from low to high whatever order they were given
    // in; 13 is ACBUS5.
    for (int i = 0; i < 16; ++i) {
        const BoardPin pin{i >= 8, static_cast<std::uint8_t>(i % 8), false};
        if (board.otherOutputs.Bit(pin))
            s += ", " + PinName(pin) + (board.otherLevels.Bit(pin) ? " high" : " low");
    }
    return s;
}

std::string DescribeBoard(const Board& board) {
    return board.name + " (" + DescribeWiring(board) + ")";
}

std::vector<Board> BuiltInBoards() {
    return {
        DefaultBoard(),
        // nSTATUS and CONF_DONE on the high byte; a level shifter's enable
        // on ACBUS7 held high.
        Named("high-status",
              "nconfig=ADBUS2,nstatus=ACBUS0,conf_done=ACBUS1,user_reset=ADBUS7,ACBUS7=high"),
        // nCONFIG through an inverting transistor, USER_RESET active low.
        Named("inverted-nconfig",
              "nconfig=~ADBUS2,nstatus=ADBUS3,conf_done=ADBUS4,user_reset=~ADBUS7"),
        // No reset line into the design (ADBUS7 is left alone); an LED on
        // ADBUS5 held low (lit).
        Named("no-reset", "nconfig=ADBUS2,nstatus=ADBUS3,conf_done=ADBUS4,ADBUS5=low"),
    };
}

std::vector<std::string> BuiltInBoardNames() {
    std::vector<std::string> names;
    for (const Board& b : BuiltInBoards()) names.push_back(b.name);
    return names;
}

// Letter case counts: "Default" is not found, and LoadBoard then takes it for a path.
std::optional<Board> BuiltInBoard(const std::string& name) {
    for (const Board& b : BuiltInBoards())
        if (b.name == name)
            return b;
    return std::nullopt;
}

std::string BuiltInBoardList() {
    std::string names;
    // The parentheses keep the name out of the conditional; without them the first name would be
    // lost.
    for (const std::string& n : BuiltInBoardNames()) names += (names.empty() ? "" : ", ") + n;
    return names;
}

Expected<Board> ParsePinsText(const std::string& text) {
    Entries e;
    std::size_t at = 0;
    for (;;) {
        const std::size_t comma = text.find(',', at);
        const std::string entry =
            Trim(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        // Empty entries are skipped, so a doubled or trailing comma does no harm. An empty text
        // gets as far as Assemble, which reports nconfig as missing.
        if (!entry.empty()) {
            const std::size_t eq = entry.find('=');
            if (eq == std::string::npos)
                return Failure::Input("--pins: " + Quoted(entry) +
                                      " is not KEY=VALUE (nconfig=ADBUS2, ...)");
            if (const Expected<void> taken =
                    TakeEntry(entry.substr(0, eq), entry.substr(eq + 1), e, false);
                !taken)
                return Failure::Input("--pins: " + taken.failure().text);
        }
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    return WithSource(Assemble(e, "--pins"), "--pins");
}

Expected<Board> ParseBoardText(const std::string& text, const std::string& source) {
    const std::string body = Trim(text);
    // The first character that is no blank picks the form, so a text starting with "[" goes to the
    // line reader.
    if (!body.empty() && body[0] == '{') {
        json doc;
        try {
            // The parser throws on bad syntax; caught here, it reaches the caller as a Failure
            // like other bad input.
            doc = json::parse(body);
        } catch (const json::exception& e) {
            return Failure::Input(source + ": not valid JSON: " + e.what());
        }
        return ParseJsonBoard(doc, source);
    }
    Entries e;
    // Reads the untrimmed text, so blank lines at the top still count in the line numbers of
    // messages.
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        // Cut before the split at "=", so "#" ends any value: "name=Rig #2" gives the name "Rig".
        const std::size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        line = Trim(line);
        if (line.empty())
            continue;
        const std::string where = source + ", line " + std::to_string(number) + ": ";
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos)
            return Failure::Input(where + Quoted(line) + " is not KEY=VALUE");
        if (const Expected<void> taken =
                TakeEntry(line.substr(0, eq), line.substr(eq + 1), e, true);
            !taken)
            return Failure::Input(where + taken.failure().text);
    }
    return WithSource(Assemble(e, source), source);
}

Expected<Board> LoadBoard(const std::string& value) {
    // A built-in name wins over a file of the same name; "./default" still reaches such a file.
    if (std::optional<Board> builtIn = BuiltInBoard(value))
        return *builtIn;
    const FileCheck check = CheckFileAt(value, false);
    // Other faults go on to ReadBoardFile, whose own check reports them.
    if (check.fault == FileCheck::Fault::Missing)
        return Failure::Input("--board " + Quoted(value) +
                              ": no built-in board has that name (they are " + BuiltInBoardList() +
                              "), and no board file has that path");
    Expected<std::string> text = ReadBoardFile(value);
    if (!text)
        return text.failure();
    // The source text is also the board's name when the file gives none.
    return ParseBoardText(*text, "board file " + Quoted(value));
}

}  // namespace qv
