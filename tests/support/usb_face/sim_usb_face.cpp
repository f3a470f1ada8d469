#include "sim_usb_face.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace qv::usb::test {

namespace {

// One USB frame: how often the host polls an IN endpoint, as modelled time
// moved on the bench each time the face polls a module that had nothing.
constexpr std::int64_t kFullSpeedFrameNs = 1000000;
constexpr std::int64_t kHighSpeedFrameNs = 125000;
// Chips power up with a 16 ms latency timer.
constexpr std::uint16_t kPowerUpLatencyMs = 16;
// A failed IN transfer is handed back after this long, as a bus would.
constexpr auto kFailedTransferPause = std::chrono::milliseconds(1);
// PassTime waits at most this long (real time) for the receive sides to
// catch up; only a receive side that is stuck takes that long.
constexpr auto kCatchUpLimit = std::chrono::seconds(5);

struct Fault {
    int count = 0;
    UsbResult result = UsbResult::Io;
    // Takes one from the count; the result to fail with, or Ok.
    UsbResult take() {
        if (count <= 0)
            return UsbResult::Ok;
        --count;
        return result;
    }
};

struct ChannelState {
    int module = -1;
    const void* claimed_by = nullptr;  // the connection that claimed it
    DriverHandle sim = nullptr;        // the module's handle while claimed
    std::uint16_t latency_ms = kPowerUpLatencyMs;
};

struct DeviceState {
    FaceDevice layout;
    std::vector<ChannelState> channels;
    bool unplugged = false;
    Fault fail_out, fail_in, fail_control;
    bool status_only = false;
    int status_only_left = 0;  // transfers still to go without data
    std::size_t split = 0;
    UsbResult refuse_open = UsbResult::Ok;
    UsbResult refuse_claim = UsbResult::Ok;
    std::vector<ControlRequest> controls;
    std::size_t status_only_transfers = 0;
    std::size_t timed_out_transfers = 0;
    std::size_t string_reads = 0;  // opens to read the strings
    bool hold_out = false;         // OUT transfers wait (HoldOut)
    std::size_t out_waiting = 0;   // OUT transfers submitted and not begun
    std::size_t out_cancelled = 0;

    bool high_speed() const { return layout.packet_size >= kHighSpeedPacketSize; }
};

}  // namespace

struct SimUsbFace::Shared {
    mutable std::mutex mutex;
    // A fault was set, the host passed time, a receive side caught up or
    // stopped: wakes waiting IN transfers and PassTime.
    std::condition_variable changed;
    std::vector<DeviceState> devices;
    std::uint8_t bus = 1;
    std::shared_ptr<qv::sim::SimulatedDriver> sim;  // the modules behind the devices
    std::size_t connections = 0;
    std::size_t incomplete_in = 0;
    // Times the host has passed modelled time (PassTime), and per running
    // receive side (by its connection) the latest of those it has caught up
    // with: it polled its module after that time had passed and handed over
    // all the module had.
    std::uint64_t time_passed = 0;
    std::map<const void*, std::uint64_t> caught_up;
    // The host moves modelled time itself, by its polls (PollMs) and waits:
    // the receive sides no longer move it with real time.
    bool host_keeps_time = false;

    // A receive side has caught up with the host's `passed`-th wait.
    void CaughtUp(const void* side, std::uint64_t passed) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = caught_up.find(side);
            if (it == caught_up.end() || it->second >= passed)
                return;
            it->second = passed;
        }
        changed.notify_all();
    }

    // The sim call failed: NoDevice when the module has been pulled out.
    UsbResult SimFailure(std::size_t device, int interface) {
        std::lock_guard<std::mutex> lock(mutex);
        DeviceState& d = devices[device];
        const int m = d.channels[static_cast<std::size_t>(interface)].module;
        if (m >= 0 && !sim->bench().module(static_cast<std::size_t>(m)).plugged())
            d.unplugged = true;
        return d.unplugged ? UsbResult::NoDevice : UsbResult::Io;
    }
};

namespace {

using Shared = SimUsbFace::Shared;

// Whether `text` ends in " " and the channel's letter.
bool EndsWithChannel(const std::string& text, int channel) {
    return text.size() >= 3 && text[text.size() - 2] == ' ' &&
           text.back() == ChannelLetter(channel);
}

// A device of the chip's kind, with its channels empty.
FaceDevice DeviceOf(qv::sim::Chip chip) {
    FaceDevice d;
    const qv::sim::ChipFacts& facts = qv::sim::ChipFactsOf(chip);
    d.packet_size = facts.packet_bytes;
    switch (chip) {
        case qv::sim::Chip::FullSpeed:
            d.product_id = kProductTwoChannel;
            d.bcd_device = kBcdTwoChannelFullSpeed;
            break;
        case qv::sim::Chip::HighSpeed:
            d.product_id = kProductTwoChannel;
            d.bcd_device = kBcdTwoChannelHighSpeed;
            break;
        case qv::sim::Chip::FourChannel:
            d.product_id = kProductFourChannel;
            d.bcd_device = kBcdFourChannelHighSpeed;
            break;
        case qv::sim::Chip::OneChannel:
            d.product_id = kProductOneChannel;
            d.bcd_device = kBcdOneChannelHighSpeed;
            break;
    }
    d.modules.assign(static_cast<std::size_t>(facts.channels), -1);
    return d;
}

// ---- A connection ----------------------------------------------------------

class FaceConnection final : public Connection {
  public:
    FaceConnection(std::shared_ptr<Shared> shared, std::size_t device)
        : s_(std::move(shared)), device_(device) {
        std::lock_guard<std::mutex> lock(s_->mutex);
        ++s_->connections;
    }

    ~FaceConnection() override {
        StopOut();
        StopIn(5000);
        if (in_thread_.joinable())
            in_thread_.join();
        std::vector<int> claimed;
        {
            std::lock_guard<std::mutex> lock(s_->mutex);
            const auto& channels = s_->devices[device_].channels;
            for (std::size_t i = 0; i < channels.size(); ++i)
                if (channels[i].claimed_by == this)
                    claimed.push_back(static_cast<int>(i));
            --s_->connections;
        }
        for (int i : claimed) ReleaseInterface(i);
    }

    UsbResult ClaimInterface(int interface) override {
        std::string description;
        {
            std::lock_guard<std::mutex> lock(s_->mutex);
            DeviceState& d = s_->devices[device_];
            if (interface < 0 || interface >= static_cast<int>(d.channels.size()))
                return UsbResult::NotFound;
            if (d.unplugged)
                return UsbResult::NoDevice;
            if (d.refuse_claim != UsbResult::Ok)
                return d.refuse_claim;
            ChannelState& c = d.channels[static_cast<std::size_t>(interface)];
            if (c.claimed_by)
                return UsbResult::Busy;
            c.claimed_by = this;
            if (c.module < 0)
                return UsbResult::Ok;
            description =
                s_->sim->bench().module(static_cast<std::size_t>(c.module)).config().description;
        }
        DriverHandle h = nullptr;
        const DriverStatus st =
            s_->sim->OpenEx(const_cast<char*>(description.c_str()), kOpenByDescription, &h);
        UsbResult r = UsbResult::Ok;
        if (st != kStatusOk)
            r = st == kStatusIoError ? s_->SimFailure(device_, interface) : UsbResult::Busy;
        std::lock_guard<std::mutex> lock(s_->mutex);
        ChannelState& c = s_->devices[device_].channels[static_cast<std::size_t>(interface)];
        if (r == UsbResult::Ok)
            c.sim = h;
        else
            c.claimed_by = nullptr;
        return r;
    }

    UsbResult ReleaseInterface(int interface) override {
        DriverHandle h = nullptr;
        bool unplugged;
        {
            std::lock_guard<std::mutex> lock(s_->mutex);
            DeviceState& d = s_->devices[device_];
            if (interface < 0 || interface >= static_cast<int>(d.channels.size()))
                return UsbResult::NotFound;
            ChannelState& c = d.channels[static_cast<std::size_t>(interface)];
            if (c.claimed_by != this)
                return UsbResult::NotFound;
            c.claimed_by = nullptr;
            h = c.sim;
            c.sim = nullptr;
            unplugged = d.unplugged;
        }
        if (h)
            s_->sim->Close(h);
        return unplugged ? UsbResult::NoDevice : UsbResult::Ok;
    }

    UsbResult ControlOut(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                         std::uint16_t index, unsigned /*timeout_ms*/) override {
        const int interface = (index & 0xFF) - 1;  // the low byte names the channel, A = 1
        DriverHandle h = nullptr;
        bool high_speed;
        {
            std::lock_guard<std::mutex> lock(s_->mutex);
            DeviceState& d = s_->devices[device_];
            if (d.unplugged)
                return UsbResult::NoDevice;
            if (const UsbResult f = d.fail_control.take(); f != UsbResult::Ok)
                return f;
            d.controls.push_back({request_type, request, value, index});
            if (request_type != kRequestTypeVendorOut || interface < 0 ||
                interface >= static_cast<int>(d.channels.size()))
                return UsbResult::Pipe;  // the chip stalls what it does not know
            ChannelState& c = d.channels[static_cast<std::size_t>(interface)];
            if (request == kRequestSetLatencyTimer) {
                c.latency_ms = value;
                return UsbResult::Ok;
            }
            h = c.sim;
            high_speed = d.high_speed();
        }
        DriverStatus st = kStatusOk;
        switch (request) {
            case kRequestReset:
                if (value == kResetChip) {
                    if (h)
                        st = s_->sim->ResetDevice(h);
                } else if (value == kPurgeChipToHost) {
                    if (h)
                        st = Drain(h);
                } else if (value != kPurgeHostToChip) {
                    return UsbResult::Pipe;
                }
                break;
            case kRequestSetBaudRate: {
                const std::uint32_t baud =
                    DecodeBaudRate(high_speed ? Generation::HighSpeed : Generation::FullSpeed,
                                   value, static_cast<std::uint8_t>(index >> 8));
                if (baud == 0)
                    return UsbResult::Pipe;
                if (h)
                    st = s_->sim->SetBaudRate(h, baud);
                break;
            }
            case kRequestSetBitMode:
                if (h)
                    st = s_->sim->SetBitMode(h, static_cast<DriverByte>(value & 0xFF),
                                             static_cast<DriverByte>(value >> 8));
                break;
            default:
                return UsbResult::Pipe;
        }
        return st == kStatusOk ? UsbResult::Ok : s_->SimFailure(device_, interface);
    }

    UsbResult BulkOut(std::uint8_t endpoint, const std::uint8_t* data, std::size_t size,
                      std::size_t* sent, unsigned timeout_ms) override {
        return Out(endpoint, data, size, sent, timeout_ms, nullptr);
    }

    // A bulk OUT transfer; with `end_ns`, one the host does not wait for
    // (queued): its end, in the module's modelled time, goes there.
    UsbResult Out(std::uint8_t endpoint, const std::uint8_t* data, std::size_t size,
                  std::size_t* sent, unsigned timeout_ms, std::int64_t* end_ns) {
        *sent = 0;
        const int interface = (endpoint - 0x02) / 2;
        DriverHandle h = nullptr;
        {
            std::lock_guard<std::mutex> lock(s_->mutex);
            DeviceState& d = s_->devices[device_];
            if (d.unplugged)
                return UsbResult::NoDevice;
            if ((endpoint & 0x81) != 0 || interface < 0 ||
                interface >= static_cast<int>(d.channels.size()) ||
                d.channels[static_cast<std::size_t>(interface)].claimed_by != this)
                return UsbResult::NotFound;  // not an OUT endpoint of a claimed interface
            if (const UsbResult f = d.fail_out.take(); f != UsbResult::Ok)
                return f;
            h = d.channels[static_cast<std::size_t>(interface)].sim;
        }
        if (!h) {
            *sent = size;
            return UsbResult::Ok;
        }
        // The chip takes whole packets as its buffer has room; a transfer
        // whose time limit (in modelled time) passes first ends with what
        // it took, as libusb reports a partial bulk transfer.
        const std::int64_t limit_ns = std::int64_t{timeout_ms} * 1000000;
        const qv::sim::TransferResult t =
            end_ns ? s_->sim->QueuedTransfer(h, data, static_cast<DriverDword>(size), limit_ns)
                   : s_->sim->WriteTransfer(h, data, static_cast<DriverDword>(size), limit_ns);
        if (end_ns)
            *end_ns = t.end_ns;
        *sent = t.taken;
        if (t.status != kStatusOk)
            return s_->SimFailure(device_, interface);
        if (!t.timed_out)
            return UsbResult::Ok;
        std::lock_guard<std::mutex> lock(s_->mutex);
        ++s_->devices[device_].timed_out_transfers;
        return UsbResult::Timeout;
    }

    UsbResult StartIn(std::uint8_t endpoint, std::size_t transfer_size, int transfers,
                      InHandler done) override {
        const int interface = (endpoint - 0x81) / 2;
        {
            std::lock_guard<std::mutex> lock(s_->mutex);
            DeviceState& d = s_->devices[device_];
            if (in_thread_.joinable())
                return UsbResult::Busy;
            if (d.unplugged)
                return UsbResult::NoDevice;
            if ((endpoint & 0x81) != 0x81 || interface < 0 ||
                interface >= static_cast<int>(d.channels.size()) ||
                d.channels[static_cast<std::size_t>(interface)].claimed_by != this)
                return UsbResult::NotFound;
            if (transfers < 1 || transfer_size == 0 || transfer_size % d.layout.packet_size != 0) {
                ++s_->incomplete_in;  // IN buffers must be whole packets
                return UsbResult::InvalidParam;
            }
        }
        in_interface_ = interface;
        in_size_ = transfer_size;
        in_done_ = std::move(done);
        {
            std::lock_guard<std::mutex> lock(s_->mutex);
            stop_ = false;
            finished_ = false;
            s_->caught_up[this] = s_->time_passed;
        }
        in_thread_ = std::thread([this] { RunIn(); });
        return UsbResult::Ok;
    }

    bool StopIn(unsigned timeout_ms) override {
        if (!in_thread_.joinable())
            return true;
        {
            std::lock_guard<std::mutex> lock(s_->mutex);
            stop_ = true;
        }
        s_->changed.notify_all();
        std::unique_lock<std::mutex> lock(s_->mutex);
        if (!s_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                  [this] { return finished_; }))
            return false;
        lock.unlock();
        in_thread_.join();
        return true;
    }

    // Transfers are carried out one after another by a thread of the
    // connection's own, as the bus takes them: each as BulkOut does, with
    // its time limit counted from when its turn came.
    UsbResult SubmitOut(std::uint8_t endpoint,
                        std::shared_ptr<const std::vector<std::uint8_t>> data, unsigned timeout_ms,
                        OutHandler done) override {
        const int interface = (endpoint - 0x02) / 2;
        {
            std::lock_guard<std::mutex> lock(s_->mutex);
            DeviceState& d = s_->devices[device_];
            if (d.unplugged)
                return UsbResult::NoDevice;
            if ((endpoint & 0x81) != 0 || interface < 0 ||
                interface >= static_cast<int>(d.channels.size()) ||
                d.channels[static_cast<std::size_t>(interface)].claimed_by != this)
                return UsbResult::NotFound;
            if (!out_thread_.joinable()) {
                out_stop_ = false;
                out_thread_ = std::thread([this] { RunOut(); });
            }
            // Behind one queued or being fed by the thread: after it, in order.
            if (d.hold_out || !out_jobs_.empty() || out_feeding_) {
                out_jobs_.push_back(OutJob{endpoint, std::move(data), timeout_ms, std::move(done)});
                ++d.out_waiting;
                s_->changed.notify_all();
                return UsbResult::Ok;
            }
            out_busy_ = true;
            out_feeding_ = true;
        }
        // The bus comes to it at once: its bytes go to the module now, at the
        // host's time, whatever the thread that hands it back is doing.
        Feed(OutJob{endpoint, std::move(data), timeout_ms, std::move(done)});
        return UsbResult::Ok;
    }

    bool CancelOut(unsigned timeout_ms) override {
        std::deque<OutJob> cancelled;
        std::unique_lock<std::mutex> lock(s_->mutex);
        ++out_cancels_;  // a transfer whose bytes the chip has ends now
        cancelled.swap(out_jobs_);
        DeviceState& d = s_->devices[device_];
        d.out_waiting -= cancelled.size();
        d.out_cancelled += cancelled.size();
        lock.unlock();
        for (OutJob& job : cancelled) job.done(UsbResult::Cancelled, 0);
        lock.lock();
        s_->changed.notify_all();
        // Those fed to the module come back at once; one being fed ends on
        // its own (its time limit at most).
        return s_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] {
            return !out_busy_ && out_jobs_.empty() && out_ended_.empty();
        });
    }

  private:
    // A transfer fed to the module, to hand back once it has ended.
    struct Ended {
        OutHandler done;
        UsbResult result = UsbResult::Ok;
        std::size_t sent = 0;
        std::int64_t end_ns = 0;
        std::chrono::steady_clock::time_point wall{};  // real pace: when it ends
        std::uint64_t cancels = 0;                     // out_cancels_ when fed
    };

    struct OutJob {
        std::uint8_t endpoint;
        std::shared_ptr<const std::vector<std::uint8_t>> data;
        unsigned timeout_ms;
        OutHandler done;
    };

    // Gives a transfer's bytes to the module and queues it to be handed back.
    void Feed(OutJob job) {
        Ended e;
        e.done = std::move(job.done);
        e.result = Out(job.endpoint, job.data->data(), job.data->size(), &e.sent, job.timeout_ms,
                       &e.end_ns);
        if (e.result != UsbResult::Ok && e.result != UsbResult::Timeout) {
            // A failure comes back at once, as the bus reports it.
            {
                std::lock_guard<std::mutex> lock(s_->mutex);
                out_feeding_ = false;
            }
            e.done(e.result, e.sent);
            std::lock_guard<std::mutex> lock(s_->mutex);
            out_busy_ = !out_ended_.empty();
            s_->changed.notify_all();
            return;
        }
        e.wall = s_->sim->WallTimeOf(e.end_ns);
        {
            std::lock_guard<std::mutex> lock(s_->mutex);
            out_feeding_ = false;
            e.cancels = out_cancels_;
            out_ended_.push_back(std::move(e));
        }
        s_->changed.notify_all();
    }

    // Feeds each transfer to the module as soon as the bus comes to it (the
    // module times its bytes into the chip's buffer itself), and hands it
    // back, in order, once it has ended: in real pace at that wall time, in
    // model pace once the modelled clock (moved by the host and the receive
    // side) gets there. A cancel hands back at once those whose bytes the
    // chip has already.
    void RunOut() {
        std::unique_lock<std::mutex> lock(s_->mutex);
        for (;;) {
            s_->changed.wait(lock, [this] {
                return out_stop_ || !out_ended_.empty() ||
                       (!out_jobs_.empty() && !s_->devices[device_].hold_out);
            });
            if (out_stop_)
                return;
            if (!out_jobs_.empty() && !s_->devices[device_].hold_out) {
                OutJob job = std::move(out_jobs_.front());
                out_jobs_.pop_front();
                --s_->devices[device_].out_waiting;
                out_busy_ = true;
                out_feeding_ = true;
                lock.unlock();
                Feed(std::move(job));
                lock.lock();
                continue;
            }
            Ended& e = out_ended_.front();
            bool due = e.cancels != out_cancels_;
            if (!due && e.wall != std::chrono::steady_clock::time_point{}) {
                due = std::chrono::steady_clock::now() >= e.wall;
            } else if (!due) {
                const std::int64_t end_ns = e.end_ns;
                lock.unlock();
                due = ModelledNow() >= end_ns;
                lock.lock();
            }
            if (due) {
                Ended done = std::move(out_ended_.front());
                out_ended_.pop_front();
                lock.unlock();
                done.done(done.result, done.sent);
                lock.lock();
                out_busy_ = !out_ended_.empty();
                s_->changed.notify_all();
                continue;
            }
            const std::uint64_t cancels = out_cancels_;
            const auto wall = out_ended_.front().wall;
            const auto woken = [&] {
                return out_stop_ || out_cancels_ != cancels ||
                       (!out_jobs_.empty() && !s_->devices[device_].hold_out);
            };
            if (wall != std::chrono::steady_clock::time_point{})
                s_->changed.wait_until(lock, wall, woken);
            else
                s_->changed.wait_for(
                    lock,
                    std::chrono::nanoseconds(s_->devices[device_].high_speed() ? kHighSpeedFrameNs
                                                                               : kFullSpeedFrameNs),
                    woken);
        }
    }

    // Cancels what is queued and ends the thread.
    void StopOut() {
        CancelOut(5000);
        {
            std::lock_guard<std::mutex> lock(s_->mutex);
            out_stop_ = true;
        }
        s_->changed.notify_all();
        if (out_thread_.joinable())
            out_thread_.join();
    }

    // Reads and drops what the module has queued (a purge of the chip's
    // chip-to-host buffer).
    DriverStatus Drain(DriverHandle h) {
        DriverDword queued = 0;
        DriverStatus st = s_->sim->GetQueueStatus(h, &queued);
        if (st != kStatusOk || queued == 0)
            return st;
        std::vector<std::uint8_t> sink(queued);
        DriverDword got = 0;
        return s_->sim->Read(h, sink.data(), queued, &got);
    }

    // The modelled clock of the module behind the receiving channel (the
    // bench's when there is none).
    std::int64_t ModelledNow() const {
        int m;
        {
            std::lock_guard<std::mutex> lock(s_->mutex);
            m = s_->devices[device_].channels[static_cast<std::size_t>(in_interface_)].module;
        }
        qv::sim::Bench& bench = s_->sim->bench();
        return m >= 0 ? bench.module(static_cast<std::size_t>(m)).now_ns() : bench.now_ns();
    }

    // Up to `limit` bytes the module has queued now.
    UsbResult TakeQueued(std::size_t limit, bool hold, std::vector<std::uint8_t>* out) {
        out->clear();
        DriverHandle h;
        {
            std::lock_guard<std::mutex> lock(s_->mutex);
            const DeviceState& d = s_->devices[device_];
            if (d.unplugged)
                return UsbResult::NoDevice;
            if (d.status_only || hold)
                return UsbResult::Ok;
            h = d.channels[static_cast<std::size_t>(in_interface_)].sim;
            if (d.split)
                limit = std::min(limit, d.split);
        }
        if (!h)
            return UsbResult::Ok;
        DriverDword queued = 0;
        if (s_->sim->GetQueueStatus(h, &queued) != kStatusOk)
            return s_->SimFailure(device_, in_interface_);
        if (queued == 0)
            return UsbResult::Ok;
        out->resize(std::min<std::size_t>(queued, limit));
        DriverDword got = 0;
        if (s_->sim->Read(h, out->data(), static_cast<DriverDword>(out->size()), &got) != kStatusOk)
            return s_->SimFailure(device_, in_interface_);
        out->resize(got);
        return UsbResult::Ok;
    }

    // One IN transfer: packets of the chip's size while full ones are ready;
    // a short packet ends it. With nothing to send, waits up to the latency
    // timer (in modelled time) for data before sending a status-only packet:
    // each USB frame of real time moves the modelled clock one frame and
    // polls the module; a wait of the host (PassTime) has moved the clock
    // already, so the module is polled at once without moving it further.
    // `passed` receives the latest of the host's waits whose time the
    // transfer has seen.
    UsbResult BuildTransfer(std::vector<std::uint8_t>* transfer, std::uint64_t* passed) {
        std::size_t packet;
        std::int64_t frame_ns;
        std::uint16_t latency_ms;
        bool hold;
        {
            std::lock_guard<std::mutex> lock(s_->mutex);
            DeviceState& d = s_->devices[device_];
            hold = d.status_only_left > 0;
            if (hold)
                --d.status_only_left;
            *passed = s_->time_passed;
            packet = d.layout.packet_size;
            frame_ns = d.high_speed() ? kHighSpeedFrameNs : kFullSpeedFrameNs;
            latency_ms = std::max<std::uint16_t>(
                1, d.channels[static_cast<std::size_t>(in_interface_)].latency_ms);
        }
        const std::size_t per_packet = packet - kStatusBytes;
        std::vector<std::uint8_t> data;
        transfer->clear();
        for (std::size_t p = 0; p < in_size_ / packet; ++p) {
            if (const UsbResult r = TakeQueued(per_packet, hold, &data); r != UsbResult::Ok)
                return r;
            if (data.empty() && p == 0) {
                // The latency timer runs on the modelled clock, whichever way it moves.
                const std::int64_t deadline = ModelledNow() + std::int64_t{latency_ms} * 1000000;
                const auto poll = std::chrono::nanoseconds(frame_ns);
                while (data.empty() && ModelledNow() < deadline) {
                    // Nothing there after the host's latest wait.
                    s_->CaughtUp(this, *passed);
                    bool move_clock = false;
                    {
                        std::unique_lock<std::mutex> lock(s_->mutex);
                        const auto woken = [&] {
                            return stop_ || s_->devices[device_].unplugged ||
                                   s_->time_passed != *passed;
                        };
                        // A host that keeps time is waited for: polling the
                        // module meanwhile would cost its clock calls.
                        if (s_->host_keeps_time)
                            s_->changed.wait(lock, woken);
                        else
                            s_->changed.wait_for(lock, poll, woken);
                        if (stop_)
                            return UsbResult::Ok;
                        if (s_->devices[device_].unplugged)
                            return UsbResult::NoDevice;
                        move_clock = s_->time_passed == *passed && !s_->host_keeps_time;
                        *passed = s_->time_passed;
                    }
                    if (move_clock)
                        s_->sim->bench().advance_ns(frame_ns);
                    if (const UsbResult r = TakeQueued(per_packet, hold, &data); r != UsbResult::Ok)
                        return r;
                }
            }
            if (data.empty() && p > 0)
                break;  // the full packets before have gone
            transfer->push_back(kModemStatus0);
            transfer->push_back(kModemStatus1);
            transfer->insert(transfer->end(), data.begin(), data.end());
            if (data.size() < per_packet)
                break;  // a short packet ends the transfer
        }
        if (transfer->size() == kStatusBytes) {
            std::lock_guard<std::mutex> lock(s_->mutex);
            ++s_->devices[device_].status_only_transfers;
        }
        return UsbResult::Ok;
    }

    void RunIn() {
        std::vector<std::uint8_t> transfer;
        for (;;) {
            UsbResult r;
            {
                std::lock_guard<std::mutex> lock(s_->mutex);
                if (stop_)
                    break;
                DeviceState& d = s_->devices[device_];
                r = d.unplugged ? UsbResult::NoDevice : d.fail_in.take();
            }
            std::uint64_t passed = 0;
            if (r == UsbResult::Ok) {
                r = BuildTransfer(&transfer, &passed);
            } else {
                std::lock_guard<std::mutex> lock(s_->mutex);
                passed = s_->time_passed;
            }
            {
                std::lock_guard<std::mutex> lock(s_->mutex);
                if (stop_)
                    break;  // cancelled transfers are not handed over
            }
            const bool again = r == UsbResult::Ok ? in_done_(r, transfer.data(), transfer.size())
                                                  : in_done_(r, nullptr, 0);
            // Handed over: all the module had by the host's latest wait, unless
            // the transfer was full (more may be waiting).
            if (r != UsbResult::Ok || transfer.size() < in_size_)
                s_->CaughtUp(this, passed);
            if (!again || r == UsbResult::NoDevice)
                break;
            if (r != UsbResult::Ok)
                std::this_thread::sleep_for(kFailedTransferPause);
        }
        std::lock_guard<std::mutex> lock(s_->mutex);
        finished_ = true;
        s_->caught_up.erase(this);
        s_->changed.notify_all();
    }

    std::shared_ptr<Shared> s_;
    const std::size_t device_;
    // The receive side.
    std::thread in_thread_;
    int in_interface_ = 0;
    std::size_t in_size_ = 0;
    InHandler in_done_;
    bool stop_ = false;      // guarded by s_->mutex
    bool finished_ = false;  // guarded by s_->mutex
    // The send side; guarded by s_->mutex.
    std::deque<OutJob> out_jobs_;
    std::deque<Ended> out_ended_;
    bool out_busy_ = false;     // a transfer is being fed or waits to be handed back
    bool out_feeding_ = false;  // a transfer's bytes are going to the module
    bool out_stop_ = false;
    std::uint64_t out_cancels_ = 0;
    std::thread out_thread_;
};

}  // namespace

// ---- The face --------------------------------------------------------------

std::vector<FaceDevice> DevicesFromBench(qv::sim::Bench& bench) {
    std::vector<FaceDevice> devices;
    std::vector<bool> shared;  // devices whose channels other modules may join
    for (std::size_t i = 0; i < bench.size(); ++i) {
        const qv::sim::Module& module = bench.module(i);
        const qv::sim::ModuleConfig& m = module.config();
        const int channels = qv::sim::ChipFactsOf(m.chip).channels;
        const int channel = module.channel();
        const auto slot = static_cast<std::size_t>(channel);
        // "X B" is channel B of "X"; a one-channel chip's product is its
        // description as it is.
        const bool suffixed = channels > 1 && EndsWithChannel(m.description, channel);
        const bool joins = channels > 1 && (suffixed || m.channel >= 0);
        const std::string product =
            suffixed ? m.description.substr(0, m.description.size() - 2) : m.description;
        const FaceDevice kind = DeviceOf(m.chip);
        bool placed = false;
        for (std::size_t d = 0; d < devices.size() && joins && !placed; ++d) {
            FaceDevice& device = devices[d];
            if (shared[d] && device.product == product && device.product_id == kind.product_id &&
                device.bcd_device == kind.bcd_device && device.modules[slot] < 0) {
                device.modules[slot] = static_cast<int>(i);
                placed = true;
            }
        }
        if (placed)
            continue;
        FaceDevice d = kind;
        d.product = product;
        d.serial = m.serial;
        if (suffixed && !d.serial.empty() && d.serial.back() == ChannelLetter(channel))
            d.serial.pop_back();
        d.modules[slot] = static_cast<int>(i);
        devices.push_back(d);
        shared.push_back(joins);
    }
    return devices;
}

SimUsbFace::SimUsbFace(std::shared_ptr<qv::sim::SimulatedDriver> sim,
                       std::vector<FaceDevice> devices, std::uint8_t bus)
    : shared_(std::make_shared<Shared>()) {
    shared_->sim = std::move(sim);
    shared_->bus = bus;
    for (FaceDevice& layout : devices) {
        DeviceState d;
        d.channels.resize(layout.modules.size());
        for (std::size_t i = 0; i < layout.modules.size(); ++i)
            d.channels[i].module = layout.modules[i];
        d.layout = std::move(layout);
        shared_->devices.push_back(std::move(d));
    }
}

SimUsbFace::~SimUsbFace() = default;

std::string SimUsbFace::Location(std::size_t device) const {
    DeviceInfo info;
    info.bus = shared_->bus;
    info.address = static_cast<std::uint8_t>(device + 2);
    return info.location();
}

UsbResult SimUsbFace::Enumerate(const IdFilter& wanted, std::vector<DeviceInfo>* devices) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    devices->clear();
    for (std::size_t i = 0; i < shared_->devices.size(); ++i) {
        const DeviceState& d = shared_->devices[i];
        if (d.unplugged || !wanted(d.layout.vendor_id, d.layout.product_id))
            continue;
        DeviceInfo info;
        info.bus = shared_->bus;
        info.address = static_cast<std::uint8_t>(i + 2);
        info.vendor_id = d.layout.vendor_id;
        info.product_id = d.layout.product_id;
        info.bcd_device = d.layout.bcd_device;
        info.in_packet_sizes.assign(d.channels.size(), d.layout.packet_size);
        info.port_numbers = d.layout.port_numbers;
        if (info.port_numbers.empty())
            info.port_numbers = {static_cast<std::uint8_t>(i + 1)};
        info.instance = i + 1;  // a device of the face is never attached again
        devices->push_back(std::move(info));
    }
    return UsbResult::Ok;
}

UsbResult SimUsbFace::ReadStrings(DeviceInfo* device) {
    const std::size_t index = static_cast<std::size_t>(device->address) - 2;
    std::lock_guard<std::mutex> lock(shared_->mutex);
    device->strings_read = false;
    if (device->bus != shared_->bus || device->address < 2 || index >= shared_->devices.size() ||
        shared_->devices[index].unplugged)
        return device->strings_result = UsbResult::NoDevice;
    DeviceState& d = shared_->devices[index];
    ++d.string_reads;
    device->strings_result = d.refuse_open;
    if (d.refuse_open != UsbResult::Ok)
        return d.refuse_open;
    device->product = d.layout.product;
    device->serial = d.layout.serial;
    device->strings_read = true;
    return UsbResult::Ok;
}

UsbResult SimUsbFace::Open(const DeviceInfo& device, std::unique_ptr<Connection>* connection) {
    const std::size_t index = static_cast<std::size_t>(device.address) - 2;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        if (device.bus != shared_->bus || device.address < 2 || index >= shared_->devices.size())
            return UsbResult::NotFound;
        const DeviceState& d = shared_->devices[index];
        if (d.unplugged)
            return UsbResult::NoDevice;
        if (d.refuse_open != UsbResult::Ok)
            return d.refuse_open;
    }
    *connection = std::make_unique<FaceConnection>(shared_, index);
    return UsbResult::Ok;
}

void SimUsbFace::Unplug(std::size_t device) {
    std::vector<int> modules;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        DeviceState& d = shared_->devices.at(device);
        d.unplugged = true;
        for (const ChannelState& c : d.channels)
            if (c.module >= 0)
                modules.push_back(c.module);
    }
    shared_->changed.notify_all();
    for (int m : modules) shared_->sim->bench().module(static_cast<std::size_t>(m)).unplug();
}

void SimUsbFace::FailOut(std::size_t device, int count, UsbResult result) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->devices.at(device).fail_out = {count, result};
}

void SimUsbFace::FailIn(std::size_t device, int count, UsbResult result) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->devices.at(device).fail_in = {count, result};
}

void SimUsbFace::FailControl(std::size_t device, int count, UsbResult result) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->devices.at(device).fail_control = {count, result};
}

void SimUsbFace::StatusOnly(std::size_t device, bool on) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->devices.at(device).status_only = on;
}

void SimUsbFace::StatusOnlyFor(std::size_t device, int transfers) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->devices.at(device).status_only_left = transfers;
}

void SimUsbFace::PassTime(std::int64_t ns) {
    shared_->sim->bench().advance_ns(ns);
    std::unique_lock<std::mutex> lock(shared_->mutex);
    const std::uint64_t passed = ++shared_->time_passed;
    shared_->changed.notify_all();
    shared_->changed.wait_for(lock, kCatchUpLimit, [&] {
        for (const auto& side : shared_->caught_up)
            if (side.second < passed)
                return false;
        return true;
    });
}

std::int64_t SimUsbFace::PollMs(const qv::sim::Module& module) {
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->host_keeps_time = true;
    }
    PassTime(qv::sim::ChipFactsOf(module.config().chip).high_speed ? kHighSpeedFrameNs
                                                                   : kFullSpeedFrameNs);
    return module.now_ns() / 1000000;
}

void SimUsbFace::SplitReplies(std::size_t device, std::size_t bytes) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->devices.at(device).split = bytes;
}

void SimUsbFace::RefuseOpen(std::size_t device, UsbResult result) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->devices.at(device).refuse_open = result;
}

void SimUsbFace::RefuseClaim(std::size_t device, UsbResult result) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->devices.at(device).refuse_claim = result;
}

std::vector<ControlRequest> SimUsbFace::Controls(std::size_t device) const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->devices.at(device).controls;
}

void SimUsbFace::ClearControls(std::size_t device) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->devices.at(device).controls.clear();
}

std::vector<int> SimUsbFace::Claimed(std::size_t device) const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    std::vector<int> out;
    const auto& channels = shared_->devices.at(device).channels;
    for (std::size_t i = 0; i < channels.size(); ++i)
        if (channels[i].claimed_by)
            out.push_back(static_cast<int>(i));
    return out;
}

std::uint16_t SimUsbFace::LatencyTimer(std::size_t device, int interface) const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->devices.at(device).channels.at(static_cast<std::size_t>(interface)).latency_ms;
}

std::size_t SimUsbFace::OpenConnections() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->connections;
}

std::size_t SimUsbFace::StatusOnlyTransfers(std::size_t device) const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->devices.at(device).status_only_transfers;
}

std::size_t SimUsbFace::TimedOutTransfers(std::size_t device) const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->devices.at(device).timed_out_transfers;
}

void SimUsbFace::HoldOut(std::size_t device, bool on) {
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->devices.at(device).hold_out = on;
    }
    shared_->changed.notify_all();
}

std::size_t SimUsbFace::OutTransfersWaiting(std::size_t device) const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->devices.at(device).out_waiting;
}

std::size_t SimUsbFace::OutTransfersCancelled(std::size_t device) const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->devices.at(device).out_cancelled;
}

std::size_t SimUsbFace::StringReads(std::size_t device) const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->devices.at(device).string_reads;
}

std::size_t SimUsbFace::IncompleteInTransfers() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->incomplete_in;
}

}  // namespace qv::usb::test
