// The manual's tables against the code: the wiring tables of
// boards-and-wiring.md and README.md against the pins the engine drives and
// reads (engine/mpsse.h), and the exit codes of command-line.md against the
// command line's one list of them (cli/options.h).
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mpsse.h"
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

// The signals of the wiring table, as the engine knows them. The board the
// engine drives is this one set of pins.
struct Signal {
    const char* name;
    std::uint8_t mask;
};
const Signal kSignals[] = {
    {"DCLK", qv::pins::kDclk},          {"DATA0", qv::pins::kData0},
    {"nCONFIG", qv::pins::kNConfig},    {"nSTATUS", qv::pins::kNStatus},
    {"CONF_DONE", qv::pins::kConfDone}, {"USER_RESET", qv::pins::kUserReset},
};

// | Signal | Direction | Pin | Bit | Idle level |: each signal on the pin
// of the bit the engine uses, in the direction it sets, at its idle level.
TEST(Manual, WiringTableHasTheEnginesPins) {
    const auto rows = TableAfter(ReadPage("boards-and-wiring.md"), "| Signal | Direction |");
    ASSERT_EQ(rows.size(), std::size(kSignals)) << "the wiring table has other rows than the pins";
    std::map<std::string, std::vector<std::string>> byName;
    for (const auto& row : rows) {
        ASSERT_GE(row.size(), 5u);
        byName[row[0]] = row;
    }
    for (const Signal& s : kSignals) {
        SCOPED_TRACE(s.name);
        ASSERT_EQ(byName.count(s.name), 1u) << "no row for the signal";
        const std::vector<std::string>& row = byName[s.name];
        int bit = 0;
        while ((1u << bit) != s.mask) ++bit;
        const bool output = (qv::pins::kDirections & s.mask) != 0;
        EXPECT_EQ(row[1], output ? "out" : "in");
        EXPECT_EQ(row[2], "ADBUS" + std::to_string(bit));
        EXPECT_EQ(row[3], std::to_string(bit));
        if (output)
            EXPECT_EQ(row[4], (qv::pins::kIdle & s.mask) ? "high" : "low");
    }
}

// The README's short wiring table, | Signal | Module pin (channel A) |
// Direction |, says the same.
TEST(Manual, ReadmesWiringTableHasTheEnginesPins) {
    const auto rows = TableAfter(ReadFile(QV_README), "| Signal | Module pin (channel A) |");
    ASSERT_EQ(rows.size(), std::size(kSignals)) << "the README's wiring table has other rows";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Signal& s = kSignals[i];
        SCOPED_TRACE(s.name);
        ASSERT_GE(rows[i].size(), 3u);
        int bit = 0;
        while ((1u << bit) != s.mask) ++bit;
        EXPECT_EQ(rows[i][0], s.name);
        EXPECT_EQ(rows[i][1], "ADBUS" + std::to_string(bit));
        EXPECT_EQ(rows[i][2], (qv::pins::kDirections & s.mask) ? "out" : "in");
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
