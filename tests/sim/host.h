// A minimal host for the simulated module's tests: the driver calls by hand,
// through a driver (the simulated one in-process, or the library loaded),
// with no engine code.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "driver.h"

namespace qv::sim::test {

using Bytes = std::vector<std::uint8_t>;

std::string HexBytes(const Bytes& bytes, std::size_t max = 32);

// Pin bits of the module's low byte.
constexpr std::uint8_t kDclk = 0x01;
constexpr std::uint8_t kData0 = 0x02;
constexpr std::uint8_t kNConfig = 0x04;
constexpr std::uint8_t kNStatus = 0x08;
constexpr std::uint8_t kConfDone = 0x10;
constexpr std::uint8_t kUserReset = 0x80;
constexpr std::uint8_t kUnconnected = 0x60;        // bits 5 and 6: read high on pull-ups
constexpr std::uint8_t kIdle = kData0 | kNConfig;  // 0x06
constexpr std::uint8_t kDirections = 0x87;         // DCLK, DATA0, nCONFIG, USER_RESET out

class Host {
  public:
    // `driver` must outlive the host.
    explicit Host(Driver& driver) : d_(driver) {}
    ~Host();

    DriverStatus open(const std::string& description);
    DriverStatus close();
    DriverStatus enter_mpsse() { return d_.SetBitMode(handle_, 0x00, kBitModeMpsse); }
    DriverStatus write(const Bytes& bytes);
    // Polls the queue until `n` bytes are queued (or `max_polls` polls
    // passed), then reads what is queued.
    Bytes await(std::size_t n, std::size_t max_polls = 100000);
    // Writes 0x81 0x87 and returns the pin byte (0x100 when none came).
    unsigned read_pins();
    // The data as one or more 0x19 commands of at most `block` bytes.
    void clock_out(const Bytes& data, std::uint8_t opcode = 0x19, std::size_t block = 65536);
    // Idle pins, then an nCONFIG pulse long enough for every family's tCFG.
    void pulse_nconfig();

    DriverHandle handle() const { return handle_; }
    Driver& driver() const { return d_; }

  private:
    Driver& d_;
    DriverHandle handle_ = nullptr;
    bool open_ = false;
};

}  // namespace qv::sim::test
