// The USB chip of a module: driver-side state, the USB link that carries
// written bytes to it, the MPSSE engine, the reply path to the host with its
// timing, and the trace.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "model.h"

namespace qv::sim::detail {
namespace {

// MPSSE opcodes the model executes.
constexpr std::uint8_t kSetLowPins = 0x80;      // value, direction
constexpr std::uint8_t kReadLowPins = 0x81;     // answers one byte
constexpr std::uint8_t kSetHighPins = 0x82;     // value, direction
constexpr std::uint8_t kReadHighPins = 0x83;    // answers one byte
constexpr std::uint8_t kSetDivisor = 0x86;      // low, high
constexpr std::uint8_t kSendImmediate = 0x87;   // flush answers to the host now
constexpr std::uint8_t kDivideBy5Off = 0x8A;    // high-speed chip only
constexpr std::uint8_t kDivideBy5On = 0x8B;     // high-speed chip only
constexpr std::uint8_t kClockBits = 0x8E;       // length: n+1 cycles, no data (high-speed)
constexpr std::uint8_t kClockBytes = 0x8F;      // length low, high: (n+1)*8 cycles (high-speed)
constexpr std::uint8_t kBadCommandAnswer = 0xFA;  // followed by the rejected opcode

// Fields of the data-shifting opcodes (0x10..0x3F).
constexpr std::uint8_t kDataOutOnFalling = 0x01;  // data changes on the falling edge
constexpr std::uint8_t kDataBitMode = 0x02;       // length counts bits, not bytes
constexpr std::uint8_t kDataLsbFirst = 0x08;
constexpr std::uint8_t kDataWrite = 0x10;
// Data-out commands the model executes: 0x10-0x13 and 0x18-0x1B.
constexpr std::uint8_t kDataOutMask = 0xF4;
constexpr std::uint8_t kDataOutPattern = 0x10;

// Low byte lines.
constexpr int kDclk = 0;
constexpr int kData0 = 1;
constexpr int kNConfig = 2;
constexpr int kNStatus = 3;
constexpr int kConfDone = 4;
constexpr int kUserReset = 7;

constexpr DriverStatus kStatusInvalidBaudRate = 7;

std::string Hex(unsigned v, int digits = 2) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*X", digits, v);
    return buf;
}

bool Bit(std::uint8_t v, int bit) { return (v >> bit) & 1u; }

// Valid opcodes the model does not execute, with their length in bytes given
// the bytes seen so far (0 = not known yet). Returns false for an opcode the
// engine rejects.
bool UnmodelledLength(std::uint8_t op, bool high_speed, const std::uint8_t* p, std::size_t avail,
                      std::size_t* length) {
    *length = 0;
    if (op >= 0x10 && op <= 0x3F) {  // data shifting with a read or an unused edge bit
        const bool writes = op & kDataWrite;
        if (op & kDataBitMode) {
            *length = 2 + (writes ? 1 : 0);
        } else if (avail >= 3) {
            const std::size_t n = (p[1] | (p[2] << 8)) + 1u;
            *length = 3 + (writes ? n : 0);
        }
        return true;
    }
    switch (op) {
        case 0x4A: case 0x4B: case 0x4E: case 0x4F:  // TMS
        case 0x6A: case 0x6B: case 0x6E: case 0x6F:
            *length = 3;
            return true;
        case 0x84: case 0x85:  // loopback on/off
        case 0x88: case 0x89:  // wait on I/O high/low
            *length = 1;
            return true;
        case 0x8C: case 0x8D:  // three-phase clocking on/off
        case 0x94: case 0x95:  // clock until GPIOL1
        case 0x96: case 0x97:  // adaptive clocking on/off
            *length = 1;
            return high_speed;
        case 0x9C: case 0x9D:  // clock bytes until GPIOL1
        case 0x9E:             // drive-zero mode
            *length = 3;
            return high_speed;
        default:
            return false;
    }
}

}  // namespace

ModuleModel::ModuleModel(BenchModel& bench, const ModuleConfig& config)
    : bench_(bench),
      config_(config),
      fpga_(config.config_bits, config.faults.conf_done_stuck,
            config.faults.nstatus_falls_after_byte, config.configured) {
    run_dclk_hz_ = rate_hz();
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
        if (e.call == "FT_Write" && e.status == kStatusOk) out.push_back(e.bytes);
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
    return r;
}

std::int64_t ModuleModel::now_ns() const {
    std::lock_guard<std::mutex> lock(bench_.mutex());
    return now_ns_;
}

void ModuleModel::advance_ns(std::int64_t ns) {
    std::lock_guard<std::mutex> lock(bench_.mutex());
    if (ns > 0) now_ns_ += ns;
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

std::uint8_t ModuleModel::pins_now() const {
    std::uint8_t v = 0;
    for (int bit = 0; bit < 8; ++bit) {
        bool level;
        if (Bit(low_dir_, bit))
            level = Bit(low_value_, bit);  // outputs read back as driven
        else if (bit == kNStatus)
            level = fpga_.nstatus();
        else if (bit == kConfDone)
            level = fpga_.conf_done();
        else
            level = line(bit);
        if (level) v = static_cast<std::uint8_t>(v | (1u << bit));
    }
    return v;
}

void ModuleModel::unplug() {
    std::lock_guard<std::mutex> lock(bench_.mutex());
    plugged_ = false;
}

// ---- Host time ---------------------------------------------------------------

void ModuleModel::idle_gap_locked(std::chrono::steady_clock::time_point wall) {
    if (!called_) return;
    const std::int64_t gap =
        std::chrono::duration_cast<std::chrono::nanoseconds>(wall - last_call_wall_).count();
    if (gap >= kHostIdleMinGapNs) now_ns_ += gap;
}

void ModuleModel::call_ended_locked(std::chrono::steady_clock::time_point wall) {
    last_call_wall_ = wall;
    called_ = true;
}

// ---- Trace -----------------------------------------------------------------

void ModuleModel::count(CallKind call) {
    ++counters_.calls[static_cast<std::size_t>(call)];
    ++run_.calls[static_cast<std::size_t>(call)];
}

void ModuleModel::record(CallKind call, std::string detail, DriverStatus status,
                         std::vector<std::uint8_t> bytes) {
    count(call);
    if (!TracingOn()) return;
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
    if (!TracingOn()) return;
    TraceEvent e;
    e.call = "error";
    e.detail = text;
    e.status = 0;
    e.time_ns = now_ns_;
    trace_.add(std::move(e));
}

// ---- Driver side -----------------------------------------------------------

bool ModuleModel::count_call() {
    if (!plugged_) return false;
    ++calls_on_module_;
    if (config_.faults.unplug_after_calls >= 0 &&
        calls_on_module_ > config_.faults.unplug_after_calls) {
        plugged_ = false;
        return false;
    }
    return true;
}

DriverStatus ModuleModel::open() {
    if (open_ || config_.faults.open_fails) return kStatusDeviceNotOpened;
    open_ = true;
    // A fresh session: the chip is in its normal mode with nothing queued.
    // Pin levels and the FPGA keep their state.
    mode_ = Mode::Reset;
    drop_pending();
    unflushed_.clear();
    replies_.clear();
    reply_awaited_ = false;
    engine_ns_ = std::max(engine_ns_, now_ns_);
    // The run begins with this call (its cost is on the clock already).
    run_ = Tally{};
    run_open_ns_ = now_ns_ - kCallCostNs;
    return kStatusOk;
}

DriverStatus ModuleModel::close() {
    if (open_) {
        run_close_ns_ = now_ns_;
        run_dclk_hz_ = rate_hz();
    }
    open_ = false;
    return kStatusOk;
}

// The MPSSE state (clock, pins, mode) stays as it is.
DriverStatus ModuleModel::reset() { return kStatusOk; }

DriverStatus ModuleModel::set_baud_rate(DriverDword baud) {
    return baud == 0 ? kStatusInvalidBaudRate : kStatusOk;
}

DriverStatus ModuleModel::set_bit_mode(DriverByte /*mask*/, DriverByte mode) {
    if (mode == kBitModeReset) {
        mode_ = Mode::Reset;
        drop_pending();
    } else if (mode == kBitModeMpsse) {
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
    if (fails_from >= 1 && queue_status_calls_ >= fails_from) return kStatusIoError;
    *rx = static_cast<DriverDword>(visible_replies());
    return kStatusOk;
}

DriverStatus ModuleModel::write(const std::uint8_t* data, DriverDword n, DriverDword* written) {
    if (config_.faults.write_fails_with_status != 0) {
        *written = 0;
        return config_.faults.write_fails_with_status;
    }
    // Unplugged by the byte count: the bytes up to it still reach the chip.
    std::uint64_t deliver = n;
    bool passes = false, reaches = false;
    if (config_.faults.unplug_after_bytes >= 0) {
        const auto limit = static_cast<std::uint64_t>(config_.faults.unplug_after_bytes);
        const std::uint64_t room = limit > bytes_in_ ? limit - bytes_in_ : 0;
        passes = deliver > room;
        reaches = deliver == room;
        deliver = std::min(deliver, room);
    }
    *written = static_cast<DriverDword>(deliver);
    counters_.bytes_written += deliver;
    run_.bytes_written += deliver;
    const std::size_t before = unflushed_.size() + replies_.size();
    deliver_bytes(data, static_cast<std::size_t>(deliver));
    if (unflushed_.size() + replies_.size() > before) reply_awaited_ = true;
    if (passes || reaches) {
        plugged_ = false;
        return passes ? kStatusIoError : kStatusOk;
    }
    // The driver holds a bounded backlog: beyond it the write returns when
    // the chip has executed enough (the host's clock waits that long).
    forget_executed(now_ns_);
    if (bytes_in_ - executed_base_ > kDriverWriteAheadBytes) {
        now_ns_ = std::max(now_ns_, time_executed(bytes_in_ - kDriverWriteAheadBytes));
        forget_executed(now_ns_);
    }
    return kStatusOk;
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
            next = unflushed_since_ns_ + kLatencyTimerNs;
        else
            break;
        now_ns_ = std::max(now_ns_, next);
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

// ---- The USB link and the record of executed bytes -----------------------------

void ModuleModel::deliver_bytes(const std::uint8_t* data, std::size_t n) {
    if (n == 0) return;
    const std::int64_t per_byte = write_ns_per_byte();
    const std::int64_t start = std::max(link_free_ns_, now_ns_);
    link_free_ns_ = start + static_cast<std::int64_t>(n) * per_byte;
    bytes_in_ += n;
    if (mode_ != Mode::Mpsse) {  // not commands outside MPSSE mode: dropped on arrival
        retire(n, link_free_ns_);
        return;
    }
    if (pending_.empty()) {
        arrive_base_ns_ = start;
        const std::size_t used = execute(data, n);
        pending_.assign(data + used, data + n);
    } else {
        // The start of a command came in an earlier write.
        arrive_base_ns_ = start - static_cast<std::int64_t>(pending_.size()) * per_byte;
        pending_.insert(pending_.end(), data, data + n);
        const std::size_t used = execute(pending_.data(), pending_.size());
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
    }
}

void ModuleModel::start_command(std::size_t end_index) {
    const std::int64_t arrived =
        arrive_base_ns_ + static_cast<std::int64_t>(end_index) * write_ns_per_byte();
    engine_ns_ = std::max(engine_ns_, arrived);
}

void ModuleModel::retire(std::uint64_t bytes, std::int64_t at_ns) {
    retired_ += bytes;
    if (!executed_.empty()) {
        Executed& last = executed_.back();
        if (at_ns <= last.end_ns) {  // ends with (or, dropped, before) the one before
            last.total = retired_;
            return;
        }
    }
    executed_.push_back(Executed{at_ns, retired_});
}

void ModuleModel::forget_executed(std::int64_t by_ns) {
    while (!executed_.empty() && executed_.front().end_ns <= by_ns) {
        executed_base_ = executed_.front().total;
        executed_.pop_front();
    }
}

std::int64_t ModuleModel::time_executed(std::uint64_t total) const {
    for (const Executed& e : executed_)
        if (e.total >= total) return e.end_ns;
    // The rest belongs to a command still incomplete: nothing to wait for.
    return executed_.empty() ? now_ns_ : executed_.back().end_ns;
}

void ModuleModel::drop_pending() {
    retire(pending_.size(), now_ns_);
    pending_.clear();
}

// ---- Replies ---------------------------------------------------------------

std::int64_t ModuleModel::reply_latency_ns() const {
    return high_speed() ? kHighSpeedReplyLatencyNs : kFullSpeedReplyLatencyNs;
}

std::int64_t ModuleModel::write_ns_per_byte() const {
    return high_speed() ? kHighSpeedWriteNsPerByte : kFullSpeedWriteNsPerByte;
}

void ModuleModel::emit(std::uint8_t byte) {
    if (config_.faults.no_answer) return;
    if (config_.faults.silent_after_bytes >= 0 &&
        bytes_in_ >= static_cast<std::uint64_t>(config_.faults.silent_after_bytes))
        return;
    // The chip's latency timer sends what waits once it expires.
    if (!unflushed_.empty() && engine_ns_ >= unflushed_since_ns_ + kLatencyTimerNs)
        flush_replies(unflushed_since_ns_ + kLatencyTimerNs);
    if (unflushed_.empty()) unflushed_since_ns_ = engine_ns_;
    unflushed_.push_back(byte);
}

void ModuleModel::flush_replies(std::int64_t at_ns) {
    const std::int64_t latency = reply_latency_ns();
    const std::int64_t base =
        at_ns + latency + static_cast<std::int64_t>(config_.faults.reply_latency_us) * 1000;
    const std::size_t piece = config_.faults.split_replies;
    for (std::size_t i = 0; i < unflushed_.size(); ++i) {
        // Split replies: each piece reaches the host one packet interval later.
        const std::int64_t offset = piece ? static_cast<std::int64_t>(i / piece) * latency : 0;
        last_visible_ns_ = std::max(last_visible_ns_, base + offset);
        replies_.push_back(Reply{unflushed_[i], last_visible_ns_});
    }
    unflushed_.clear();
}

void ModuleModel::settle_replies() {
    if (!unflushed_.empty() && now_ns_ >= unflushed_since_ns_ + kLatencyTimerNs)
        flush_replies(unflushed_since_ns_ + kLatencyTimerNs);
}

std::size_t ModuleModel::visible_replies() const {
    std::size_t n = 0;
    while (n < replies_.size() && replies_[n].visible_ns <= now_ns_) ++n;
    return n;
}

// ---- Pins and clocking -----------------------------------------------------

bool ModuleModel::line(int bit) const {
    if (Bit(low_dir_, bit)) return Bit(low_value_, bit);
    return bit == kNConfig;  // nCONFIG has a pull-up; other undriven lines read low
}

void ModuleModel::set_low_pins(std::uint8_t value, std::uint8_t direction) {
    const bool dclk = line(kDclk), data = line(kData0), ncfg = line(kNConfig),
               ures = line(kUserReset);
    low_value_ = value;
    low_dir_ = direction;
    if (line(kNConfig) != ncfg) fpga_.set_nconfig(line(kNConfig));
    if (line(kUserReset) != ures) fpga_.set_user_reset(line(kUserReset));
    // A clock edge made by hand: the FPGA samples DATA0 as it was before.
    if (!dclk && line(kDclk)) fpga_.clock_rising(data);
}

void ModuleModel::set_data0(bool level) {
    low_value_ =
        static_cast<std::uint8_t>((low_value_ & ~(1u << kData0)) | (level ? 1u << kData0 : 0u));
}

void ModuleModel::clock_bit(bool bit, bool out_on_rising) {
    // One clock cycle leaves the clock's idle level and returns to it. Data
    // for the falling edge is on the line before the cycle; data for the
    // rising edge changes at that edge, after the FPGA sampled the old level.
    if (!out_on_rising) set_data0(bit);
    bool clk = Bit(low_value_, kDclk);
    for (int transition = 0; transition < 2; ++transition) {
        clk = !clk;
        if (clk) {
            if (Bit(low_dir_, kDclk)) fpga_.clock_rising(line(kData0));
            if (out_on_rising) set_data0(bit);
        }
    }
}

void ModuleModel::count_clocking(std::uint64_t cycles) {
    const std::int64_t ns = ClockingTimeNs(cycles, rate_hz());
    counters_.bits_clocked += cycles;
    run_.bits_clocked += cycles;
    counters_.clocking_ns += ns;
    engine_ns_ += ns;
}

void ModuleModel::clock_only(std::uint64_t cycles) {
    if (Bit(low_dir_, kDclk)) fpga_.clock_constant(line(kData0), cycles);
    count_clocking(cycles);
}

void ModuleModel::clock_data(const std::uint8_t* data, std::size_t count, bool bits_mode,
                             std::size_t nbits, bool out_on_rising, bool lsb_first) {
    std::uint64_t cycles = 0;
    if (bits_mode) {
        for (std::size_t i = 0; i < nbits; ++i)
            clock_bit(Bit(data[0], lsb_first ? static_cast<int>(i) : 7 - static_cast<int>(i)),
                      out_on_rising);
        cycles = nbits;
    } else if (!out_on_rising && Bit(low_dir_, kDclk) && Bit(low_dir_, kData0)) {
        // The common case: every cycle hands the FPGA the bit just put on
        // DATA0, so whole bytes go over at once.
        fpga_.clock_bytes(data, count, lsb_first);
        if (count > 0) set_data0(Bit(data[count - 1], lsb_first ? 7 : 0));
        cycles = static_cast<std::uint64_t>(count) * 8;
    } else {
        for (std::size_t k = 0; k < count; ++k)
            for (int i = 0; i < 8; ++i)
                clock_bit(Bit(data[k], lsb_first ? i : 7 - i), out_on_rising);
        cycles = static_cast<std::uint64_t>(count) * 8;
    }
    count_clocking(cycles);
}

// ---- Command decoding --------------------------------------------------------

std::size_t ModuleModel::execute(const std::uint8_t* buf, std::size_t size) {
    std::size_t at = 0;
    while (at < size) {
        const std::size_t used = execute_one(buf + at, size - at, at);
        if (used == 0) break;  // the rest of the command comes in a later write
        at += used;
        retire(used, engine_ns_);
    }
    return at;
}

// `at` is the command's index in the buffer, for its arrival time.
std::size_t ModuleModel::execute_one(const std::uint8_t* p, std::size_t avail, std::size_t at) {
    const std::uint8_t op = p[0];
    auto bad_command = [&] {
        start_command(at + 1);
        emit(kBadCommandAnswer);
        emit(op);
        return std::size_t{1};
    };

    if ((op & kDataOutMask) == kDataOutPattern) {
        const bool out_on_rising = !(op & kDataOutOnFalling);
        const bool lsb_first = op & kDataLsbFirst;
        if (op & kDataBitMode) {
            if (avail < 3) return 0;
            start_command(at + 3);
            clock_data(p + 2, 1, true, p[1] % 8u + 1u, out_on_rising, lsb_first);
            return 3;
        }
        if (avail < 3) return 0;
        const std::size_t n = (p[1] | (p[2] << 8)) + 1u;
        if (avail < 3 + n) return 0;
        start_command(at + 3 + n);
        clock_data(p + 3, n, false, 0, out_on_rising, lsb_first);
        return 3 + n;
    }

    switch (op) {
        case kSetLowPins:
            if (avail < 3) return 0;
            start_command(at + 3);
            set_low_pins(p[1], p[2]);
            return 3;
        case kReadLowPins:
            start_command(at + 1);
            emit(pins_now());
            return 1;
        case kSetHighPins:
            if (avail < 3) return 0;
            start_command(at + 3);
            high_value_ = p[1];
            high_dir_ = p[2];
            return 3;
        case kReadHighPins:
            start_command(at + 1);
            emit(static_cast<std::uint8_t>(high_value_ & high_dir_));  // inputs read low
            return 1;
        case kSetDivisor:
            if (avail < 3) return 0;
            start_command(at + 3);
            divisor_ = static_cast<std::uint16_t>(p[1] | (p[2] << 8));
            return 3;
        case kSendImmediate:
            start_command(at + 1);
            if (!unflushed_.empty()) flush_replies(engine_ns_);
            return 1;
        case kDivideBy5Off:
        case kDivideBy5On:
            if (!high_speed()) return bad_command();
            start_command(at + 1);
            divide_by_5_ = op == kDivideBy5On;
            return 1;
        case kClockBits:
            if (!high_speed()) return bad_command();
            if (avail < 2) return 0;
            start_command(at + 2);
            clock_only(p[1] % 8u + 1u);
            return 2;
        case kClockBytes:
            if (!high_speed()) return bad_command();
            if (avail < 3) return 0;
            start_command(at + 3);
            clock_only((static_cast<std::uint64_t>(p[1] | (p[2] << 8)) + 1u) * 8u);
            return 3;
        default:
            break;
    }

    std::size_t length = 0;
    if (!UnmodelledLength(op, high_speed(), p, avail, &length)) return bad_command();
    if (length == 0 || avail < length) return 0;
    start_command(at + length);
    record_error("MPSSE opcode " + Hex(op) + " is valid but not modelled; " +
                 std::to_string(length) + " byte(s) skipped");
    return length;
}

}  // namespace qv::sim::detail
