// The USB driver's receive side (usb/receive_queue.h) driven by a script: IN
// transfers as the transport's event thread hands them over (every result,
// the bytes as they came with two status bytes at the start of each packet,
// packets of any size, short and empty ones, the device gone), interleaved
// with the reader's FT_GetQueueStatus and FT_Read (always with a zero wait, so
// nothing blocks). A model of what the queue promises runs beside it, and
// every answer is checked against it. The same code serves the fuzz target
// fuzz_usb_receive and the regression tests that replay its inputs.
//
// Header (4 bytes; missing bytes read as 0):
//   byte 0  bits 0-1: packet size: 0 64 (full-speed), 1 512 (high-speed),
//                     2 or 3 bytes 1-2 little endian, bits 0-10 (any
//                     wMaxPacketSize, even 0 to 2, which carry no data)
//           bits 2-3: capacity: 0 4096 bytes, 1 byte 3 + 1 bytes,
//                     2 (byte 3 modulo 64, + 1) KiB, 3 kReceiveCapacity
//                     (the driver's own, which the made-up bytes never
//                     fill: its overflow is that of any other capacity, at
//                     the cost of a megabyte per input)
//   byte 1-2: the packet size of choice 2 or 3
//   byte 3  the capacity of choice 1 or 3
//
// Then steps until the bytes are used up, each an operation byte (bits 0-2
// the operation, the others its option) and its arguments:
//   0  a transfer with the bytes as they came: length L (a byte), L bytes;
//      bit 3: its result is Timeout (data may come with it), else Ok
//   1  a transfer made of packets: N full packets (a byte; no more than fit
//      kTransferBytes), the short packet's length S (a byte, modulo the packet
//      size; 0: none), a status byte P (the packets' status bytes are P and
//      P ^ 0xFF); the data bytes count on from the script's last ones.
//      bit 3: Timeout, else Ok
//   2  a failed transfer: the result (a byte, modulo kFailedResults' count);
//      bit 3: it brings L bytes as operation 0 does (the queue must ignore them)
//   3  the device gone: a transfer with result NoDevice
//   4  FT_GetQueueStatus
//   5  FT_Read of W bytes (a byte: W < 0xF0 is W, else (W - 0xEF) * 4096)
//   6  bits 3-4: 0 Clear (a reset of the chip), 1 MarkGone, 2 Close, 3 gone()
//   7  a flood: K + 1 transfers (K a byte) of the largest size the driver
//      submits, every packet full
// Operations 1 and 7 make up at most kMaxMadeUpBytes per script (enough to
// fill a queue of 64 KiB past its capacity); those beyond are left out.
//
// What counts as a finding: an answer that differs from the model's (a
// status, a count, a read's bytes: any byte that is not the next data byte
// that arrived, a status byte among them, one lost or doubled), a count
// above what arrived and was not taken or above the capacity, a read that
// returns more than was asked, a transfer that is not resubmitted when it
// should be or is resubmitted after the device has gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver_api.h"
#include "receive_queue.h"
#include "transport.h"

namespace qv::fuzz {

constexpr std::size_t kReceiveHeaderBytes = 4;
// The largest transfer operation 1 makes and the size a flood's transfers
// round down to whole packets: what the driver submits.
constexpr std::size_t kTransferBytes = 4096;
constexpr std::size_t kMaxMadeUpBytes = 96 * 1024;
// The failed results operation 2 chooses from.
constexpr usb::UsbResult kFailedResults[] = {
    usb::UsbResult::Io,       usb::UsbResult::InvalidParam, usb::UsbResult::Access,
    usb::UsbResult::NotFound, usb::UsbResult::Busy,         usb::UsbResult::Overflow,
    usb::UsbResult::Pipe,     usb::UsbResult::NoMemory,     usb::UsbResult::NotSupported,
    usb::UsbResult::Other};
constexpr std::size_t kFailedResultCount = sizeof kFailedResults / sizeof kFailedResults[0];

// The receive side under test: usb::ReceiveQueue, or a stand-in in the tests
// that checks the checker. Reads never wait.
class ReceiveSide {
  public:
    virtual ~ReceiveSide() = default;
    virtual bool OnTransfer(usb::UsbResult result, const std::uint8_t* data, std::size_t size) = 0;
    virtual DriverStatus Size(DriverDword* bytes) = 0;
    virtual DriverStatus Take(std::uint8_t* out, std::size_t want, std::size_t* got) = 0;
    virtual void Clear() = 0;
    virtual void MarkGone() = 0;
    virtual void Close() = 0;
    virtual bool gone() const = 0;
};

using ReceiveSideMaker =
    std::function<std::unique_ptr<ReceiveSide>(std::size_t packet_size, std::size_t capacity)>;

// The driver's own queue.
std::unique_ptr<ReceiveSide> RealReceiveQueue(std::size_t packet_size, std::size_t capacity);

struct ReceiveOutcome {
    std::vector<std::string> findings;  // empty when nothing was wrong; the first stops the script
    std::size_t packet_size = 0;
    std::size_t capacity = 0;
    // What the script did, for seeing what a set of scripts reaches.
    std::uint64_t transfers = 0;        // with data or without
    std::uint64_t empty_transfers = 0;  // Ok or Timeout, no data bytes in them
    std::uint64_t short_packets = 0;    // packets shorter than the packet size
    std::uint64_t timeouts_with_data = 0;
    std::uint64_t failed_transfers = 0;
    std::uint64_t data_in = 0;       // data bytes that arrived (status bytes dropped)
    std::uint64_t dropped = 0;       // of them, beyond the capacity
    std::uint64_t taken = 0;         // bytes FT_Read returned
    std::uint64_t failed_reads = 0;  // FT_GetQueueStatus and FT_Read that said status 4
    bool gone = false;
    bool gave_up = false;  // too many failed transfers in a row
    bool closed = false;
};

ReceiveOutcome RunReceiveScript(const std::uint8_t* data, std::size_t size,
                                const ReceiveSideMaker& make = RealReceiveQueue);

// Writes scripts (the seeds, the tests).
class ReceiveScriptWriter {
  public:
    // Packet size 64 or 512 by their choice, any other from bytes 1-2;
    // capacity 4096, 1 to 256 bytes, a multiple of 1 KiB up to 64 KiB, or
    // kReceiveCapacity.
    explicit ReceiveScriptWriter(std::uint16_t packet_size, std::size_t capacity = 4096);
    ReceiveScriptWriter& raw(const std::vector<std::uint8_t>& transfer, bool timeout = false);
    ReceiveScriptWriter& packets(std::uint8_t full, std::uint8_t short_length,
                                 std::uint8_t status = 0x31, bool timeout = false);
    ReceiveScriptWriter& failed(std::uint8_t result_choice,
                                const std::vector<std::uint8_t>& bytes = {});
    ReceiveScriptWriter& device_gone();
    ReceiveScriptWriter& size();
    ReceiveScriptWriter& take(std::uint8_t want);
    ReceiveScriptWriter& clear();
    ReceiveScriptWriter& mark_gone();
    ReceiveScriptWriter& close();
    ReceiveScriptWriter& ask_gone();
    ReceiveScriptWriter& flood(std::uint8_t k);
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

  private:
    std::vector<std::uint8_t> bytes_;
};

// The seeds of fuzz_usb_receive, by name (fuzz/corpus/fuzz_usb_receive).
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> ReceiveSeeds();

}  // namespace qv::fuzz
