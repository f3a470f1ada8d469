// The FPGA catalogue, synthetic bitstreams and the clocking-time formula.
#include <algorithm>
#include <array>
#include <cctype>
#include <random>

#include "sim.h"

namespace qv::sim {
namespace {

struct CatalogueEntry {
    const char* name;
    std::uint64_t bytes;  // uncompressed raw-binary size
};

constexpr std::array<CatalogueEntry, 9> kCatalogue{{
    {"EP4CE6", 368011},
    {"EP4CE10", 368011},
    {"EP4CE15", 510856},
    {"EP4CE22", 718569},
    {"EP4CE30", 1191788},
    {"EP4CE40", 1191788},
    {"EP4CE55", 1861195},
    {"EP4CE75", 2495719},
    {"EP4CE115", 3571462},
}};

bool SameName(const std::string& a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    }
    return i == a.size() && b[i] == '\0';
}

}  // namespace

std::uint64_t CatalogueBytes(const std::string& fpga) {
    for (const auto& e : kCatalogue)
        if (SameName(fpga, e.name)) return e.bytes;
    return 0;
}

std::vector<std::string> CatalogueNames() {
    std::vector<std::string> names;
    for (const auto& e : kCatalogue) names.emplace_back(e.name);
    return names;
}

std::vector<std::uint8_t> SyntheticBitstream(std::uint64_t bytes, std::uint32_t seed) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(bytes), 0xFF);
    const std::size_t n = out.size();
    if (n <= kBitstreamPaddingBytes) return out;
    out[kBitstreamPaddingBytes] = kBitstreamSyncByte;
    const std::size_t body_begin = kBitstreamPaddingBytes + 1;
    const std::size_t body_end = n > body_begin + kBitstreamTrailerBytes
                                     ? n - kBitstreamTrailerBytes
                                     : body_begin;
    // mt19937 is fully specified by the standard, so a seed means the same
    // bytes everywhere (unlike the distributions, which are not used here).
    std::mt19937 gen(seed);
    for (std::size_t i = body_begin; i < body_end; ++i)
        out[i] = static_cast<std::uint8_t>(gen() >> 24);
    return out;
}

std::int64_t ClockingTimeNs(std::uint64_t bits, std::uint32_t clock_hz) {
    if (clock_hz == 0) return 0;
    constexpr std::uint64_t kNsPerSecond = 1000000000ull;
    return static_cast<std::int64_t>((bits * kNsPerSecond + clock_hz / 2) / clock_hz);
}

}  // namespace qv::sim
