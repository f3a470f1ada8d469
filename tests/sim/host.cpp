/*
 * Sends raw command bytes to a driver and collects the replies, with gtest checks along the way. A
 * session opens a handle, enters MPSSE mode, then writes; the pin, clocking and pulse helpers all
 * go through write(). Replies are fetched by polling the queue, and the handle is shared by every
 * call.
 */
#include "host.h"

#include <cstdio>

namespace qv::sim::test {

std::string HexBytes(const Bytes& bytes, std::size_t max) {
    std::string s;
    char buf[4];
    for (std::size_t i = 0; i < bytes.size() && i < max; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
        if (!s.empty())
            s += ' ';
        s += buf;
    }
    if (bytes.size() > max)
        s += " ... (" + std::to_string(bytes.size()) + " bytes)";
    return s;
}

Host::~Host() {
    if (open_)
        d_.Close(handle_);
}

DriverStatus Host::open(const std::string& description) {
    const DriverStatus s =
        d_.OpenEx(const_cast<char*>(description.c_str()), kOpenByDescription, &handle_);
    open_ = s == kStatusOk;
    return s;
}

DriverStatus Host::close() {
    // Cleared whatever Close returns, so the destructor does not close the handle a second time.
    open_ = false;
    return d_.Close(handle_);
}

DriverStatus Host::write(const Bytes& bytes) {
    DriverDword written = 0;
    const DriverStatus s = d_.Write(handle_, const_cast<std::uint8_t*>(bytes.data()),
                                    static_cast<DriverDword>(bytes.size()), &written);
    if (s == kStatusOk) {
        EXPECT_EQ(written, bytes.size());
    }
    return s;
}

Bytes Host::await(std::size_t n, std::size_t max_polls) {
    DriverDword queued = 0;
    for (std::size_t i = 0; i < max_polls; ++i) {
        if (d_.GetQueueStatus(handle_, &queued) != kStatusOk)
            return {};
        // If the polls run out, whatever the last one reported is still read, so the result can be
        // shorter than n.
        if (queued >= n)
            break;
    }
    Bytes out(queued);
    DriverDword got = 0;
    if (queued > 0)
        d_.Read(handle_, out.data(), queued, &got);
    out.resize(got);
    return out;
}

unsigned Host::read_pins() {
    EXPECT_EQ(write({0x81, 0x87}), kStatusOk);
    const Bytes r = await(1);
    // 0x100 lies outside a byte's range, so it cannot pass for a pin value.
    return r.empty() ? 0x100u : r[0];
}

void Host::clock_out(const Bytes& data, std::uint8_t opcode, std::size_t block) {
    for (std::size_t at = 0; at < data.size(); at += block) {
        const std::size_t n = std::min(block, data.size() - at);
        // The length field is n - 1, low byte first: 512 bytes give FF 01, and 65536, the largest
        // block that fits, gives FF FF.
        Bytes cmd{opcode, static_cast<std::uint8_t>((n - 1) & 0xFF),
                  static_cast<std::uint8_t>((n - 1) >> 8)};
        cmd.insert(cmd.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                   data.begin() + static_cast<std::ptrdiff_t>(at + n));
        ASSERT_EQ(write(cmd), kStatusOk);
    }
}

void Host::pulse_nconfig() {
    // Held low while 32 bytes are clocked: 43 us at 6 MHz, longer than any
    // family's tCFG at any rate above 128 kHz.
    Bytes pulse{0x80, kIdle, kDirections, 0x80, kData0, kDirections, 0x19, 31, 0x00};
    pulse.insert(pulse.end(), 32, 0xFF);
    pulse.insert(pulse.end(), {0x80, kIdle, kDirections});
    ASSERT_EQ(write(pulse), kStatusOk);
}

}  // namespace qv::sim::test
