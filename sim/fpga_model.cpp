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
                if (v & (1u << i)) r |= 0x80u >> i;
            t[v] = static_cast<std::uint8_t>(r);
        }
        return t;
    }();
    return table;
}

}  // namespace

FpgaModel::FpgaModel(std::uint64_t config_bits, Stuck conf_done_stuck,
                     std::int64_t nstatus_falls_after_byte, bool configured)
    : config_bits_(config_bits),
      stuck_(conf_done_stuck),
      nstatus_falls_after_byte_(nstatus_falls_after_byte) {
    if (configured) {
        // Already in user mode: the whole configuration counts as received, but
        // its bytes are not known. No nSTATUS fault check: the fault belongs
        // to a configuration the host sends.
        configured_ = true;
        bits_ = config_bits_;
        return;
    }
    // Powered up unconfigured and waiting for data: nSTATUS high, CONF_DONE low.
    check_nstatus_fault();
}

void FpgaModel::set_nconfig(bool level) {
    if (!level) {
        // nCONFIG low clears the device and holds it in reset.
        in_reset_ = true;
        error_ = false;
        configured_ = false;
        bits_ = 0;
        init_clocks_ = 0;
        captured_.clear();
    } else if (in_reset_) {
        in_reset_ = false;  // releases nSTATUS; the device waits for data
        check_nstatus_fault();
    }
}

void FpgaModel::set_user_reset(bool level) {
    if (level && !user_reset_ && configured_ && !in_reset_) ++design_resets_;
    user_reset_ = level;
}

void FpgaModel::clock_rising(bool data) {
    if (in_reset_ || error_) return;
    if (configured_) {
        ++init_clocks_;  // initialisation clocks; no data is taken
        return;
    }
    const unsigned bit_in_byte = static_cast<unsigned>(bits_ % 8);
    if (bit_in_byte == 0) captured_.push_back(0);
    if (data) captured_.back() = static_cast<std::uint8_t>(captured_.back() | (1u << bit_in_byte));
    ++bits_;
    check_nstatus_fault();
    if (!error_ && bits_ == config_bits_) configured_ = true;
}

std::uint64_t FpgaModel::whole_bytes_ahead() const {
    if (bits_ % 8 != 0) return 0;
    std::uint64_t bytes = (config_bits_ - bits_) / 8;
    if (nstatus_falls_after_byte_ >= 0) {
        const std::uint64_t fault_bits = static_cast<std::uint64_t>(nstatus_falls_after_byte_) * 8;
        bytes = fault_bits > bits_ ? std::min(bytes, (fault_bits - bits_) / 8) : 0;
    }
    return bytes;
}

void FpgaModel::clock_bytes(const std::uint8_t* data, std::size_t n, bool lsb_first) {
    const auto& reversed = Reversed();
    std::size_t i = 0;
    while (i < n) {
        if (in_reset_ || error_) return;  // every edge is ignored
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
                captured_.insert(captured_.end(), data + i, data + i + take);
            } else {
                for (std::size_t k = 0; k < take; ++k) captured_.push_back(reversed[data[i + k]]);
            }
            bits_ += 8u * take;
            i += take;
            check_nstatus_fault();
            if (!error_ && bits_ == config_bits_) configured_ = true;
            continue;
        }
        // A byte across a boundary: bit by bit.
        for (int b = 0; b < 8; ++b)
            clock_rising((data[i] >> (lsb_first ? b : 7 - b)) & 1u);
        ++i;
    }
}

void FpgaModel::clock_constant(bool data, std::uint64_t cycles) {
    std::array<std::uint8_t, 256> chunk;
    chunk.fill(data ? 0xFF : 0x00);
    while (cycles > 0 && bits_ % 8 != 0 && !in_reset_ && !error_ && !configured_) {
        clock_rising(data);
        --cycles;
    }
    while (cycles >= 8) {
        if (in_reset_ || error_) return;
        if (configured_) break;
        const std::uint64_t bytes = std::min<std::uint64_t>(cycles / 8, chunk.size());
        clock_bytes(chunk.data(), static_cast<std::size_t>(bytes), true);
        cycles -= bytes * 8;
    }
    if (in_reset_ || error_) return;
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
        case Stuck::Low: return false;
        case Stuck::High: return true;
        case Stuck::None: break;
    }
    return configured_ && !in_reset_;
}

bool FpgaModel::nstatus() const { return !in_reset_ && !error_; }

}  // namespace qv::sim::detail
