// The argument vectors fuzz_options feeds to the command line's parsing: the
// input split on NUL or newline, each piece one argument after the program's
// name (an empty piece is an empty argument).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qv::fuzz {

// At most this many arguments are taken from one input; the rest is left.
constexpr std::size_t kMaxFuzzArguments = 64;

inline std::vector<std::string> OptionArguments(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args{"quorvane-cli"};
    std::string piece;
    for (std::size_t i = 0; i < size && args.size() <= kMaxFuzzArguments; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\0' || c == '\n') {
            args.push_back(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (!piece.empty() && args.size() <= kMaxFuzzArguments)
        args.push_back(piece);
    return args;
}

// argv for them (pointing into `args`), with its final null.
inline std::vector<char*> ArgumentPointers(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

}  // namespace qv::fuzz
