// The FPGA's passive-serial configuration side.
#include <algorithm>
#include <array>

#include "model.h"

namespace qv::sim::detail {
namespace {

// Byte values with their bit order reversed.
const std::array<std::uint8_t, 256>& Reversed() {
    static const std::array<std::uint8_t, 256> table = [] {
        std::array<std::uint8_t, 256> t{};
        for (unsigned v = 0; v < 256; ++v) {
            unsigned r = 0;
            for (int i = 0; i < 8; ++i)
                if (v & (1u << i))
                    r |= 0x80u >> i;
            t[v] = static_cast<std::uint8_t>(r);
        }
        return t;
    }();
    return table;
}

const std::array<std::uint32_t, 256>& CrcTable() {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t v = 0; v < 256; ++v) {
            std::uint32_t c = v;
            for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[v] = c;
        }
        return t;
    }();
    return table;
}

}  // namespace

}  // namespace qv::sim::detail

namespace qv::sim {

std::uint32_t Crc32Update(std::uint32_t crc, const std::uint8_t* data, std::size_t n) {
    const auto& table = detail::CrcTable();
    std::uint32_t c = ~crc;
    for (std::size_t i = 0; i < n; ++i) c = table[(c ^ data[i]) & 0xFFu] ^ (c >> 8);
    return ~c;
}

}  // namespace qv::sim

namespace qv::sim::detail {

FpgaModel::FpgaModel(const Settings& settings, std::uint64_t config_bits, Stuck conf_done_stuck,
                     std::int64_t nstatus_falls_after_byte, bool configured,
                     const FpgaTiming& timing)
    : settings_(settings),
      config_bits_(config_bits),
      stuck_(conf_done_stuck),
      nstatus_falls_after_byte_(nstatus_falls_after_byte),
      timing_(timing) {
    start_capture();
    if (configured) {
        // Already in user mode: the whole configuration counts as received
        // and initialised, but its bytes are not known. No nSTATUS fault
        // check: the fault belongs to a configuration the host sends.
        configured_ = true;
        bits_ = config_bits_;
        init_clocks_ = timing_.init_clocks;
        return;
    }
    // Powered up unconfigured and waiting for data: nSTATUS high, CONF_DONE low.
    check_nstatus_fault();
}

void FpgaModel::set_nconfig(bool level, std::int64_t at_ns) {
    if (!level) {
        if (nconfig_low_)
            return;
        // nSTATUS and CONF_DONE go low at once; the device is cleared once
        // the pulse has lasted tCFG (at once when it has none).
        nconfig_low_ = true;
        low_since_ns_ = at_ns;
        releasing_ = false;  // already in reset: it stays there
        advance_to(at_ns);
        return;
    }
    if (!nconfig_low_)
        return;
    advance_to(at_ns);
    nconfig_low_ = false;
    last_pulse_ns_ = at_ns - low_since_ns_;
    if (!in_reset_) {
        // Shorter than tCFG: the device never entered reset and carries on
        // as before the pulse.
        ++pulses_ignored_;
        return;
    }
    // nSTATUS rises tCF2ST1 later; the device then waits for data.
    releasing_ = true;
    release_ns_ = at_ns + std::int64_t{timing_.nstatus_delay_us} * 1000;
    advance_to(at_ns);
}

void FpgaModel::enter_reset() {
    in_reset_ = true;
    releasing_ = false;
    error_ = false;
    configured_ = false;
    bits_ = 0;
    init_clocks_ = 0;
    bits_ignored_ = 0;
    start_capture();
}

void FpgaModel::advance_to(std::int64_t ns) {
    if (nconfig_low_ && !in_reset_ && ns - low_since_ns_ >= std::int64_t{timing_.tcfg_ns})
        enter_reset();
    if (in_reset_ && releasing_ && ns >= release_ns_)
        end_reset();
}

void FpgaModel::end_reset() {
    if (!in_reset_ || !releasing_)
        return;
    in_reset_ = false;
    releasing_ = false;
    check_nstatus_fault();
}

std::uint64_t FpgaModel::cycles_in_reset(std::int64_t start_ns, std::uint32_t hz,
                                         std::uint64_t cycles) const {
    if (nconfig_low_)
        return cycles;
    if (!in_reset_)
        return 0;
    if (!releasing_ || hz == 0)
        return cycles;
    if (start_ns >= release_ns_)
        return 0;
    // Cycle i starts i / hz after start_ns: those that start before nSTATUS
    // rises, ceil(gap * hz / 1e9) of them, in parts that do not overflow.
    constexpr std::uint64_t kNs = 1000000000ull;
    const auto gap = static_cast<std::uint64_t>(release_ns_ - start_ns);
    const std::uint64_t whole = gap / kNs * hz;
    const std::uint64_t part = ((gap % kNs) * hz + kNs - 1) / kNs;
    return std::min(cycles, whole + part);
}

void FpgaModel::ignore(std::uint64_t cycles) {
    if (nconfig_low_) {
        clocks_while_low_ += cycles;
        return;
    }
    bits_ignored_ += cycles;
    ignored_total_ += cycles;
}

void FpgaModel::set_user_reset(bool level) {
    if (level && !user_reset_ && configured_ && !deaf())
        ++design_resets_;
    user_reset_ = level;
}

void FpgaModel::clock_rising(bool data) {
    if (deaf())
        return ignore(1);
    if (error_)
        return;
    if (configured_) {
        ++init_clocks_;  // initialisation clocks; no data is taken
        return;
    }
    take_bit(data);
    check_nstatus_fault();
    if (!error_ && bits_ == config_bits_)
        configured_ = true;
}

void FpgaModel::start_capture() {
    keep_captured_ = settings_.tracing_on();
    captured_.clear();
    if (!keep_captured_)
        captured_.shrink_to_fit();
    crc_ = 0;
    partial_ = 0;
    partial_bits_ = 0;
}

void FpgaModel::take_bit(bool data) {
    if (data)
        partial_ = static_cast<std::uint8_t>(partial_ | (1u << partial_bits_));
    if (keep_captured_) {
        if (partial_bits_ == 0)
            captured_.push_back(0);
        captured_.back() = partial_;
    }
    if (++partial_bits_ == 8) {
        crc_ = Crc32Update(crc_, &partial_, 1);
        partial_ = 0;
        partial_bits_ = 0;
    }
    ++bits_;
}

void FpgaModel::take_bytes(const std::uint8_t* data, std::size_t n) {
    crc_ = Crc32Update(crc_, data, n);
    if (keep_captured_)
        captured_.insert(captured_.end(), data, data + n);
    bits_ += 8u * n;
}

std::uint32_t FpgaModel::captured_crc32() const {
    return partial_bits_ == 0 ? crc_ : Crc32Update(crc_, &partial_, 1);
}

std::uint64_t FpgaModel::whole_bytes_ahead() const {
    if (bits_ % 8 != 0 || partial_bits_ != 0)
        return 0;
    std::uint64_t bytes = (config_bits_ - bits_) / 8;
    if (nstatus_falls_after_byte_ >= 0) {
        const std::uint64_t fault_bits = static_cast<std::uint64_t>(nstatus_falls_after_byte_) * 8;
        bytes = fault_bits > bits_ ? std::min(bytes, (fault_bits - bits_) / 8) : 0;
    }
    return bytes;
}

void FpgaModel::clock_bytes(const std::uint8_t* data, std::size_t n, bool lsb_first) {
    const auto& reversed = Reversed();
    if (deaf())
        return ignore(8u * static_cast<std::uint64_t>(n));
    std::size_t i = 0;
    while (i < n) {
        if (error_)
            return;  // every edge is ignored
        if (configured_) {
            init_clocks_ += 8u * (n - i);
            return;
        }
        // Whole bytes up to the end of the configuration or the nSTATUS
        // fault's byte: both are checked once the bytes are in.
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(n - i, whole_bytes_ahead()));
        if (take > 0) {
            if (lsb_first) {
                take_bytes(data + i, take);
            } else {
                std::array<std::uint8_t, 256> turned;
                for (std::size_t k = 0; k < take; k += turned.size()) {
                    const std::size_t m = std::min(turned.size(), take - k);
                    for (std::size_t j = 0; j < m; ++j) turned[j] = reversed[data[i + k + j]];
                    take_bytes(turned.data(), m);
                }
            }
            i += take;
            check_nstatus_fault();
            if (!error_ && bits_ == config_bits_)
                configured_ = true;
            continue;
        }
        // A byte across a boundary: bit by bit.
        for (int b = 0; b < 8; ++b) clock_rising((data[i] >> (lsb_first ? b : 7 - b)) & 1u);
        ++i;
    }
}

void FpgaModel::clock_constant(bool data, std::uint64_t cycles) {
    if (deaf())
        return ignore(cycles);
    std::array<std::uint8_t, 256> chunk;
    chunk.fill(data ? 0xFF : 0x00);
    while (cycles > 0 && bits_ % 8 != 0 && !error_ && !configured_) {
        clock_rising(data);
        --cycles;
    }
    while (cycles >= 8) {
        if (error_)
            return;
        if (configured_)
            break;
        const std::uint64_t bytes = std::min<std::uint64_t>(cycles / 8, chunk.size());
        clock_bytes(chunk.data(), static_cast<std::size_t>(bytes), true);
        cycles -= bytes * 8;
    }
    if (error_)
        return;
    if (configured_) {
        init_clocks_ += cycles;
        return;
    }
    for (; cycles > 0; --cycles) clock_rising(data);
}

void FpgaModel::check_nstatus_fault() {
    if (nstatus_falls_after_byte_ >= 0 &&
        bits_ >= static_cast<std::uint64_t>(nstatus_falls_after_byte_) * 8)
        error_ = true;
}

bool FpgaModel::conf_done() const {
    switch (stuck_) {
        case Stuck::Low:
            return false;
        case Stuck::High:
            return true;
        case Stuck::None:
            break;
    }
    return configured_ && !deaf();
}

bool FpgaModel::nstatus() const {
    return !deaf() && !error_;
}

bool FpgaModel::user_mode() const {
    return configured_ && !deaf() && !error_ && init_clocks_ >= timing_.init_clocks;
}

}  // namespace qv::sim::detail
