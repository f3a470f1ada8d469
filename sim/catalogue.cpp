// The FPGA catalogue (kept by the bitstream library) with the timing it gives
// a module's FPGA, synthetic bitstreams and the clocking-time formula.
#include <random>

#include "bitstream.h"
#include "sim.h"

namespace qv::sim {

// The frame of a synthetic bitstream is the one the recognition expects.
static_assert(kBitstreamPaddingBytes >= bitstream::kMinPaddingBytes);
static_assert(kBitstreamSyncByte == bitstream::kSyncByte);

std::uint64_t CatalogueBytes(const std::string& fpga) {
    return bitstream::PartBytes(fpga);
}

std::vector<std::string> CatalogueNames() {
    return bitstream::PartNames();
}

FpgaTiming FpgaTimingOf(const ModuleConfig& module) {
    FpgaTiming t;
    const bitstream::Part* part = module.fpga.empty() ? nullptr : bitstream::FindPart(module.fpga);
    if (part) {
        const bitstream::FamilyTiming& family = bitstream::FamilyOf(bitstream::DieOf(*part));
        t.tcfg_ns = family.tCFG_ns;
        // A safe bound is what a host must be ready for, not what the part
        // does: an FPGA whose own tCF2ST1 was not read gets no made-up delay.
        if (!family.IsBound(bitstream::kBoundTcf2st1))
            t.nstatus_delay_us = family.tCF2ST1_us;
        if (module.init_clock == InitClock::Dclk)
            t.init_clocks = family.init_cycles;
    }
    if (module.faults.nstatus_delay_us)
        t.nstatus_delay_us = *module.faults.nstatus_delay_us;
    return t;
}

std::vector<std::uint8_t> SyntheticBitstream(std::uint64_t bytes, std::uint32_t seed) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(bytes), 0xFF);
    const std::size_t n = out.size();
    if (n <= kBitstreamPaddingBytes)
        return out;
    out[kBitstreamPaddingBytes] = kBitstreamSyncByte;
    const std::size_t body_begin = kBitstreamPaddingBytes + 1;
    const std::size_t body_end =
        n > body_begin + kBitstreamTrailerBytes ? n - kBitstreamTrailerBytes : body_begin;
    // mt19937 is fully specified by the standard, so a seed means the same
    // bytes everywhere (unlike the distributions, which are not used here).
    std::mt19937 gen(seed);
    for (std::size_t i = body_begin; i < body_end; ++i)
        out[i] = static_cast<std::uint8_t>(gen() >> 24);
    return out;
}

std::int64_t ClockingTimeNs(std::uint64_t bits, std::uint32_t clock_hz) {
    if (clock_hz == 0)
        return 0;
    constexpr std::uint64_t kNsPerSecond = 1000000000ull;
    return static_cast<std::int64_t>((bits * kNsPerSecond + clock_hz / 2) / clock_hz);
}

}  // namespace qv::sim
