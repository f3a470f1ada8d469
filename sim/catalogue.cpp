// The FPGA catalogue (kept by the bitstream library), synthetic bitstreams and
// the clocking-time formula.
#include <random>

#include "bitstream.h"
#include "sim.h"

namespace qv::sim {

// The frame of a synthetic bitstream is the one the recognition expects.
static_assert(kBitstreamPaddingBytes >= bitstream::kMinPaddingBytes);
static_assert(kBitstreamSyncByte == bitstream::kSyncByte);

std::uint64_t CatalogueBytes(const std::string& fpga) { return bitstream::PartBytes(fpga); }

std::vector<std::string> CatalogueNames() { return bitstream::PartNames(); }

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
