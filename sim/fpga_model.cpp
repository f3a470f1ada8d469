// The FPGA's passive-serial configuration side.
#include "model.h"

namespace qv::sim::detail {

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
