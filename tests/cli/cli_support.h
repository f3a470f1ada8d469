// What the cli tests share, whether they run the command line in this process
// or as a child: the benches, the files they send, and the outcome of a run
// with its texts.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../support/test_dir.h"

namespace qvtest {

// Every bench module here takes 8192 bytes (65,536 configuration bits).
constexpr std::size_t kFpgaBytes = 8192;

inline std::string Bench(const std::string& name) {
    return std::string(QV_CLI_BENCHES) + "/" + name;
}

inline std::string Simulate(const std::string& bench) {
    return "--simulate=" + Bench(bench);
}

inline int Count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// A raw bitstream's start: 32 bytes of 0xFF padding and the sync byte 0x6A.
inline std::string RawStart() {
    return std::string(32, '\xFF') + "\x6A";
}

// A synthetic bitstream at `path`: 32 bytes of 0xFF padding, the sync byte
// 0x6A, a pseudo-random body (it looks like a raw bitstream).
inline std::string WriteBitstream(const std::filesystem::path& path, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    std::uint32_t state = 0x12345678u;
    for (std::size_t i = 0; i < size; ++i) {
        std::uint8_t b = 0xFF;
        if (i == 32) {
            b = 0x6A;
        } else if (i > 32) {
            state = state * 1664525u + 1013904223u;
            b = static_cast<std::uint8_t>(state >> 24);
        }
        out.put(static_cast<char>(b));
    }
    return path.string();
}

// A bench file of the given modules (JSON objects) at `path`; the --simulate
// option that names it.
inline std::string WriteBenchFile(const std::filesystem::path& path,
                                  const std::vector<std::string>& modules,
                                  const std::string& pace = "model") {
    std::string json = "{\"pace\": \"" + pace + "\", \"modules\": [\n";
    for (std::size_t i = 0; i < modules.size(); ++i) json += (i ? ",\n" : "") + modules[i];
    json += "\n]}\n";
    std::ofstream(path) << json;
    return "--simulate=" + path.string();
}

struct Outcome {
    int exitCode = -1;
    std::string out;  // with the time and rate of a passed run left out (see SetStdout)
    std::string err;
    std::string rawOut;  // as printed
};

// A passed run's last line names its time and rate ("Programmed OK in 0.51 s,
// 0.72 MB/s"), which differ from run to run, or over the simulated module
// its DCLK time ("Programmed OK (simulated module: 0.011 s of DCLK at 6
// MHz)"); the tests that compare whole outputs see "Programmed OK".
inline void SetStdout(Outcome& o, std::string text) {
    static const std::regex passedLine(
        R"(Programmed OK (in [0-9]+\.[0-9]{2} s, [0-9]+\.[0-9]{2} MB/s|\(simulated module[^)\n]*\)))");
    o.rawOut = std::move(text);
    o.out = std::regex_replace(o.rawOut, passedLine, "Programmed OK");
}

// The output of a run of several modules with each module's lines (those
// that start with "LABEL: ") together, the modules in the order of their
// labels, and the other lines (the closing count) after them: each module's
// lines come as it ends, so the modules' order varies from run to run.
inline std::string ByModule(const std::string& out) {
    std::vector<std::pair<std::string, std::string>> lines;  // label, line
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const std::size_t colon = line.find(": ");
        lines.emplace_back(colon == std::string::npos ? "\x7F" : line.substr(0, colon), line);
    }
    std::stable_sort(lines.begin(), lines.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string sorted;
    for (const auto& l : lines) sorted += l.second + "\n";
    return sorted;
}

inline std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "exit " << o.exitCode << "\n--- stdout ---\n"
              << o.out << "--- stderr ---\n"
              << o.err;
}

}  // namespace qvtest
