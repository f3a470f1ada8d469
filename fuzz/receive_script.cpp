/*
 * Plays a script of bytes against a receive queue and against a plain model of it, and reports the
 * first answer in which they differ. RunReceiveScript decodes a four-byte header (packet size and
 * capacity) and then one operation after another; Runner passes each to the Model and to the
 * ReceiveSide and compares status, counts and data. Play stops at the first finding, since the two
 * states no longer match after it. ReceiveScriptWriter writes the same encoding that
 * RunReceiveScript reads, so the two have to change together, and ReceiveSeeds uses it to build
 * the starting scripts.
 */
#include "receive_script.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace qv::fuzz {
namespace {

using usb::UsbResult;
using Bytes = std::vector<std::uint8_t>;

// Passes the calls straight to the driver's own queue, so that Runner can work with any
// ReceiveSide.
class RealSide final : public ReceiveSide {
  public:
    RealSide(std::size_t packet_size, std::size_t capacity) : queue_(packet_size, capacity) {}
    bool OnTransfer(UsbResult result, const std::uint8_t* data, std::size_t size) override {
        return queue_.OnTransfer(result, data, size);
    }
    DriverStatus Size(DriverDword* bytes) override { return queue_.Size(bytes); }
    DriverStatus Take(std::uint8_t* out, std::size_t want, std::size_t* got) override {
        // A wait of zero returns with what is there. Transfers and reads come in turn from one
        // loop, so nothing could arrive during a longer wait.
        return queue_.Take(out, want, std::chrono::milliseconds(0), got);
    }
    void Clear() override { queue_.Clear(); }
    void MarkGone() override { queue_.MarkGone(); }
    void Close() override { queue_.Close(); }
    bool gone() const override { return queue_.gone(); }

  private:
    usb::ReceiveQueue queue_;
};

// What the queue promises (receive_queue.h), kept as plainly as it can be
// said: the data bytes of a transfer are those past the first two of each
// packet; they are queued in order up to the capacity; a failed transfer
// makes the next FT_GetQueueStatus or FT_Read fail once, eight in a row make
// every later one fail, as does the device gone; data dropped for want of
// room makes the next FT_Read fail once; after the close everything says
// status 1.
class Model {
  public:
    Model(std::size_t packet_size, std::size_t capacity)
        : packet_size_(packet_size), capacity_(capacity) {}

    // How many data bytes a transfer of `size` bytes carries.
    std::size_t DataCount(std::size_t size) const {
        // Packets of up to two bytes hold status bytes alone. The test also keeps a packet size of
        // 0 away from the division below.
        if (packet_size_ <= 2)
            return 0;
        // The last packet may be short and still spends its first two bytes on status. With
        // 64-byte packets, 138 bytes are two whole packets and 10 bytes more: 2 * 62 + 8 = 132
        // data bytes; 130 bytes give 124.
        const std::size_t last = size % packet_size_;
        return size / packet_size_ * (packet_size_ - 2) + (last > 2 ? last - 2 : 0);
    }

    // Whether the transfer is to be submitted again; `dropped` counts what
    // did not fit.
    bool Transfer(UsbResult result, const std::uint8_t* data, std::size_t size,
                  std::uint64_t* dropped) {
        // After the close a transfer changes nothing, neither the failure count nor the flags.
        if (closed_)
            return false;
        switch (result) {
            case UsbResult::Ok:
            case UsbResult::Timeout: {
                // One good transfer starts the count again, but does not take back gave_up_ or
                // gone_.
                failures_in_a_row_ = 0;
                // Packet by packet: the bytes past the first two are data,
                // kept while there is room.
                std::size_t room = capacity_ - std::min(capacity_, queued());
                // A packet size of 0 would keep `at` from moving; sizes 1 and 2 have no data to
                // queue.
                for (std::size_t at = 0; packet_size_ > 2 && at < size; at += packet_size_) {
                    const std::size_t end = std::min(size, at + packet_size_);
                    const std::size_t n = end - at > 2 ? end - at - 2 : 0;
                    // What does not fit is cut from the end, and packets that follow in the same
                    // transfer find no room either. With a capacity of 100 and three whole 64-byte
                    // packets, 62, 38 and 0 bytes are kept and 24 + 62 = 86 are dropped.
                    const std::size_t keep = std::min(n, room);
                    queue_.insert(queue_.end(), data + at + 2, data + at + 2 + keep);
                    room -= keep;
                    if (keep < n) {
                        overflowed_ = true;
                        *dropped += n - keep;
                    }
                }
                // True even when the device is marked gone or the queue has given up; for a good
                // transfer only the close ends the submitting.
                return true;
            }
            case UsbResult::NoDevice:
                // Not counted as a failure in a row: the device being gone already makes the later
                // calls fail.
                gone_ = true;
                return false;
            default:
                // A flag and not a count, so several failed transfers before the next call cost
                // that reader a single failure. The data that came with a failed transfer is
                // ignored.
                lost_ = true;
                if (++failures_in_a_row_ >= usb::kMaxConsecutiveInFailures)
                    gave_up_ = true;
                return !gave_up_;
        }
    }
    DriverStatus Size(std::size_t* count) {
        *count = 0;
        // Passes false, so a pending overflow is left for the next read to report. A lost transfer
        // is used up here, and the read after it succeeds.
        if (const DriverStatus s = Failure(false))
            return s;
        *count = queued();
        return kStatusOk;
    }
    // Status and how many bytes a read of `want` takes (from the front).
    DriverStatus Take(std::size_t want, std::size_t* n) {
        *n = 0;
        // Tells how much a read would give but removes nothing; Runner compares the bytes at
        // front() first and then calls Consume.
        if (const DriverStatus s = Failure(true))
            return s;
        *n = std::min(want, queued());
        return kStatusOk;
    }
    // Moves head_ instead of erasing, as erasing at the front on each read would shift the rest
    // again and again. The read part goes once it is over 65536 bytes and more than half of the
    // vector: at a head_ of 70000 that happens with 100000 bytes stored, not with 200000. Pointers
    // from front() do not outlive this call.
    void Consume(std::size_t n) {
        head_ += n;
        taken_ += n;
        if (head_ > 65536 && head_ * 2 > queue_.size()) {
            queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }
    // Forgets the waiting bytes and the overflow they caused. A lost transfer, the count of
    // failures, gone_ and gave_up_ stay, and taken_ goes on counting.
    void Clear() {
        queue_.clear();
        head_ = 0;
        overflowed_ = false;
    }
    void MarkGone() { gone_ = true; }
    void Close() { closed_ = true; }

    std::size_t queued() const { return queue_.size() - head_; }
    const std::uint8_t* front() const { return queue_.data() + head_; }
    std::uint64_t taken() const { return taken_; }
    bool gone() const { return gone_; }
    bool gave_up() const { return gave_up_; }
    bool closed() const { return closed_; }

  private:
    // Clears the one-time flag it reports, so it must be called once per operation. The order
    // decides which cause wins, and a call clears one flag at most: with both lost_ and
    // overflowed_ set, two reads fail before a third one gets data.
    DriverStatus Failure(bool for_read) {
        if (closed_)
            return kStatusInvalidHandle;
        if (gone_ || gave_up_)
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

    const std::size_t packet_size_;
    const std::size_t capacity_;
    Bytes queue_;
    // Index in queue_ of the first unread byte; never beyond its size, which queued() relies on.
    std::size_t head_ = 0;
    // Bytes read since the start, used to give the position in a finding.
    std::uint64_t taken_ = 0;
    // gone_, gave_up_ and closed_ stay set for good; lost_ and overflowed_ hold until a call has
    // reported them.
    bool gone_ = false, gave_up_ = false, lost_ = false, overflowed_ = false, closed_ = false;
    int failures_in_a_row_ = 0;
};

// A cursor over the script. Reading past the end gives zeros or fewer bytes instead of failing, so
// whatever bytes come in form a playable script.
class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool more() const { return at_ < size_; }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    // Up to `n` bytes as they come.
    Bytes bytes(std::size_t n) {
        // at_ does not pass size_, so the difference cannot wrap.
        n = std::min(n, size_ - at_);
        Bytes out(data_ + at_, data_ + at_ + n);
        at_ += n;
        return out;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

std::string Hex(std::uint8_t b) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", b);
    return text;
}

// Names apart the results the model treats apart; the others share its default branch and one
// text.
const char* ResultName(UsbResult r) {
    switch (r) {
        case UsbResult::Ok:
            return "Ok";
        case UsbResult::Timeout:
            return "Timeout";
        case UsbResult::NoDevice:
            return "NoDevice";
        default:
            return "a failure";
    }
}

// Holds the model, the queue under test and the outcome. After a finding the two sides may be in
// different states, so callers look at ok() before the next operation.
class Runner {
  public:
    // Both sides get the same sizes. The queue comes from `make`, so a caller can put another one
    // in the place of the driver's.
    Runner(std::size_t packet_size, std::size_t capacity, const ReceiveSideMaker& make)
        : model_(packet_size, capacity), side_(make(packet_size, capacity)) {
        out_.packet_size = packet_size;
        out_.capacity = capacity;
    }

    bool ok() const { return out_.findings.empty(); }
    ReceiveOutcome& outcome() { return out_; }

    void Transfer(UsbResult result, const std::uint8_t* data, std::size_t size) {
        const std::uint64_t step = ++out_.transfers;
        // A timeout may bring data that had arrived before it, so it is counted and checked like a
        // good transfer.
        const bool whole = result == UsbResult::Ok || result == UsbResult::Timeout;
        if (whole) {
            const std::size_t packet = out_.packet_size;
            const std::size_t carried = model_.DataCount(size);
            if (carried == 0)
                ++out_.empty_transfers;
            if (packet > 0 && size % packet != 0)
                ++out_.short_packets;
            if (result == UsbResult::Timeout && carried > 0)
                ++out_.timeouts_with_data;
            // Bytes that come after the close are not expected back, so they do not count as
            // arrived.
            if (!model_.closed())
                out_.data_in += carried;
        } else if (result != UsbResult::NoDevice) {
            ++out_.failed_transfers;
        }
        // The model also adds to out_.dropped here; Size() relies on that figure.
        const bool expected = model_.Transfer(result, data, size, &out_.dropped);
        const bool resubmit = side_->OnTransfer(result, data, size);
        if (resubmit != expected)
            Find("transfer " + std::to_string(step) + " (" + ResultName(result) + ", " +
                 std::to_string(size) +
                 " bytes): " + (resubmit ? "submitted again" : "not submitted again") +
                 ", expected the opposite");
    }

    void Size() {
        std::size_t expected = 0;
        const DriverStatus want_status = model_.Size(&expected);
        // A value no real count would have, so a queue that returns without writing the count is
        // found out.
        DriverDword count = 0xDEADBEEFu;
        const DriverStatus status = side_->Size(&count);
        const std::string what =
            "FT_GetQueueStatus after " + std::to_string(model_.taken()) + " bytes read";
        // Counts I/O errors, from status calls as well as reads, but not the status 1 given after
        // the close.
        if (status == kStatusIoError)
            ++out_.failed_reads;
        if (status != want_status)
            return Find(what + ": status " + std::to_string(status) + ", expected " +
                        std::to_string(want_status));
        if (count > out_.capacity)
            return Find(what + ": " + std::to_string(count) +
                        " bytes queued, above the capacity of " + std::to_string(out_.capacity));
        // An upper bound, not the exact figure, since bytes thrown away by Clear() stay in
        // data_in. For 186 bytes in, 86 dropped and 20 read, at most 80 may wait. The difference
        // cannot wrap, as what was dropped or read had arrived before. The looser checks come
        // first because they tell more about what went wrong than the exact one.
        if (count > out_.data_in - out_.dropped - model_.taken())
            return Find(what + ": " + std::to_string(count) +
                        " bytes queued, more than arrived and was not read");
        // Covers failed calls too: the model expects 0 then, so the queue has to write 0 along
        // with its error status.
        if (count != expected)
            Find(what + ": " + std::to_string(count) + " bytes queued, expected " +
                 std::to_string(expected));
    }

    void Take(std::size_t want) {
        std::size_t expected = 0;
        const DriverStatus want_status = model_.Take(want, &expected);
        // Exactly `want` bytes, so a write past them is caught; not cleared,
        // which would cost more than the read.
        const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[want]);
        std::size_t got = 0xDEADBEEFu;
        const DriverStatus status = side_->Take(buffer.get(), want, &got);
        const std::string what = "FT_Read of " + std::to_string(want) + " after " +
                                 std::to_string(model_.taken()) + " bytes read";
        if (status == kStatusIoError)
            ++out_.failed_reads;
        if (status != want_status)
            return Find(what + ": status " + std::to_string(status) + ", expected " +
                        std::to_string(want_status));
        // Comes before the bytes are compared, which would otherwise run past the end of the
        // buffer.
        if (got > want)
            return Find(what + ": returned " + std::to_string(got) + " bytes, more than asked");
        // From here on `got` is also what the model holds ready, so reading that many bytes from
        // front() is within its queue.
        if (got != expected)
            return Find(what + ": returned " + std::to_string(got) + " bytes, expected " +
                        std::to_string(expected));
        const std::uint8_t* front = model_.front();
        // The index of the first byte that differs, or `got` when they agree.
        const std::size_t i = static_cast<std::size_t>(
            std::mismatch(buffer.get(), buffer.get() + got, front).first - buffer.get());
        if (i < got)
            return Find(what + ": byte " + std::to_string(i) + " is " + Hex(buffer[i]) +
                        ", expected " + Hex(front[i]) + " (data byte " +
                        std::to_string(model_.taken() + i) +
                        " of those that arrived and were kept)");
        // Comes last, because it may move the bytes that `front` points to.
        model_.Consume(got);
        out_.taken += got;
    }

    // Bytes dropped here stay in out_.data_in and are not added to out_.dropped.
    void Clear() {
        model_.Clear();
        side_->Clear();
    }
    void MarkGone() {
        model_.MarkGone();
        side_->MarkGone();
    }
    void Close() {
        model_.Close();
        side_->Close();
    }
    void AskGone() {
        // Compares with gone_ alone: a queue that gave up after failures in a row is not expected
        // to call its device gone.
        if (side_->gone() != model_.gone())
            Find(std::string("gone() says ") + (side_->gone() ? "true" : "false") +
                 ", expected the opposite");
    }

    // At the end: whatever is still queued reads back as it should.
    void Drain() {
        // Three rounds are enough for the worst start. With a lost transfer and an overflow both
        // pending, Size() fails for the first and Take() for the second; the second round reads
        // the data and the third finds the queue empty.
        for (int i = 0; i < 3 && ok(); ++i) {
            Size();
            if (ok())
                Take(model_.queued());
        }
        // Filled in here alone, so a script stopped by a finding leaves these three as they were.
        out_.gone = model_.gone();
        out_.gave_up = model_.gave_up();
        out_.closed = model_.closed();
    }

  private:
    void Find(const std::string& finding) { out_.findings.push_back(finding); }

    Model model_;
    std::unique_ptr<ReceiveSide> side_;
    ReceiveOutcome out_;
};

// The data byte number `n` of made-up packets: not periodic over a packet or
// 256 bytes, so a byte lost, doubled or out of place shows.
std::uint8_t MadeUpByte(std::uint64_t n) {
    // The added terms shift the pattern after 256 and 65536 bytes: byte 0 is 0, byte 256 is 31 and
    // byte 65536 is 7. With the low byte of `n` alone, the three would be equal.
    return static_cast<std::uint8_t>(n + (n >> 8) * 31 + (n >> 16) * 7);
}

// Appends `length` bytes of one packet: two status bytes, then data.
void AppendPacket(Bytes& transfer, std::size_t length, std::uint8_t status,
                  std::uint64_t* sequence) {
    // A length of 0 adds nothing, and 1 adds the first status byte alone. `*sequence` advances by
    // data bytes only, so 64 bytes move it by 62.
    const std::size_t start = transfer.size();
    transfer.resize(start + length);
    // Taken after the resize, which may move the buffer.
    std::uint8_t* p = transfer.data() + start;
    for (std::size_t i = 0; i < length; ++i)
        p[i] = i == 0   ? status
               : i == 1 ? static_cast<std::uint8_t>(status ^ 0xFF)
                        : MadeUpByte((*sequence)++);
}

}  // namespace

// Makes the side that wraps the driver's queue; the sizes go to it unchanged.
std::unique_ptr<ReceiveSide> RealReceiveQueue(std::size_t packet_size, std::size_t capacity) {
    return std::make_unique<RealSide>(packet_size, capacity);
}

// Plays until the script ends or a finding turns up. An empty script is valid: its header reads as
// zeros, which means 64-byte packets and a capacity of 4096.
ReceiveOutcome RunReceiveScript(const std::uint8_t* data, std::size_t size,
                                const ReceiveSideMaker& make) {
    Input in(data, size);
    // Bits 0 and 1 choose the packet size, bits 2 and 3 the capacity. The three header bytes after
    // it are read even when the choice makes them unused, so the operations start at the fifth
    // byte.
    const std::uint8_t choices = in.byte();
    // Two reads in their own statements: the operands of | may be evaluated in either order.
    const std::uint8_t packet_low = in.byte();
    const std::uint8_t packet_high = in.byte();
    // Eleven bits are kept, for sizes from 0 to 2047: the bytes 0x64 and 0x08 make 0x0864, which
    // is cut to 100.
    const std::uint16_t chosen_packet =
        static_cast<std::uint16_t>(packet_low | (packet_high << 8)) & 0x07FF;
    const std::uint8_t chosen_capacity = in.byte();
    std::size_t packet_size = chosen_packet;
    // Choices 0 and 1 replace the size from the script by a fixed one; 2 and 3 keep it.
    if ((choices & 0x03) == 0)
        packet_size = 64;
    if ((choices & 0x03) == 1)
        packet_size = 512;
    std::size_t capacity = 4096;
    switch ((choices >> 2) & 0x03) {
        case 1:
            // From 1 to 256 bytes; a byte of 99 gives a capacity of 100.
            capacity = std::size_t{chosen_capacity} + 1;
            break;
        case 2:
            // Whole KiB from 1 to 64; a byte of 63 gives 65536.
            capacity = (std::size_t{chosen_capacity} % 64 + 1) * 1024;
            break;
        case 3:
            capacity = usb::kReceiveCapacity;
            break;
        default:
            break;
    }
    // Whole packets up to kTransferBytes; one packet when it is larger.
    const std::size_t full_transfer =
        packet_size == 0 ? kTransferBytes
                         : std::max(packet_size, kTransferBytes / packet_size * packet_size);

    Runner run(packet_size, capacity, make);
    Bytes transfer;
    // Runs on through the whole script, also over bytes that are dropped, so data of one transfer
    // does not repeat at the start of the next.
    std::uint64_t sequence = 0;  // made-up data bytes so far
    std::size_t made_up = 0;     // bytes of made-up transfers so far
    // Keeps a short script from asking for endless work. A refused request spends nothing, so a
    // smaller one may still fit later. Raw transfers are not charged, since the script itself has
    // to hold their bytes.
    auto room_for = [&](std::size_t bytes) {
        if (made_up + bytes > kMaxMadeUpBytes)
            return false;
        made_up += bytes;
        return true;
    };
    while (in.more() && run.ok()) {
        const std::uint8_t op = in.byte();
        // Bits 0 to 2 choose the operation and bit 3 is its option. Operation 6 reads bits 3 and 4
        // as a choice of four, and operation 7 takes its status byte from bits 4 to 7.
        const bool option = op & 0x08;
        switch (op & 0x07) {
            case 0: {
                // A length, then that many bytes, or fewer when the script ends before.
                const Bytes raw = in.bytes(in.byte());
                run.Transfer(option ? UsbResult::Timeout : UsbResult::Ok, raw.data(), raw.size());
                break;
            }
            case 1: {
                // Read one by one in the order in which packets() writes them, and before the
                // budget is asked, so that a refused transfer still leaves the script at its next
                // operation.
                std::size_t full = in.byte();
                const std::uint8_t short_length = in.byte();
                const std::uint8_t status = in.byte();
                transfer.clear();
                if (packet_size > 0) {
                    // Holds the whole packets to one full transfer; the short packet comes on top
                    // of that.
                    full = std::min(full, full_transfer / packet_size);
                    if (!room_for(full * packet_size + short_length % packet_size))
                        break;
                    for (std::size_t i = 0; i < full; ++i)
                        AppendPacket(transfer, packet_size, status, &sequence);
                    // The remainder keeps the last packet shorter than a whole one. With 0 it adds
                    // nothing, and with 1 or 2 it brings status bytes without data.
                    AppendPacket(transfer, short_length % packet_size, status, &sequence);
                }
                run.Transfer(option ? UsbResult::Timeout : UsbResult::Ok, transfer.data(),
                             transfer.size());
                break;
            }
            case 2: {
                // The remainder makes every byte a valid choice from the table.
                const UsbResult result = kFailedResults[in.byte() % kFailedResultCount];
                // With the option, the failed transfer carries bytes, which the queue has to leave
                // out just as the model does.
                const Bytes raw = option ? in.bytes(in.byte()) : Bytes();
                run.Transfer(result, raw.empty() ? nullptr : raw.data(), raw.size());
                break;
            }
            case 3:
                run.Transfer(UsbResult::NoDevice, nullptr, 0);
                break;
            case 4:
                run.Size();
                break;
            case 5: {
                const std::uint8_t w = in.byte();
                // Small reads are given directly, up to 239 bytes. From 0xF0 on the byte counts in
                // steps of 4096: 0xF0 asks for 4096 and 0xFF for 16 * 4096 = 65536.
                run.Take(w < 0xF0 ? w : (std::size_t{w} - 0xEF) * 4096);
                break;
            }
            case 6:
                // The whole operation bytes are 0x06 for the clear, 0x0E for the device gone, 0x16
                // for the close and 0x1E for the question.
                switch ((op >> 3) & 0x03) {
                    case 0:
                        run.Clear();
                        break;
                    case 1:
                        run.MarkGone();
                        break;
                    case 2:
                        run.Close();
                        break;
                    default:
                        run.AskGone();
                        break;
                }
                break;
            default: {
                // A flood of 1 to 256 full transfers without a read between them, meant to pass
                // the capacity.
                const std::size_t count = std::size_t{in.byte()} + 1;
                const std::uint8_t status = static_cast<std::uint8_t>(0x31 + (op >> 4));
                // Lets the loop below advance for a packet size of 0; its one-byte packets then
                // consist of a status byte alone.
                const std::size_t packet = std::max<std::size_t>(packet_size, 1);
                // room_for comes last because it spends from the budget; it is asked only when a
                // transfer is really going to be made.
                for (std::size_t t = 0; t < count && run.ok() && room_for(full_transfer); ++t) {
                    transfer.clear();
                    for (std::size_t at = 0; at < full_transfer; at += packet)
                        AppendPacket(transfer, std::min(packet, full_transfer - at), status,
                                     &sequence);
                    run.Transfer(UsbResult::Ok, transfer.data(), transfer.size());
                }
                break;
            }
        }
    }
    // Left out after a finding, as the two sides may differ by then and further findings would be
    // mere consequences.
    if (run.ok())
        run.Drain();
    return std::move(run.outcome());
}

// ---- Writing scripts ---------------------------------------------------------------

ReceiveScriptWriter::ReceiveScriptWriter(std::uint16_t packet_size, std::size_t capacity) {
    // 2 means that the packet size is taken from the two bytes after this one. The reader keeps
    // eleven bits of it, so sizes have to stay below 2048.
    std::uint8_t choices = 2;
    if (packet_size == 64)
        choices = 0;
    if (packet_size == 512)
        choices = 1;
    std::uint8_t capacity_byte = 0;
    // The tests follow the reader's four ways to give a capacity. W(64, 100) takes this one and
    // writes the header 0x04, 0x40, 0x00, 0x63.
    if (capacity >= 1 && capacity <= 256) {
        choices |= 1 << 2;
        capacity_byte = static_cast<std::uint8_t>(capacity - 1);
    } else if (capacity == usb::kReceiveCapacity) {
        choices |= 3 << 2;
    } else if (capacity != 4096) {
        // Exact for whole KiB up to 65536: 8192 is written as 7 and read back as (7 + 1) * 1024. A
        // size between two KiB is rounded down.
        choices |= 2 << 2;
        capacity_byte = static_cast<std::uint8_t>(capacity / 1024 - 1);
    }
    bytes_ = {choices, static_cast<std::uint8_t>(packet_size & 0xFF),
              static_cast<std::uint8_t>(packet_size >> 8), capacity_byte};
}

// The length takes one byte, so a transfer given here has to be at most 255 bytes long.
ReceiveScriptWriter& ReceiveScriptWriter::raw(const Bytes& transfer, bool timeout) {
    bytes_.push_back(timeout ? 0x08 : 0x00);
    bytes_.push_back(static_cast<std::uint8_t>(transfer.size()));
    bytes_.insert(bytes_.end(), transfer.begin(),
                  transfer.begin() + std::min<std::size_t>(transfer.size(), 255));
    return *this;
}

// On 64-byte packets, packets(3, 10) makes three whole packets and one of 10 bytes, which carry 3
// * 62 + 8 = 194 data bytes.
ReceiveScriptWriter& ReceiveScriptWriter::packets(std::uint8_t full, std::uint8_t short_length,
                                                  std::uint8_t status, bool timeout) {
    bytes_.insert(bytes_.end(),
                  {static_cast<std::uint8_t>(timeout ? 0x09 : 0x01), full, short_length, status});
    return *this;
}

// `result_choice` is an index into the reader's table of failed results, taken modulo its length.
// Without bytes the short form 0x02 is written; 0x0A has a length and the bytes after it, at most
// 255 of them.
ReceiveScriptWriter& ReceiveScriptWriter::failed(std::uint8_t result_choice, const Bytes& bytes) {
    if (bytes.empty()) {
        bytes_.insert(bytes_.end(), {0x02, result_choice});
    } else {
        bytes_.insert(bytes_.end(), {0x0A, result_choice, static_cast<std::uint8_t>(bytes.size())});
        bytes_.insert(bytes_.end(), bytes.begin(),
                      bytes.begin() + std::min<std::size_t>(bytes.size(), 255));
    }
    return *this;
}

ReceiveScriptWriter& ReceiveScriptWriter::device_gone() {
    bytes_.push_back(0x03);
    return *this;
}
ReceiveScriptWriter& ReceiveScriptWriter::size() {
    bytes_.push_back(0x04);
    return *this;
}
// `want` is the encoded byte, not a plain count: from 0xF0 on it stands for multiples of 4096.
ReceiveScriptWriter& ReceiveScriptWriter::take(std::uint8_t want) {
    bytes_.insert(bytes_.end(), {0x05, want});
    return *this;
}
ReceiveScriptWriter& ReceiveScriptWriter::clear() {
    bytes_.push_back(0x06);
    return *this;
}
ReceiveScriptWriter& ReceiveScriptWriter::mark_gone() {
    bytes_.push_back(0x0E);
    return *this;
}
ReceiveScriptWriter& ReceiveScriptWriter::close() {
    bytes_.push_back(0x16);
    return *this;
}
ReceiveScriptWriter& ReceiveScriptWriter::ask_gone() {
    bytes_.push_back(0x1E);
    return *this;
}
// Makes k + 1 full transfers, fewer when the budget for made-up bytes runs out; flood(0) is one.
ReceiveScriptWriter& ReceiveScriptWriter::flood(std::uint8_t k) {
    bytes_.insert(bytes_.end(), {0x07, k});
    return *this;
}

// ---- The seeds ---------------------------------------------------------------------

std::vector<std::pair<std::string, Bytes>> ReceiveSeeds() {
    using W = ReceiveScriptWriter;
    // An answer of a full-speed chip as it comes: status bytes, then data.
    const Bytes answer = {0x32, 0x60, 0xFA, 0xAB, 0x00};
    // The names become file names in the seed folder, so they have to differ. "overflow-small"
    // shows how the rules meet: 186 data bytes arrive for a capacity of 100, so 86 are dropped,
    // and the status call says 100 while the read of 20 fails. The next 124 bytes find no room and
    // set the overflow again; one large read fails, the second brings the 100 bytes, and the last
    // status call says 0.
    return {
        // Full-speed: whole and short packets, transfers with only status
        // bytes and with nothing, reads of part, all and more than is there.
        {"full-speed-packets", W(64)
                                   .raw({0x32, 0x60})
                                   .raw({})
                                   .raw(answer)
                                   .size()
                                   .take(1)
                                   .size()
                                   .take(200)
                                   .packets(3, 10)
                                   .packets(0, 2)
                                   .packets(0, 1)
                                   .size()
                                   .take(0x40)
                                   .take(0x80)
                                   .take(0xF0)
                                   .packets(63, 63, 0x31, true)
                                   .size()
                                   .take(0xFF)
                                   .bytes()},
        // High-speed: 512-byte packets, eight to a transfer, read in pieces.
        {"high-speed-packets", W(512, 65536)
                                   .packets(8, 0)
                                   .packets(2, 100)
                                   .size()
                                   .take(0x10)
                                   .take(0xEF)
                                   .take(0xF1)
                                   .size()
                                   .packets(0, 3, 0x32, true)
                                   .take(0xF2)
                                   .bytes()},
        // A packet size of the device's own (100; 3; 2 and 0 carry no data).
        {"odd-packet-size",
         W(100, 65536).packets(40, 99).raw(Bytes(250, 0x5A)).size().take(0xF1).bytes()},
        {"three-byte-packets",
         W(3).packets(255, 2).raw({1, 2, 3, 4, 5, 6, 7}).size().take(0xF3).bytes()},
        {"two-byte-packets", W(2).raw({1, 2, 3, 4}).packets(10, 1).size().take(10).bytes()},
        {"no-packet-size",
         W(0).raw({1, 2, 3, 4}).packets(10, 1).size().take(10).flood(0).size().bytes()},
        // A small queue overflows: the read after it fails once, then the
        // bytes that fitted come.
        {"overflow-small", W(64, 100)
                               .packets(3, 0)
                               .size()
                               .take(20)
                               .packets(2, 0)
                               .size()
                               .take(0xF0)
                               .take(0xF0)
                               .size()
                               .bytes()},
        // A 64 KiB queue overflows under a flood the reader does not read;
        // the driver's own takes all of it.
        {"overflow-flood", W(512, 65536).flood(255).size().take(0xFF).take(0xFF).size().bytes()},
        {"driver-capacity",
         W(512, usb::kReceiveCapacity).flood(255).size().take(0xFF).take(0xFF).size().bytes()},
        // Failed transfers: each makes the next call fail once; a good one
        // between them starts the count again; eight in a row and it gives up.
        {"failures-then-giving-up", W(64)
                                        .packets(1, 5)
                                        .failed(0)
                                        .size()
                                        .size()
                                        .take(3)
                                        .failed(6, {0x32, 0x60, 1, 2})
                                        .packets(0, 4)
                                        .failed(1)
                                        .failed(2)
                                        .failed(3)
                                        .failed(4)
                                        .failed(5)
                                        .failed(6)
                                        .failed(7)
                                        .size()
                                        .packets(0, 4)
                                        .failed(8)
                                        .failed(9)
                                        .failed(0)
                                        .failed(1)
                                        .failed(2)
                                        .failed(3)
                                        .failed(4)
                                        .failed(5)
                                        .size()
                                        .take(4)
                                        .packets(0, 9)
                                        .size()
                                        .ask_gone()
                                        .bytes()},
        // The device goes while data waits, by a transfer or by the driver.
        {"device-gone", W(64).packets(2, 0).size().device_gone().size().take(4).ask_gone().bytes()},
        {"marked-gone",
         W(512).packets(1, 0).mark_gone().ask_gone().size().take(4).packets(1, 0).bytes()},
        // A reset of the chip drops what waits; closing fails every reader.
        {"clear-and-close", W(64, 8192)
                                .packets(20, 0)
                                .size()
                                .clear()
                                .size()
                                .take(5)
                                .packets(1, 33)
                                .take(0xF0)
                                .close()
                                .size()
                                .take(1)
                                .packets(1, 0)
                                .ask_gone()
                                .bytes()},
        // A timeout brings the bytes that had come.
        {"timeout-with-data",
         W(64).packets(0, 40, 0x31, true).raw(answer, true).size().take(0xF0).bytes()},
    };
}

}  // namespace qv::fuzz
