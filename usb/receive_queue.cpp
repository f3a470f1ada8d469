/*
 * Bytes from the USB side are held here until a reader collects them, with one mutex guarding all
 * changing state. OnTransfer appends data or sets a failure flag, then signals arrived_; Take
 * sleeps on that condition until enough bytes or a flag shows up. Size and Take both pass through
 * failure_locked, which turns the flags into a status before any bytes are counted or copied. Read
 * bytes stay in front of head_ until the storage is compacted or emptied.
 */
#include "receive_queue.h"

#include <algorithm>
#include <cstring>

#include "protocol.h"

namespace qv::usb {

ReceiveQueue::ReceiveQueue(std::size_t packet_size, std::size_t capacity)
    : packet_size_(packet_size), capacity_(capacity) {}

bool ReceiveQueue::OnTransfer(UsbResult result, const std::uint8_t* data, std::size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_)
        return false;
    switch (result) {
        case UsbResult::Ok:
        case UsbResult::Timeout: {
            // Only failures in a row count, so a transfer that merely timed out also restarts the
            // count.
            consecutive_failures_ = 0;
            scratch_.clear();
            StripStatusBytes(data, size, packet_size_, &scratch_);
            if (scratch_.empty())
                return true;
            // Keep the storage from growing: move the queued bytes to the
            // front once the consumed part is the larger one.
            if (head_ > 0 && head_ >= data_.size() / 2) {
                data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
                head_ = 0;
            }
            // The inner min keeps the unsigned subtraction from wrapping. With capacity 1000, 990
            // queued and 30 new bytes, room is 10: the first 10 are kept, 20 are dropped and
            // overflowed_ is set.
            const std::size_t room = capacity_ - std::min(capacity_, queued_locked());
            const std::size_t keep = std::min(room, scratch_.size());
            if (keep < scratch_.size())
                overflowed_ = true;
            data_.insert(data_.end(), scratch_.begin(),
                         scratch_.begin() + static_cast<std::ptrdiff_t>(keep));
            arrived_.notify_all();
            return true;
        }
        case UsbResult::NoDevice:
            gone_ = true;
            arrived_.notify_all();
            return false;
        default:
            lost_ = true;
            if (++consecutive_failures_ >= kMaxConsecutiveInFailures)
                broken_ = true;
            arrived_.notify_all();
            return !broken_;
    }
}

// Permanent states are tested first and stay set; lost_ and overflowed_ are cleared as they are
// reported. Size passes false, so an overflow waits for the next Take.
DriverStatus ReceiveQueue::failure_locked(bool for_read) {
    if (closed_)
        return kStatusInvalidHandle;
    if (gone_ || broken_)
        return kStatusIoError;
    if (lost_) {
        lost_ = false;
        return kStatusIoError;
    }
    if (for_read && overflowed_) {
        overflowed_ = false;
        return kStatusIoError;
    }
    return kStatusOk;
}

bool ReceiveQueue::Ready() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queued_locked() > 0 || gone_ || broken_ || lost_ || overflowed_ || closed_;
}

DriverStatus ReceiveQueue::Size(DriverDword* bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    *bytes = 0;
    if (const DriverStatus s = failure_locked(false))
        return s;
    *bytes = static_cast<DriverDword>(queued_locked());
    return kStatusOk;
}

DriverStatus ReceiveQueue::Take(std::uint8_t* out, std::size_t want,
                                std::chrono::milliseconds timeout, std::size_t* got) {
    std::unique_lock<std::mutex> lock(mutex_);
    *got = 0;
    // Running out of time is no error: the code below then hands over what is queued, possibly
    // nothing. A failure returns before the copy, so queued bytes remain for a later call.
    arrived_.wait_for(lock, timeout, [&] {
        return queued_locked() >= want || closed_ || gone_ || broken_ || lost_ || overflowed_;
    });
    if (const DriverStatus s = failure_locked(true))
        return s;
    const std::size_t n = std::min(want, queued_locked());
    if (n > 0)
        std::memcpy(out, data_.data() + head_, n);
    head_ += n;
    if (head_ == data_.size()) {
        data_.clear();
        head_ = 0;
    }
    *got = n;
    return kStatusOk;
}

// Forgets an overflow along with the data, but a lost transfer is still reported.
void ReceiveQueue::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    data_.clear();
    head_ = 0;
    overflowed_ = false;
}

void ReceiveQueue::MarkGone() {
    std::lock_guard<std::mutex> lock(mutex_);
    gone_ = true;
    arrived_.notify_all();
}

void ReceiveQueue::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    arrived_.notify_all();
}

bool ReceiveQueue::gone() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return gone_;
}

}  // namespace qv::usb
