// Small file contents for the bitstream tests.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace qv::bitstream::test {

using Bytes = std::vector<std::uint8_t>;

// `padding` bytes of 0xFF, the sync byte 0x6A, then `body` bytes that are
// neither 0xFF nor text.
inline Bytes RawStart(std::size_t padding, std::size_t body = 64) {
    Bytes b(padding, 0xFF);
    b.push_back(0x6A);
    for (std::size_t i = 0; i < body; ++i) b.push_back(static_cast<std::uint8_t>(0x80 + i % 0x70));
    return b;
}

inline Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// The letters and digits of `name`, for a test's name: "EP4CGX30 F484" gives
// "EP4CGX30F484".
inline std::string Alnum(const char* name) {
    std::string out;
    for (const char* c = name; *c; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c)))
            out += *c;
    return out;
}

inline Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace qv::bitstream::test
