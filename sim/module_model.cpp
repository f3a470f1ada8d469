// The USB chip of a module: driver-side state, the USB link that carries
// written bytes in packets into the channel's bounded buffer, the MPSSE engine
// (or, without MPSSE mode, the serial transmitter) that drains it, the reply
// path to the host with its timing, and the trace.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "model.h"

namespace qv::sim::detail {
namespace {

// MPSSE opcodes the model executes.
constexpr std::uint8_t kSetLowPins = 0x80;        // value, direction
constexpr std::uint8_t kReadLowPins = 0x81;       // answers one byte
constexpr std::uint8_t kSetHighPins = 0x82;       // value, direction
constexpr std::uint8_t kReadHighPins = 0x83;      // answers one byte
constexpr std::uint8_t kSetDivisor = 0x86;        // low, high
constexpr std::uint8_t kSendImmediate = 0x87;     // flush answers to the host now
constexpr std::uint8_t kDivideBy5Off = 0x8A;      // high-speed chip only
constexpr std::uint8_t kDivideBy5On = 0x8B;       // high-speed chip only
constexpr std::uint8_t kClockBits = 0x8E;         // length: n+1 cycles, no data (high-speed)
constexpr std::uint8_t kClockBytes = 0x8F;        // length low, high: (n+1)*8 cycles (high-speed)
constexpr std::uint8_t kBadCommandAnswer = 0xFA;  // followed by the rejected opcode

// Fields of the data-shifting opcodes (0x10..0x3F).
constexpr std::uint8_t kDataOutOnFalling = 0x01;  // data changes on the falling edge
constexpr std::uint8_t kDataBitMode = 0x02;       // length counts bits, not bytes
constexpr std::uint8_t kDataLsbFirst = 0x08;
constexpr std::uint8_t kDataWrite = 0x10;
// Data-out commands the model executes: 0x10-0x13 and 0x18-0x1B.
constexpr std::uint8_t kDataOutMask = 0xF4;
constexpr std::uint8_t kDataOutPattern = 0x10;

// Low byte lines of every board: the MPSSE engine's clock and data-out pins.
constexpr int kDclk = 0;
constexpr int kData0 = 1;

constexpr std::uint32_t kSerialBitsPerByte = 10;  // start bit, 8 data bits, stop bit
constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kLongAgo = std::numeric_limits<std::int64_t>::min();

constexpr DriverStatus kStatusInvalidBaudRate = 7;

std::string Hex(unsigned v, int digits = 2) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*X", digits, v);
    return buf;
}

bool Bit(std::uint8_t v, int bit) {
    return (v >> bit) & 1u;
}

// The fixed bytes of the command that starts with `op`: all of it but the
// data of a byte-mode data command. 0 for an opcode the engine rejects.
std::size_t FixedLength(std::uint8_t op, bool high_speed) {
    if (op >= 0x10 && op <= 0x3F) {  // data shifting
        if (op & kDataBitMode)
            return (op & kDataWrite) ? 3 : 2;
        return 3;
    }
    switch (op) {
        case kSetLowPins:
        case kSetHighPins:
        case kSetDivisor:
            return 3;
        case kReadLowPins:
        case kReadHighPins:
        case kSendImmediate:
            return 1;
        case kDivideBy5Off:
        case kDivideBy5On:
            return high_speed ? 1 : 0;
        case kClockBits:
            return high_speed ? 2 : 0;
        case kClockBytes:
            return high_speed ? 3 : 0;
        // Valid, but not modelled.
        case 0x4A:
        case 0x4B:
        case 0x4E:
        case 0x4F:  // TMS
        case 0x6A:
        case 0x6B:
        case 0x6E:
        case 0x6F:
            return 3;
        case 0x84:
        case 0x85:  // loopback on/off
        case 0x88:
        case 0x89:  // wait on I/O high/low
            return 1;
        case 0x8C:
        case 0x8D:  // three-phase clocking on/off
        case 0x94:
        case 0x95:  // clock until GPIOL1
        case 0x96:
        case 0x97:  // adaptive clocking on/off
            return high_speed ? 1 : 0;
        case 0x9C:
        case 0x9D:  // clock bytes until GPIOL1
        case 0x9E:  // drive-zero mode
            return high_speed ? 3 : 0;
        default:
            return 0;
    }
}

bool IsDataCommand(std::uint8_t op) {
    return op >= 0x10 && op <= 0x3F;
}
// Data-out commands the model executes.
bool IsModelledDataOut(std::uint8_t op) {
    return (op & kDataOutMask) == kDataOutPattern;
}

}  // namespace

ModuleModel::ModuleModel(BenchModel& bench, const ModuleConfig& config)
    : bench_(bench),
      config_(config),
      facts_(ChipFactsOf(config.chip)),
      channel_(ChannelOf(config)),
      has_mpsse_(channel_ >= 0 && channel_ < 32 && ((facts_.mpsse_channels >> channel_) & 1u) != 0),
      fpga_(bench.settings(), config.config_bits, config.faults.conf_done_stuck,
            config.faults.nstatus_falls_after_byte, config.configured, FpgaTimingOf(config)),
      trace_(bench.settings()) {
    run_dclk_hz_ = rate_hz();
    run_user_mode_ = fpga_.user_mode();
}

// ---- Tests' view ---------------------------------------------------------

bool ModuleModel::is_open() const {
    std::lock_guard<std::mutex> lock(bench_.mutex());
    return open_;
}

bool ModuleModel::plugged() const {
    std::lock_guard<std::mutex> lock(bench_.mutex());
    return plugged_;
}

std::vector<std::vector<std::uint8_t>> ModuleModel::writes() const {
    std::lock_guard<std::mutex> lock(bench_.mutex());
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& e : trace_.events())
        if (e.call == "FT_Write" && e.status == kStatusOk)
            out.push_back(e.bytes);
    return out;
}

std::vector<std::string> ModuleModel::errors() const {
    std::lock_guard<std::mutex> lock(bench_.mutex());
    std::vector<std::string> out = errors_;
    if (errors_not_kept_ > 0)
        out.push_back("... and " + std::to_string(errors_not_kept_) + " more error(s) not kept");
    return out;
}

std::uint64_t ModuleModel::trace_dropped() const {
    std::lock_guard<std::mutex> lock(bench_.mutex());
    return trace_.dropped();
}

Counters ModuleModel::counters() const {
    std::lock_guard<std::mutex> lock(bench_.mutex());
    return counters_locked();
}

Counters ModuleModel::counters_locked() const {
    return ToCounters(counters_, now_ns_ - counters_since_ns_);
}

void ModuleModel::clear_trace() {
    std::lock_guard<std::mutex> lock(bench_.mutex());
    trace_.clear();
    errors_.clear();
    errors_not_kept_ = 0;
    pin_history_.clear();
    counters_ = Tally{};
    counters_since_ns_ = now_ns_;
}

RunFigures ModuleModel::last_run() const {
    std::lock_guard<std::mutex> lock(bench_.mutex());
    return last_run_locked();
}

RunFigures ModuleModel::last_run_locked() const {
    RunFigures r;
    r.modelled_ns = (open_ ? now_ns_ : run_close_ns_) - run_open_ns_;
    r.bits_clocked = run_.bits_clocked;
    r.dclk_hz = open_ ? rate_hz() : run_dclk_hz_;
    r.round_trips = run_.round_trips;
    r.calls = CallMap(run_.calls);
    r.bytes_written = run_.bytes_written;
    r.bytes_read = run_.bytes_read;
    r.serial_tx_bytes = run_.serial_tx_bytes;
    r.bits_ignored = run_.bits_ignored;
    r.user_mode = open_ ? fpga_.user_mode() : run_user_mode_;
    if (data_first_ns_ >= 0) {
        r.data_span_ns = data_last_ns_ - data_first_ns_;
        r.dclk_idle_ns = dclk_idle_ns_;
        r.data_last_ns = data_last_ns_;
    }
    return r;
}

std::int64_t ModuleModel::now_ns() const {
    std::lock_guard<std::mutex> lock(bench_.mutex());
    return now_ns_;
}

void ModuleModel::advance_ns(std::int64_t ns) {
    std::lock_guard<std::mutex> lock(bench_.mutex());
    if (ns > 0)
        set_now(now_ns_ + ns);
}

void ModuleModel::set_now(std::int64_t t) {
    now_ns_ = t;
    fpga_.advance_to(t);
}

std::uint32_t ModuleModel::clock_hz() const {
    std::lock_guard<std::mutex> lock(bench_.mutex());
    return rate_hz();
}

std::uint32_t ModuleModel::rate_hz() const {
    const std::uint32_t base =
        high_speed() ? (divide_by_5_ ? kHighSpeedBaseHz / kDivideBy5 : kHighSpeedBaseHz)
                     : kFullSpeedBaseHz;
    return base / (2u * (divisor_ + 1u));
}

bool ModuleModel::mpsse_mode() const {
    std::lock_guard<std::mutex> lock(bench_.mutex());
    return mode_ == Mode::Mpsse;
}

std::uint8_t ModuleModel::low_pins() const {
    std::lock_guard<std::mutex> lock(bench_.mutex());
    return pins_now();
}

std::uint8_t ModuleModel::high_pins() const {
    std::lock_guard<std::mutex> lock(bench_.mutex());
    return read_pins(true);
}

std::vector<PinState> ModuleModel::pin_history() const {
    std::lock_guard<std::mutex> lock(bench_.mutex());
    return pin_history_;
}

std::uint8_t ModuleModel::pins_now() const {
    return read_pins(false);
}

std::uint8_t ModuleModel::read_pins(bool high) const {
    const Board& board = config_.board;
    std::uint8_t v = 0;
    for (int bit = 0; bit < 8; ++bit) {
        const BoardPin at{high, static_cast<std::uint8_t>(bit), false};
        auto is = [&at](const BoardPin& pin) { return pin.high == at.high && pin.bit == at.bit; };
        bool level;
        if (driven(at))
            level = pin_level(at);  // outputs read back as driven
        else if (is(board.nStatus))
            level = board.nStatus.PinLevelFor(fpga_.nstatus());
        else if (is(board.confDone))
            level = board.confDone.PinLevelFor(fpga_.conf_done());
        else if (is(board.nConfig))
            level = board.nConfig.PinLevelFor(true);  // the line's pull-up
        else if (board.userReset && is(*board.userReset))
            level = board.userReset->PinLevelFor(false);  // held released
        else if (is(kDclkPin) || is(kData0Pin))
            level = false;  // the module's pull-downs
        else
            level = true;  // not connected: the chip's pull-ups
        if (level)
            v = static_cast<std::uint8_t>(v | (1u << bit));
    }
    return v;
}

void ModuleModel::unplug() {
    std::lock_guard<std::mutex> lock(bench_.mutex());
    plugged_ = false;
}

// ---- Host time ---------------------------------------------------------------

void ModuleModel::idle_gap_locked(std::chrono::steady_clock::time_point wall) {
    if (!called_)
        return;
    const std::int64_t gap =
        std::chrono::duration_cast<std::chrono::nanoseconds>(wall - last_call_wall_).count();
    if (gap >= kHostIdleMinGapNs)
        set_now(now_ns_ + gap);
}

void ModuleModel::call_ended_locked(std::chrono::steady_clock::time_point wall) {
    last_call_wall_ = wall;
    called_ = true;
}

// ---- Trace -----------------------------------------------------------------

bool ModuleModel::tracing() const {
    return bench_.settings().tracing_on();
}

void ModuleModel::count(CallKind call) {
    ++counters_.calls[static_cast<std::size_t>(call)];
    ++run_.calls[static_cast<std::size_t>(call)];
}

void ModuleModel::record(CallKind call, std::string detail, DriverStatus status,
                         std::vector<std::uint8_t> bytes) {
    count(call);
    if (!bench_.settings().tracing_on())
        return;
    const char* name = CallName(call);
    if (call == CallKind::GetQueueStatus) {
        TraceEvent* last = trace_.last();
        if (last && last->status == status && last->call == name && last->detail == detail) {
            ++last->repeat;
            return;
        }
    }
    TraceEvent e;
    e.call = name;
    e.detail = std::move(detail);
    e.status = status;
    e.bytes = std::move(bytes);
    e.time_ns = now_ns_;
    trace_.add(std::move(e));
}

void ModuleModel::record_error(const std::string& text) {
    if (errors_.size() < kMaxErrorsKept)
        errors_.push_back(text);
    else
        ++errors_not_kept_;
    if (!bench_.settings().tracing_on())
        return;
    TraceEvent e;
    e.call = "error";
    e.detail = text;
    e.status = 0;
    e.time_ns = now_ns_;
    trace_.add(std::move(e));
}

// ---- Driver side -----------------------------------------------------------

bool ModuleModel::count_call() {
    if (!plugged_)
        return false;
    ++calls_on_module_;
    if (config_.faults.unplug_after_calls >= 0 &&
        calls_on_module_ > config_.faults.unplug_after_calls) {
        plugged_ = false;
        return false;
    }
    return true;
}

DriverStatus ModuleModel::open() {
    if (open_ || config_.faults.open_fails)
        return kStatusDeviceNotOpened;
    open_ = true;
    // A fresh session: the chip is in its normal mode with nothing queued.
    // Pin levels and the FPGA keep their state.
    mode_ = Mode::Reset;
    drop_pending();
    unflushed_.clear();
    replies_.clear();
    reply_awaited_ = false;
    engine_ns_ = std::max(engine_ns_, now_ns_);
    large_writes_ = 0;
    honest_replies_ = 0;
    garbage_next_ = 0;
    // The run begins with this call (its cost is on the clock already).
    run_ = Tally{};
    run_open_ns_ = now_ns_ - kCallCostNs;
    data_first_ns_ = data_last_ns_ = -1;
    dclk_idle_ns_ = 0;
    return kStatusOk;
}

DriverStatus ModuleModel::close() {
    if (open_) {
        run_close_ns_ = now_ns_;
        run_dclk_hz_ = rate_hz();
        run_user_mode_ = fpga_.user_mode();
    }
    open_ = false;
    return kStatusOk;
}

// The MPSSE state (clock, pins, mode) stays as it is.
DriverStatus ModuleModel::reset() {
    return kStatusOk;
}

DriverStatus ModuleModel::set_baud_rate(DriverDword baud) {
    if (baud == 0)
        return kStatusInvalidBaudRate;
    baud_ = baud;
    return kStatusOk;
}

DriverStatus ModuleModel::set_bit_mode(DriverByte /*mask*/, DriverByte mode) {
    if (mode == kBitModeReset) {
        mode_ = Mode::Reset;
        drop_pending();
    } else if (mode == kBitModeMpsse) {
        // A channel without an engine: the driver library says yes, and the
        // channel stays a serial port.
        if (!has_mpsse_)
            return kStatusOk;
        if (mode_ != Mode::Mpsse) {
            // Entering MPSSE mode starts the engine afresh: no partial
            // command, and the clock at its power-up setting (divisor 0,
            // divide-by-5 on).
            drop_pending();
            divisor_ = 0;
            divide_by_5_ = true;
        }
        mode_ = Mode::Mpsse;
    } else {
        mode_ = Mode::Other;
        drop_pending();
        record_error("bit mode " + Hex(mode) + " is not modelled; written bytes are ignored");
    }
    return kStatusOk;
}

DriverStatus ModuleModel::queue_status(DriverDword* rx) {
    settle_replies();
    ++queue_status_calls_;
    const std::int64_t fails_from = config_.faults.queue_status_fails_from_call;
    if (fails_from >= 1 && queue_status_calls_ >= fails_from)
        return kStatusIoError;
    *rx = static_cast<DriverDword>(visible_replies());
    return kStatusOk;
}

TransferResult ModuleModel::transfer(const std::uint8_t* data, DriverDword n,
                                     std::int64_t timeout_ns, bool wait) {
    TransferResult r;
    if (config_.faults.write_fails_with_status != 0) {
        r.status = config_.faults.write_fails_with_status;
        return r;
    }
    // Unplugged by the byte count: the bytes up to it still reach the chip.
    std::uint64_t deliver = n;
    bool passes = false, reaches = false;
    if (config_.faults.unplug_after_bytes >= 0) {
        const auto limit = static_cast<std::uint64_t>(config_.faults.unplug_after_bytes);
        const std::uint64_t room = limit > host_bytes_ ? limit - host_bytes_ : 0;
        passes = deliver > room;
        reaches = deliver == room;
        deliver = std::min(deliver, room);
    }
    // An engine that stops taking data: the bytes up to the count go in, the
    // rest wait in vain.
    bool stalls = false;
    if (config_.faults.stall_after_bytes >= 0) {
        const auto limit = static_cast<std::uint64_t>(config_.faults.stall_after_bytes);
        const std::uint64_t room = limit > host_bytes_ ? limit - host_bytes_ : 0;
        stalls = deliver > room;
        deliver = std::min(deliver, room);
    }
    // Bytes that vanish on their way to the engine: [lost_from, lost_to) of this write.
    std::uint64_t lost_from = 0, lost_to = 0;
    const Faults::LoseBytes& lose = config_.faults.lose_bytes;
    if (n >= kLoseBytesMinWrite && ++large_writes_ == lose.write) {
        const std::uint64_t k = std::min<std::uint64_t>(lose.count, n);
        lost_from = lose.at == Faults::Where::Start ? 0
                    : lose.at == Faults::Where::End ? n - k
                                                    : (n - k) / 2;
        lost_to = lost_from + k;
    }

    // Packet by packet: each crosses the link once the link is free and the
    // buffer has room for what it brings, and is in the buffer once across.
    const std::int64_t deadline = timeout_ns > 0 ? now_ns_ + timeout_ns : kNoLimit;
    const std::size_t replies_before = unflushed_.size() + replies_.size();
    const std::uint64_t packet = facts_.packet_bytes;
    const std::uint64_t buffer = facts_.buffer_bytes;
    const std::int64_t per_byte = write_ns_per_byte();
    std::uint64_t off = 0;
    std::int64_t done_ns = now_ns_;
    while (off < deliver) {
        const std::uint64_t end = std::min(off + packet, deliver);
        const std::uint64_t a = std::clamp(lost_from, off, end);
        const std::uint64_t b = std::clamp(lost_to, off, end);
        const std::uint64_t kept = (a - off) + (end - b);
        std::int64_t start = std::max(now_ns_, link_free_ns_);
        if (bytes_in_ + kept > buffer)
            start = std::max(start, drain_time(bytes_in_ + kept - buffer - 1));
        const std::int64_t arrived = start + static_cast<std::int64_t>(end - off) * per_byte;
        if (arrived > deadline) {
            r.timed_out = true;
            break;
        }
        link_free_ns_ = arrived;
        host_bytes_ += end - off;
        feed(data + static_cast<std::size_t>(off), static_cast<std::size_t>(a - off), arrived);
        feed(data + static_cast<std::size_t>(b), static_cast<std::size_t>(end - b), arrived);
        off = end;
        done_ns = arrived;
        forget_drains();
    }
    r.taken = static_cast<DriverDword>(off);
    counters_.bytes_written += off;
    run_.bytes_written += off;
    if (unflushed_.size() + replies_.size() > replies_before)
        reply_awaited_ = true;
    if (stalls && off == deliver) {
        r.stalled = true;
        r.timed_out = timeout_ns > 0;
    }
    // The call returns once its last packet is in the buffer, or at its limit.
    r.end_ns = std::max(now_ns_, r.timed_out ? deadline : done_ns);
    if (wait)
        set_now(r.end_ns);
    if ((passes || reaches) && off == deliver) {
        plugged_ = false;
        r.status = passes ? kStatusIoError : kStatusOk;
    }
    return r;
}

DriverStatus ModuleModel::read(std::uint8_t* data, DriverDword n, DriverDword* got) {
    settle_replies();
    // Like the driver, a read of more than is queued waits for bytes on their
    // way; it never waits for bytes that no command will produce.
    while (visible_replies() < n) {
        std::int64_t next;
        if (visible_replies() < replies_.size())
            next = replies_[visible_replies()].visible_ns;
        else if (!unflushed_.empty())
            next = unflushed_since_ns_ + latency_timer_ns();
        else
            break;
        set_now(std::max(now_ns_, next));
        settle_replies();
    }
    const std::size_t count = std::min<std::size_t>(n, visible_replies());
    for (std::size_t i = 0; i < count; ++i) {
        data[i] = replies_.front().byte;
        replies_.pop_front();
    }
    *got = static_cast<DriverDword>(count);
    counters_.bytes_read += count;
    run_.bytes_read += count;
    if (count > 0 && reply_awaited_) {
        ++counters_.round_trips;
        ++run_.round_trips;
        reply_awaited_ = false;
    }
    return kStatusOk;
}

// ---- The channel's buffer --------------------------------------------------------

// Bytes in the buffer from `at_ns`, in order: taken by the serial
// transmitter, dropped (a bit mode not modelled), or decoded by the engine.
void ModuleModel::feed(const std::uint8_t* p, std::size_t n, std::int64_t at_ns) {
    if (n == 0)
        return;
    bytes_in_ += n;
    if (mode_ != Mode::Mpsse) {
        if (mode_ == Mode::Reset) {
            const std::int64_t start = std::max(engine_ns_, at_ns);
            drained(n, start, baud_, kSerialBitsPerByte);
            engine_ns_ = start + ClockingTimeNs(std::uint64_t{kSerialBitsPerByte} * n, baud_);
            counters_.serial_tx_bytes += n;
            run_.serial_tx_bytes += n;
        } else {
            drained(n, at_ns);
        }
        return;
    }
    std::size_t i = 0;
    while (i < n) {
        const std::uint64_t ignored_before = fpga_.ignored_total();
        const std::uint64_t bits_before = fpga_.bits_received();
        const std::int64_t starts_ns = std::max(engine_ns_, at_ns);
        // The engine waits for these bytes with the FPGA part-way through its
        // configuration: DCLK stands idle that long.
        const auto wait_for_bytes = [&] {
            if (at_ns > engine_ns_ && bits_before > 0 && bits_before < fpga_.config_bits())
                dclk_idle_ns_ += at_ns - engine_ns_;
            engine_ns_ = std::max(engine_ns_, at_ns);
        };
        if (data_left_ > 0) {
            // Data of a data command: the engine takes it byte by byte as
            // it clocks it out.
            const auto m = static_cast<std::size_t>(std::min<std::uint64_t>(data_left_, n - i));
            wait_for_bytes();
            fpga_.advance_to(engine_ns_);
            if (data_skipped_) {
                drained(m, engine_ns_);
            } else {
                drained(m, engine_ns_, rate_hz(), 8);
                run_data(p + i, m);
            }
            data_left_ -= static_cast<std::uint32_t>(m);
            i += m;
        } else {
            // A command runs once its fixed bytes are all there.
            pending_.push_back(p[i++]);
            const std::size_t fixed = FixedLength(pending_[0], high_speed());
            if (fixed != 0 && pending_.size() < fixed)
                continue;
            wait_for_bytes();
            fpga_.advance_to(engine_ns_);
            drained(pending_.size(), engine_ns_);
            // The engine works through the command's bytes; its effect
            // comes after them.
            engine_ns_ += static_cast<std::int64_t>(pending_.size()) * command_ns_per_byte();
            fpga_.advance_to(engine_ns_);
            run_command(pending_.data(), pending_.size());
            pending_.clear();
        }
        count_ignored(ignored_before);
        const std::uint64_t bits_after = fpga_.bits_received();
        if (bits_after < bits_before || (bits_before == 0 && bits_after > 0)) {
            // A configuration starts (its first bit is now, or nCONFIG began another).
            data_first_ns_ = bits_after > 0 ? starts_ns : -1;
            data_last_ns_ = bits_after > 0 ? engine_ns_ : -1;
            dclk_idle_ns_ = 0;
        } else if (bits_after > bits_before) {
            data_last_ns_ = engine_ns_;
        }
    }
}

// The clocks the FPGA ignored in reset since its count stood at `before`.
void ModuleModel::count_ignored(std::uint64_t before) {
    const std::uint64_t ignored = fpga_.ignored_total() - before;
    counters_.bits_ignored += ignored;
    run_.bits_ignored += ignored;
}

void ModuleModel::drained(std::uint64_t count, std::int64_t start_ns, std::uint32_t hz,
                          std::uint32_t bits) {
    if (count == 0)
        return;
    if (hz == 0 && !drains_.empty()) {
        Drain& last = drains_.back();
        if (last.hz == 0 && last.start_ns == start_ns) {
            last.count += count;
            drained_ += count;
            return;
        }
    }
    drains_.push_back(Drain{drained_, count, start_ns, hz, bits});
    drained_ += count;
}

// When byte `index` left the buffer. Bytes not drained yet are the fixed
// bytes of an incomplete command, never more than two, and the buffer's room
// is never asked about them.
std::int64_t ModuleModel::drain_time(std::uint64_t index) const {
    if (drains_.empty() || index < drains_.front().first || index >= drained_)
        return kLongAgo;
    auto it = std::upper_bound(drains_.begin(), drains_.end(), index,
                               [](std::uint64_t i, const Drain& d) { return i < d.first; });
    const Drain& d = *--it;
    if (d.hz == 0)
        return d.start_ns;
    return d.start_ns + ClockingTimeNs(std::uint64_t{d.bits} * (index - d.first), d.hz);
}

// Only the last buffer's worth of bytes can decide whether a packet fits.
void ModuleModel::forget_drains() {
    const std::uint64_t buffer = facts_.buffer_bytes;
    while (!drains_.empty() && drains_.front().first + drains_.front().count + buffer <= bytes_in_)
        drains_.pop_front();
}

void ModuleModel::drop_pending() {
    drained(pending_.size(), std::max(engine_ns_, now_ns_));
    pending_.clear();
    data_left_ = 0;
    data_skipped_ = false;
}

// ---- Replies ---------------------------------------------------------------

std::int64_t ModuleModel::reply_latency_ns() const {
    return high_speed() ? kHighSpeedReplyLatencyNs : kFullSpeedReplyLatencyNs;
}

std::int64_t ModuleModel::latency_timer_ns() const {
    if (bench_.pace() != Pace::Real)
        return kLatencyTimerNs;
    return static_cast<std::int64_t>(host_settings_.latency_ms) * 1000000;
}

std::int64_t ModuleModel::close_cost_ns() const {
    if (bench_.pace() != Pace::Real || !bench_.settings().library())
        return 0;
    return CloseCostNs(host_settings_.latency_ms);
}

std::int64_t ModuleModel::write_ns_per_byte() const {
    return high_speed() ? kHighSpeedWriteNsPerByte : kFullSpeedWriteNsPerByte;
}

std::int64_t ModuleModel::command_ns_per_byte() const {
    return high_speed() ? kHighSpeedCommandNsPerByte : kFullSpeedCommandNsPerByte;
}

void ModuleModel::emit(std::uint8_t byte) {
    if (config_.faults.no_answer)
        return;
    if (config_.faults.silent_after_bytes >= 0 &&
        host_bytes_ >= static_cast<std::uint64_t>(config_.faults.silent_after_bytes))
        return;
    const Faults::GarbageReplies& garbage = config_.faults.garbage_replies;
    if (garbage.after >= 0 && honest_replies_ >= static_cast<std::uint64_t>(garbage.after) &&
        !garbage.bytes.empty())
        byte = garbage.bytes[garbage_next_++ % garbage.bytes.size()];
    else
        ++honest_replies_;
    // The chip's latency timer sends what waits once it expires.
    if (!unflushed_.empty() && engine_ns_ >= unflushed_since_ns_ + latency_timer_ns())
        flush_replies(unflushed_since_ns_ + latency_timer_ns());
    if (unflushed_.empty())
        unflushed_since_ns_ = engine_ns_;
    unflushed_.push_back(byte);
}

void ModuleModel::flush_replies(std::int64_t at_ns) {
    const std::int64_t latency = reply_latency_ns();
    const std::int64_t base =
        at_ns + latency + static_cast<std::int64_t>(config_.faults.reply_latency_us) * 1000;
    std::size_t piece = config_.faults.split_replies;
    if (piece == 0 && bench_.pace() == Pace::Real && bench_.settings().library()) {
        // The driver library's IN requests: each carries its packets' data
        // less their two status bytes.
        const std::size_t packets = kInRequestBytes / facts_.packet_bytes;
        piece = kInRequestBytes - 2 * packets;
    }
    for (std::size_t i = 0; i < unflushed_.size(); ++i) {
        // Split replies: each piece reaches the host one packet interval later.
        const std::int64_t offset = piece ? static_cast<std::int64_t>(i / piece) * latency : 0;
        last_visible_ns_ = std::max(last_visible_ns_, base + offset);
        replies_.push_back(Reply{unflushed_[i], last_visible_ns_});
    }
    unflushed_.clear();
}

void ModuleModel::settle_replies() {
    if (!unflushed_.empty() && now_ns_ >= unflushed_since_ns_ + latency_timer_ns())
        flush_replies(unflushed_since_ns_ + latency_timer_ns());
}

std::size_t ModuleModel::visible_replies() const {
    std::size_t n = 0;
    while (n < replies_.size() && replies_[n].visible_ns <= now_ns_) ++n;
    return n;
}

// ---- Pins and clocking -----------------------------------------------------

bool ModuleModel::line(int bit) const {
    if (Bit(low_dir_, bit))
        return Bit(low_value_, bit);
    return false;  // DCLK and DATA0 have pull-downs
}

bool ModuleModel::driven(const BoardPin& pin) const {
    return Bit(pin.high ? high_dir_ : low_dir_, pin.bit);
}

bool ModuleModel::pin_level(const BoardPin& pin) const {
    return Bit(pin.high ? high_value_ : low_value_, pin.bit);
}

bool ModuleModel::nconfig_line() const {
    const BoardPin& pin = config_.board.nConfig;
    return driven(pin) ? pin_level(pin) != pin.inverted : true;
}

bool ModuleModel::user_reset_line() const {
    if (!config_.board.userReset)
        return false;
    const BoardPin& pin = *config_.board.userReset;
    return driven(pin) && pin_level(pin) != pin.inverted;
}

void ModuleModel::set_pins(bool high, std::uint8_t value, std::uint8_t direction) {
    const Board& board = config_.board;
    // The FPGA drives nSTATUS and CONF_DONE: a pin that drives them too
    // fights the FPGA's output.
    for (const auto& [pin, name] :
         {std::pair<const BoardPin&, const char*>{board.nStatus, "nSTATUS"},
          {board.confDone, "CONF_DONE"}}) {
        if (pin.high == high && Bit(direction, pin.bit)) {
            BoardPin plain = pin;
            plain.inverted = false;
            record_error(Hex(high ? kSetHighPins : kSetLowPins) + " " + Hex(value) + " " +
                         Hex(direction) + " would drive " + PinName(plain) +
                         ", which the board wires to the FPGA's " + name +
                         " output: the command was refused");
            return;
        }
    }
    const bool dclk = line(kDclk), data = line(kData0), ncfg = nconfig_line(),
               ures = user_reset_line();
    const bool changed = high ? (value != high_value_ || direction != high_dir_)
                              : (value != low_value_ || direction != low_dir_);
    (high ? high_value_ : low_value_) = value;
    (high ? high_dir_ : low_dir_) = direction;
    if (nconfig_line() != ncfg)
        fpga_.set_nconfig(nconfig_line(), engine_ns_);
    if (user_reset_line() != ures)
        fpga_.set_user_reset(user_reset_line());
    // A clock edge made by hand: the FPGA samples DATA0 as it was before.
    if (!dclk && line(kDclk))
        fpga_.clock_rising(data);
    if (changed && tracing() && pin_history_.size() < kMaxPinStatesKept)
        pin_history_.push_back({engine_ns_, low_value_, low_dir_, high_value_, high_dir_});
}

void ModuleModel::set_data0(bool level) {
    low_value_ =
        static_cast<std::uint8_t>((low_value_ & ~(1u << kData0)) | (level ? 1u << kData0 : 0u));
}

void ModuleModel::clock_bit(bool bit, bool out_on_rising) {
    // One clock cycle leaves the clock's idle level and returns to it. Data
    // for the falling edge is on the line before the cycle; data for the
    // rising edge changes at that edge, after the FPGA sampled the old level.
    if (!out_on_rising)
        set_data0(bit);
    bool clk = Bit(low_value_, kDclk);
    for (int transition = 0; transition < 2; ++transition) {
        clk = !clk;
        if (clk) {
            if (Bit(low_dir_, kDclk))
                fpga_.clock_rising(line(kData0));
            if (out_on_rising)
                set_data0(bit);
        }
    }
}

std::uint64_t ModuleModel::cycles_in_reset(std::uint64_t cycles) const {
    if (!Bit(low_dir_, kDclk))
        return 0;  // no edges reach the FPGA anyway
    return fpga_.cycles_in_reset(engine_ns_, rate_hz(), cycles);
}

// Clocking back to back at one rate is one run: its time is that of all its
// cycles together.
void ModuleModel::count_clocking(std::uint64_t cycles) {
    const std::uint32_t hz = rate_hz();
    if (hz != clock_run_hz_ || engine_ns_ != clock_run_end_ns_) {
        clock_run_start_ns_ = engine_ns_;
        clock_run_cycles_ = 0;
        clock_run_hz_ = hz;
    }
    clock_run_cycles_ += cycles;
    const std::int64_t end = clock_run_start_ns_ + ClockingTimeNs(clock_run_cycles_, hz);
    const std::int64_t ns = end - engine_ns_;
    counters_.bits_clocked += cycles;
    run_.bits_clocked += cycles;
    counters_.clocking_ns += ns;
    engine_ns_ = end;
    clock_run_end_ns_ = end;
}

void ModuleModel::clock_only(std::uint64_t cycles) {
    if (Bit(low_dir_, kDclk)) {
        // The cycles before nSTATUS rises are lost; the rest configure.
        const std::uint64_t lost = cycles_in_reset(cycles);
        fpga_.clock_constant(line(kData0), lost);
        if (lost < cycles) {
            fpga_.end_reset();
            fpga_.clock_constant(line(kData0), cycles - lost);
        }
    }
    count_clocking(cycles);
}

// Cycles [from, to) of the data's bits (cycle c is bit c % 8 of byte c / 8
// in the command's bit order).
void ModuleModel::clock_bits(const std::uint8_t* data, std::uint64_t from, std::uint64_t to,
                             bool out_on_rising, bool lsb_first) {
    auto bit = [&](std::uint64_t c) {
        const int i = static_cast<int>(c % 8);
        return Bit(data[static_cast<std::size_t>(c / 8)], lsb_first ? i : 7 - i);
    };
    std::uint64_t c = from;
    if (!out_on_rising && Bit(low_dir_, kDclk) && Bit(low_dir_, kData0)) {
        // The common case: every cycle hands the FPGA the bit just put on
        // DATA0, so whole bytes go over at once.
        while (c < to && c % 8 != 0) clock_bit(bit(c++), false);
        const std::uint64_t whole = (to - c) / 8;
        if (whole > 0) {
            fpga_.clock_bytes(data + static_cast<std::size_t>(c / 8),
                              static_cast<std::size_t>(whole), lsb_first);
            c += whole * 8;
            set_data0(bit(c - 1));
        }
    }
    while (c < to) clock_bit(bit(c++), out_on_rising);
}

void ModuleModel::clock_data(const std::uint8_t* data, std::size_t count, bool bits_mode,
                             std::size_t nbits, bool out_on_rising, bool lsb_first) {
    const std::uint64_t cycles = bits_mode ? nbits : std::uint64_t{8} * count;
    // The cycles before nSTATUS rises are lost; the rest configure.
    const std::uint64_t lost = cycles_in_reset(cycles);
    clock_bits(data, 0, lost, out_on_rising, lsb_first);
    if (lost < cycles) {
        fpga_.end_reset();
        clock_bits(data, lost, cycles, out_on_rising, lsb_first);
    }
    count_clocking(cycles);
}

// ---- Commands ------------------------------------------------------------------

void ModuleModel::run_data(const std::uint8_t* p, std::size_t n) {
    clock_data(p, n, false, 0, !(data_op_ & kDataOutOnFalling), (data_op_ & kDataLsbFirst) != 0);
}

// A command with all its fixed bytes, at engine_ns_. A data command leaves
// its data to come (data_left_).
void ModuleModel::run_command(const std::uint8_t* p, std::size_t n) {
    const std::uint8_t op = p[0];
    if (FixedLength(op, high_speed()) == 0) {  // rejected
        emit(kBadCommandAnswer);
        emit(op);
        return;
    }
    auto not_modelled = [&](std::size_t length) {
        record_error("MPSSE opcode " + Hex(op) + " is valid but not modelled; " +
                     std::to_string(length) + " byte(s) skipped");
    };

    if (IsDataCommand(op)) {
        const bool modelled = IsModelledDataOut(op);
        if (op & kDataBitMode) {
            if (modelled)
                clock_data(p + 2, 1, true, p[1] % 8u + 1u, !(op & kDataOutOnFalling),
                           (op & kDataLsbFirst) != 0);
            else
                not_modelled(n);
            return;
        }
        const std::uint32_t length = (p[1] | (p[2] << 8)) + 1u;
        const std::uint32_t data = (op & kDataWrite) ? length : 0;
        if (!modelled)
            not_modelled(n + data);
        data_left_ = data;
        data_op_ = op;
        data_skipped_ = !modelled;
        return;
    }

    switch (op) {
        case kSetLowPins:
        case kSetHighPins:
            set_pins(op == kSetHighPins, p[1], p[2]);
            return;
        case kReadLowPins:
        case kReadHighPins:
            emit(read_pins(op == kReadHighPins));
            return;
        case kSetDivisor:
            divisor_ = static_cast<std::uint16_t>(p[1] | (p[2] << 8));
            return;
        case kSendImmediate:
            if (!unflushed_.empty())
                flush_replies(engine_ns_);
            return;
        case kDivideBy5Off:
        case kDivideBy5On:
            divide_by_5_ = op == kDivideBy5On;
            return;
        case kClockBits:
            clock_only(p[1] % 8u + 1u);
            return;
        case kClockBytes:
            clock_only((static_cast<std::uint64_t>(p[1] | (p[2] << 8)) + 1u) * 8u);
            return;
        default:
            not_modelled(n);
            return;
    }
}

}  // namespace qv::sim::detail
