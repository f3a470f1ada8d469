// The manual's tables against the code: the wiring tables of
// boards-and-wiring.md and README.md against the pins of the default board,
// the table of built-in boards against the boards the programs know
// (engine/board.h), and the exit codes of command-line.md against the
// command line's one list of them (cli/options.h).
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "board.h"
#include "options.h"

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot read " << path;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string ReadPage(const std::string& name) {
    return ReadFile(std::string(QV_MANUAL_DIR) + "/" + name);
}

std::string Trim(const std::string& s) {
    const auto first = s.find_first_not_of(" `");
    const auto last = s.find_last_not_of(" `");
    return first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
}

// The rows of the first Markdown table whose header row starts with
// `header` (its cells, trimmed of blanks and backquotes), without the header
// and the rule below it.
std::vector<std::vector<std::string>> TableAfter(const std::string& page,
                                                 const std::string& header) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(page);
    std::string line;
    bool inside = false;
    while (std::getline(lines, line)) {
        if (!inside) {
            inside = line.rfind(header, 0) == 0;
            if (inside)
                std::getline(lines, line);  // the rule
            continue;
        }
        if (line.empty() || line[0] != '|')
            break;
        std::vector<std::string> cells;
        std::istringstream row(line.substr(1));
        std::string cell;
        while (std::getline(row, cell, '|')) cells.push_back(Trim(cell));
        rows.push_back(cells);
    }
    return rows;
}

// The signals of the wiring table, on the pins of the default board (the
// documented wiring, which the engine drives without --board or --pins).
struct Signal {
    const char* name;
    qv::BoardPin pin;
};
std::vector<Signal> Signals() {
    const qv::Board board = qv::DefaultBoard();
    return {{"DCLK", qv::kDclkPin},        {"DATA0", qv::kData0Pin},
            {"nCONFIG", board.nConfig},    {"nSTATUS", board.nStatus},
            {"CONF_DONE", board.confDone}, {"USER_RESET", *board.userReset}};
}

// "ADBUS3", "ACBUS0": the pin's name on channel A.
std::string PinOnChannelA(const qv::BoardPin& pin) {
    return (pin.high ? "ACBUS" : "ADBUS") + std::to_string(pin.bit);
}

// | Signal | Direction | Pin | Bit | Idle level |: each signal on the pin
// of the bit the engine uses, in the direction it sets, at its idle level.
TEST(Manual, WiringTableHasTheEnginesPins) {
    const auto rows = TableAfter(ReadPage("boards-and-wiring.md"), "| Signal | Direction |");
    const std::vector<Signal> signals = Signals();
    ASSERT_EQ(rows.size(), signals.size()) << "the wiring table has other rows than the pins";
    std::map<std::string, std::vector<std::string>> byName;
    for (const auto& row : rows) {
        ASSERT_GE(row.size(), 5u);
        byName[row[0]] = row;
    }
    const qv::Board board = qv::DefaultBoard();
    const qv::PinBytes directions = qv::BoardDirections(board);
    const qv::PinBytes idle = qv::BoardIdle(board);
    for (const Signal& s : signals) {
        SCOPED_TRACE(s.name);
        ASSERT_EQ(byName.count(s.name), 1u) << "no row for the signal";
        const std::vector<std::string>& row = byName[s.name];
        const bool output = directions.Bit(s.pin);
        EXPECT_EQ(row[1], output ? "out" : "in");
        EXPECT_EQ(row[2], PinOnChannelA(s.pin));
        EXPECT_EQ(row[3], std::to_string(s.pin.bit));
        if (output)
            EXPECT_EQ(row[4], idle.Bit(s.pin) ? "high" : "low");
    }
}

// The README's short wiring table, | Signal | Module pin (channel A) |
// Direction |, says the same.
TEST(Manual, ReadmesWiringTableHasTheEnginesPins) {
    const auto rows = TableAfter(ReadFile(QV_README), "| Signal | Module pin (channel A) |");
    const std::vector<Signal> signals = Signals();
    ASSERT_EQ(rows.size(), signals.size()) << "the README's wiring table has other rows";
    const qv::PinBytes directions = qv::BoardDirections(qv::DefaultBoard());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Signal& s = signals[i];
        SCOPED_TRACE(s.name);
        ASSERT_GE(rows[i].size(), 3u);
        EXPECT_EQ(rows[i][0], s.name);
        EXPECT_EQ(rows[i][1], PinOnChannelA(s.pin));
        EXPECT_EQ(rows[i][2], directions.Bit(s.pin) ? "out" : "in");
    }
}

// | Built-in board | Wiring |: every board --board NAME takes, in the order
// the programs know them, with its wiring as -v says it.
TEST(Manual, BuiltInBoardsTableHasEveryBoardsWiring) {
    const auto rows = TableAfter(ReadPage("boards-and-wiring.md"), "| Built-in board | Wiring |");
    const std::vector<qv::Board> boards = qv::BuiltInBoards();
    ASSERT_EQ(rows.size(), boards.size()) << "the table's boards are other than the built-in ones";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_GE(rows[i].size(), 2u);
        EXPECT_EQ(rows[i][0], boards[i].name) << "row " << i;
        EXPECT_EQ(rows[i][1], qv::DescribeWiring(boards[i])) << "row " << i;
    }
}

// | Exit code | Meaning |: the codes of each row, in the order of the list
// --help prints.
TEST(Manual, ExitCodeTableHasTheCommandLinesCodes) {
    const auto rows = TableAfter(ReadPage("command-line.md"), "| Exit code | Meaning |");
    const std::vector<qv::cli::ExitCodeRow>& table = qv::cli::ExitCodeTable();
    ASSERT_EQ(rows.size(), table.size()) << "the manual's exit codes are other than the code's";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::string codes;
        for (const int code : table[i].codes)
            codes += (codes.empty() ? "" : ", ") + std::to_string(code);
        EXPECT_EQ(rows[i][0], codes) << "row " << i;
        EXPECT_FALSE(rows[i][1].empty()) << "row " << i;
    }
}

}  // namespace
