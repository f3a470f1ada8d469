// The receive side of one open channel: the bytes the chip has sent and the
// program has not read yet.
//
// The transport's event thread keeps IN transfers going all the time and
// hands each completed one to OnTransfer, which drops the status bytes and
// appends the data here, so the chip's output never stalls waiting for the
// program. FT_GetQueueStatus is the size of this queue and FT_Read takes from
// it. The queue is bounded: data beyond kReceiveCapacity is dropped and the
// next read reports an I/O error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "driver_api.h"
#include "transport.h"

namespace qv::usb {

constexpr std::size_t kReceiveCapacity = 1 << 20;  // 1 MiB
// After this many IN transfers in a row have failed, the receive side gives
// up: every later read fails until the channel is closed and opened again.
constexpr int kMaxConsecutiveInFailures = 8;

class ReceiveQueue {
  public:
    explicit ReceiveQueue(std::size_t packet_size, std::size_t capacity = kReceiveCapacity);

    // The event thread: one completed IN transfer. Returns whether to submit
    // the transfer again.
    bool OnTransfer(UsbResult result, const std::uint8_t* data, std::size_t size);

    // FT_GetQueueStatus: the bytes waiting. Status 4 once the device is gone
    // or the receive side has given up, and once after a failed transfer
    // (data may have been lost).
    DriverStatus Size(DriverDword* bytes);
    // FT_Read: waits at most `timeout` until `want` bytes are there, then
    // takes up to `want` of them (fewer when the time ran out). Status 4 as
    // for Size, and once after the queue overflowed; status 1 once closed.
    DriverStatus Take(std::uint8_t* out, std::size_t want, std::chrono::milliseconds timeout,
                      std::size_t* got);

    // Whether bytes are waiting, or a call would fail: something for the
    // program to look at (changes nothing).
    bool Ready() const;

    void Clear();     // drops what is queued (a reset of the chip)
    void MarkGone();  // the device has gone: every later call fails
    void Close();     // the handle is being closed: wakes and fails any reader
    bool gone() const;

  private:
    std::size_t queued_locked() const { return data_.size() - head_; }
    // Status 4 (and clears a one-off failure) when the queue cannot be used.
    DriverStatus failure_locked(bool for_read);

    const std::size_t packet_size_;
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::uint8_t> data_;  // [head_, size()) is queued
    std::size_t head_ = 0;
    std::vector<std::uint8_t> scratch_;  // one transfer's data, status bytes dropped
    bool gone_ = false;                  // the device is gone
    bool broken_ = false;                // too many IN transfers failed in a row
    bool lost_ = false;                  // a transfer failed since the last Size/Take
    bool overflowed_ = false;            // data was dropped since the last Take
    bool closed_ = false;
    int consecutive_failures_ = 0;
};

}  // namespace qv::usb
