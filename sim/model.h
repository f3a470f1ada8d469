// Inside the simulated module: the FPGA, the USB chip with its MPSSE engine,
// and the bench that holds them and the modelled clocks. Not part of the
// public interface; the driver calls of SimulatedDriver (driver.cpp) are the
// way in.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim.h"

namespace qv::sim::detail {

// What a simulated driver keeps for every bench it holds: whether the
// modules trace, the bounds of their traces, and whether host idle time
// counts as modelled time. Read by the models as they go; set from any
// thread.
struct Settings {
    std::atomic<bool> tracing{true};
    std::atomic<bool> host_idle_advances_time{false};
    std::atomic<bool> library_timing{false};
    std::atomic<std::size_t> trace_max_events{TraceLimits{}.events};
    std::atomic<std::size_t> trace_max_bytes{TraceLimits{}.bytes};

    bool tracing_on() const { return tracing.load(std::memory_order_relaxed); }
    bool host_idle() const { return host_idle_advances_time.load(std::memory_order_relaxed); }
    bool library() const { return library_timing.load(std::memory_order_relaxed); }
};

// A trace bounded by the driver's trace limits: adding an event beyond them
// drops the oldest eighth of the bound (in events and in bytes) at once, so
// dropping costs a constant per event on average.
class TraceLog {
  public:
    explicit TraceLog(const Settings& settings) : settings_(settings) {}
    const std::vector<TraceEvent>& events() const { return events_; }
    void add(TraceEvent event);
    // The newest event, or null; its repeat count may be raised.
    TraceEvent* last() { return events_.empty() ? nullptr : &events_.back(); }
    void clear();  // the dropped count too
    std::uint64_t dropped() const { return dropped_; }

  private:
    static std::size_t Cost(const TraceEvent& e);
    const Settings& settings_;
    std::vector<TraceEvent> events_;
    std::size_t bytes_ = 0;
    std::uint64_t dropped_ = 0;
};

// The nine driver calls, as counted and traced.
enum class CallKind : std::uint8_t {
    ListDevices,
    OpenEx,
    Close,
    ResetDevice,
    SetBaudRate,
    GetQueueStatus,
    Write,
    Read,
    SetBitMode,
};
constexpr std::size_t kCallKinds = 9;
const char* CallName(CallKind kind);

// Counts kept per module (since the counters were reset, and for the last
// run) and per bench.
struct Tally {
    std::array<std::uint64_t, kCallKinds> calls{};
    std::uint64_t bytes_written = 0;
    std::uint64_t bytes_read = 0;
    std::uint64_t round_trips = 0;
    std::uint64_t bits_clocked = 0;
    std::int64_t clocking_ns = 0;
    std::uint64_t serial_tx_bytes = 0;
    std::uint64_t bits_ignored = 0;
};
std::map<std::string, std::uint64_t> CallMap(const std::array<std::uint64_t, kCallKinds>& calls);
Counters ToCounters(const Tally& t, std::int64_t modelled_ns);

// Passive-serial side of the FPGA. Its time is the engine's: the module
// moves it forward (advance_to) before each command and at each driver call,
// so a long enough nCONFIG pulse resets it and nSTATUS rises when its delay
// has passed.
class FpgaModel final : public Fpga {
  public:
    // `configured`: powered up already in user mode (see ModuleConfig::configured).
    FpgaModel(const Settings& settings, std::uint64_t config_bits, Stuck conf_done_stuck,
              std::int64_t nstatus_falls_after_byte, bool configured, const FpgaTiming& timing);

    // Level changes of the lines the chip drives, at a modelled time.
    void set_nconfig(bool level, std::int64_t at_ns);
    void set_user_reset(bool level);
    // Modelled time has reached `ns`: an nCONFIG pulse that has lasted tCFG
    // resets the device; nSTATUS rises if its delay has passed.
    void advance_to(std::int64_t ns);
    // Of `cycles` DCLK cycles at `hz` from `start_ns`, how many start while
    // the device takes no data (all of them while nCONFIG is low; those
    // before nSTATUS rises after it); the clocking functions ignore them.
    std::uint64_t cycles_in_reset(std::int64_t start_ns, std::uint32_t hz,
                                  std::uint64_t cycles) const;
    // Leaves the reset that follows nCONFIG's rise now (nSTATUS rises), once
    // the cycles before it are ignored.
    void end_reset();
    // DCLK cycles ignored after nCONFIG rose and before nSTATUS did, over the
    // device's life.
    std::uint64_t ignored_total() const { return ignored_total_; }
    // A rising DCLK edge with DATA0 at `data`.
    void clock_rising(bool data);
    // Eight rising edges per byte, DATA0 following the byte's bits from bit 0
    // up (`lsb_first`) or from bit 7 down: the same as 8 * n clock_rising()
    // calls, whole bytes at a time where nothing can change within one.
    void clock_bytes(const std::uint8_t* data, std::size_t n, bool lsb_first);
    // `cycles` rising edges with DATA0 held at `data`.
    void clock_constant(bool data, std::uint64_t cycles);

    bool conf_done() const override;
    bool nstatus() const override;
    std::uint64_t bits_received() const override { return bits_; }
    const std::vector<std::uint8_t>& captured() const override { return captured_; }
    std::uint32_t captured_crc32() const override;
    std::uint32_t design_resets() const override { return design_resets_; }
    std::uint64_t config_bits() const override { return config_bits_; }
    std::uint64_t clocks_after_conf_done() const override { return init_clocks_; }
    std::uint64_t bits_ignored() const override { return bits_ignored_; }
    bool user_mode() const override;
    const FpgaTiming& timing() const override { return timing_; }
    std::int64_t last_nconfig_pulse_ns() const override { return last_pulse_ns_; }
    std::uint64_t nconfig_pulses_ignored() const override { return pulses_ignored_; }
    std::uint64_t clocks_while_nconfig_low() const override { return clocks_while_low_; }

  private:
    void check_nstatus_fault();
    // nCONFIG has been low for tCFG: the device is cleared and held in reset.
    void enter_reset();
    // No data is taken: nCONFIG is low, or nSTATUS has not risen after it.
    bool deaf() const { return nconfig_low_ || in_reset_; }
    void ignore(std::uint64_t cycles);
    // One configuration bit (DATA0 at a rising edge), and whole bytes of them
    // (their bits in the order they arrive, bit 0 first).
    void take_bit(bool data);
    void take_bytes(const std::uint8_t* data, std::size_t n);
    // A configuration starts: nothing captured, and whether its bytes are kept.
    void start_capture();
    // Whole bytes that may be taken at once from here: 0 unless the stream
    // is at a byte boundary with a full byte before the end of the
    // configuration and before the nSTATUS fault's byte.
    std::uint64_t whole_bytes_ahead() const;

    const Settings& settings_;
    const std::uint64_t config_bits_;
    const Stuck stuck_;
    const std::int64_t nstatus_falls_after_byte_;
    const FpgaTiming timing_;
    bool nconfig_low_ = false;  // the line as the chip drives it
    std::int64_t low_since_ns_ = 0;
    bool in_reset_ = false;   // cleared by a long enough pulse, nSTATUS not risen since
    bool releasing_ = false;  // nCONFIG is high again: nSTATUS rises at release_ns_
    std::int64_t release_ns_ = 0;
    std::int64_t last_pulse_ns_ = -1;
    std::uint64_t pulses_ignored_ = 0;
    std::uint64_t clocks_while_low_ = 0;
    std::uint64_t bits_ignored_ = 0;  // since nCONFIG last fell
    std::uint64_t ignored_total_ = 0;
    bool error_ = false;       // nSTATUS pulled low by a configuration error
    bool configured_ = false;  // all configuration bits arrived
    bool user_reset_ = false;
    std::uint64_t bits_ = 0;
    std::uint64_t init_clocks_ = 0;  // clocks after CONF_DONE (initialisation)
    // The bytes received: kept when tracing was on as the configuration
    // started; their CRC always (of the whole bytes, then the partial one).
    bool keep_captured_ = true;
    std::vector<std::uint8_t> captured_;
    std::uint32_t crc_ = 0;
    std::uint8_t partial_ = 0;  // the byte whose bits are arriving
    unsigned partial_bits_ = 0;
    std::uint32_t design_resets_ = 0;
};

class BenchModel;

// One module: its USB chip (driver-side state, the channel's buffer and its
// MPSSE engine or serial transmitter) and its FPGA.
class ModuleModel final : public Module {
  public:
    ModuleModel(BenchModel& bench, const ModuleConfig& config);

    // Module interface (tests).
    const ModuleConfig& config() const override { return config_; }
    int channel() const override { return channel_; }
    bool has_mpsse() const override { return has_mpsse_; }
    const Fpga& fpga() const override { return fpga_; }
    bool is_open() const override;
    bool plugged() const override;
    const std::vector<TraceEvent>& trace() const override { return trace_.events(); }
    std::uint64_t trace_dropped() const override;
    std::vector<std::vector<std::uint8_t>> writes() const override;
    std::vector<std::string> errors() const override;
    Counters counters() const override;
    void clear_trace() override;
    RunFigures last_run() const override;
    std::int64_t now_ns() const override;
    void advance_ns(std::int64_t ns) override;
    std::uint32_t clock_hz() const override;
    bool mpsse_mode() const override;
    std::uint8_t low_pins() const override;
    std::uint8_t high_pins() const override;
    std::vector<PinState> pin_history() const override;
    void unplug() override;

    // Driver side; the bench's mutex is held by the caller.
    bool open_locked() const { return open_; }
    bool plugged_locked() const { return plugged_; }
    Counters counters_locked() const;
    RunFigures last_run_locked() const;
    std::int64_t clock_locked() const { return now_ns_; }
    void advance_locked(std::int64_t ns) { set_now(now_ns_ + ns); }
    void raise_clock_locked(std::int64_t t) { set_now(std::max(now_ns_, t)); }
    // Host idle time: the wall time the last call on the module ended.
    void idle_gap_locked(std::chrono::steady_clock::time_point wall);
    void call_ended_locked(std::chrono::steady_clock::time_point wall);
    const Tally& tally_locked() const { return counters_; }
    // Counts a call on the module; false when it is (or has just become) unplugged.
    bool count_call();
    DriverStatus open();
    DriverStatus close();
    // In real pace with the library's timing: the time a close takes.
    std::int64_t close_cost_ns() const;
    DriverStatus reset();
    DriverStatus set_baud_rate(DriverDword baud);
    DriverStatus set_bit_mode(DriverByte mask, DriverByte mode);
    DriverStatus queue_status(DriverDword* rx);
    // The bytes as the chip takes them, within a modelled time limit (0:
    // none, as FT_Write); see WriteTransfer.
    // `wait`: the host waits for it (its clock moves to the transfer's end).
    TransferResult transfer(const std::uint8_t* data, DriverDword n, std::int64_t timeout_ns,
                            bool wait = true);
    DriverStatus read(std::uint8_t* data, DriverDword n, DriverDword* got);
    std::uint8_t pins_now() const;  // low_pins() with the lock held
    // The pins of one byte as a read command answers them (lock held).
    std::uint8_t read_pins(bool high) const;
    const std::vector<std::string>& errors_locked() const { return errors_; }
    std::uint32_t rate_hz() const;  // clock_hz() with the lock held
    bool fails_count() const { return config_.faults.count_fails; }
    bool fails_lookup(std::int64_t index) const {
        return config_.faults.lookup_fails_for_index == index;
    }

    // What the host set on its handle with FT_SetTimeouts and
    // FT_SetLatencyTimer (an open puts back no limits and the chip's 16 ms),
    // and how many calls set them since the bench was installed.
    struct HostSettings {
        DriverDword read_ms = 0;  // 0: no limit
        DriverDword write_ms = 0;
        std::uint64_t timeouts_calls = 0;
        DriverByte latency_ms = 16;
        std::uint64_t latency_calls = 0;
        std::uint64_t stalled_writes = 0;  // writes that met an engine that stopped taking data
    };
    HostSettings& host_settings() { return host_settings_; }
    const HostSettings& host_settings() const { return host_settings_; }
    bool refuses_timeouts() const { return config_.faults.timeouts_refused; }

    // Whether the driver's modules trace now.
    bool tracing() const;
    // Counts a call and, while tracing is on, traces it.
    void record(CallKind call, std::string detail, DriverStatus status,
                std::vector<std::uint8_t> bytes = {});
    void count(CallKind call);  // counts a call without tracing it
    void record_error(const std::string& text);
    std::uint64_t trace_dropped_locked() const { return trace_.dropped(); }
    std::size_t trace_events_locked() const { return trace_.events().size(); }

  private:
    enum class Mode { Reset, Mpsse, Other };  // Reset: the serial port
    struct Reply {
        std::uint8_t byte;
        std::int64_t visible_ns;
    };
    // When bytes left the channel's buffer: byte first + k at
    // start_ns + ClockingTimeNs(bits * k, hz), or all at start_ns (hz 0).
    struct Drain {
        std::uint64_t first;
        std::uint64_t count;
        std::int64_t start_ns;
        std::uint32_t hz;
        std::uint32_t bits;
    };

    // The host's clock moves; the FPGA follows.
    void set_now(std::int64_t t);
    // The USB link and the channel's buffer.
    void feed(const std::uint8_t* data, std::size_t n, std::int64_t at_ns);
    void drained(std::uint64_t count, std::int64_t start_ns, std::uint32_t hz = 0,
                 std::uint32_t bits = 0);
    std::int64_t drain_time(std::uint64_t index) const;
    void forget_drains();
    // The engine: a command whose fixed bytes are all there, and the data of
    // a data command as it comes.
    void run_command(const std::uint8_t* p, std::size_t n);
    void run_data(const std::uint8_t* p, std::size_t n);
    void drop_pending();
    void emit(std::uint8_t byte);
    void flush_replies(std::int64_t at_ns);
    void settle_replies();  // applies the latency timer at the current time
    std::size_t visible_replies() const;
    // 0x80 (low byte) or 0x82 (high byte): refused when it would drive a
    // pin the board uses as an input.
    void set_pins(bool high, std::uint8_t value, std::uint8_t direction);
    bool line(int bit) const;  // level of DCLK or DATA0 (low-byte bits) as the FPGA sees it
    bool driven(const BoardPin& pin) const;
    bool pin_level(const BoardPin& pin) const;
    // The FPGA's nCONFIG and USER_RESET lines through the board's wiring:
    // a pin not driven leaves nCONFIG high (its pull-up) and USER_RESET
    // released.
    bool nconfig_line() const;
    bool user_reset_line() const;
    void set_data0(bool level);
    void clock_bit(bool bit, bool out_on_rising);
    void clock_only(std::uint64_t cycles);
    void clock_data(const std::uint8_t* data, std::size_t count, bool bits_mode, std::size_t nbits,
                    bool out_on_rising, bool lsb_first);
    void clock_bits(const std::uint8_t* data, std::uint64_t from, std::uint64_t to,
                    bool out_on_rising, bool lsb_first);
    // Cycles about to be clocked from engine_ns_ that the FPGA ignores in reset.
    std::uint64_t cycles_in_reset(std::uint64_t cycles) const;
    void count_clocking(std::uint64_t cycles);
    void count_ignored(std::uint64_t before);
    std::int64_t reply_latency_ns() const;
    // The chip's latency timer: the host's setting in real pace, else
    // kLatencyTimerNs.
    std::int64_t latency_timer_ns() const;

    std::int64_t write_ns_per_byte() const;
    std::int64_t command_ns_per_byte() const;
    bool high_speed() const { return facts_.high_speed; }

    BenchModel& bench_;
    ModuleConfig config_;
    const ChipFacts& facts_;
    const int channel_;
    const bool has_mpsse_;
    FpgaModel fpga_;

    bool open_ = false;
    bool plugged_ = true;
    std::int64_t calls_on_module_ = 0;
    std::int64_t queue_status_calls_ = 0;
    Mode mode_ = Mode::Reset;
    std::uint32_t baud_ = kPowerUpBaudRate;

    // The module's clock (the host's time on it) and host idle tracking.
    std::int64_t now_ns_ = 0;
    std::chrono::steady_clock::time_point last_call_wall_{};
    bool called_ = false;

    // USB link and the channel's buffer: bytes taken from the host, bytes
    // that entered the buffer (lost ones never do), when the link is free
    // again, and when the bytes still of interest left the buffer (those
    // before drained_ have; drains_ keeps the last buffer's worth).
    std::uint64_t host_bytes_ = 0;
    HostSettings host_settings_;
    std::uint64_t bytes_in_ = 0;
    std::int64_t link_free_ns_ = 0;
    std::deque<Drain> drains_;
    std::uint64_t drained_ = 0;

    // MPSSE engine state.
    std::vector<std::uint8_t> pending_;  // fixed bytes of an incomplete command
    std::uint32_t data_left_ = 0;        // data bytes of the current data command to come
    std::uint8_t data_op_ = 0;           // its opcode
    bool data_skipped_ = false;          // a command not modelled: its data is skipped
    std::uint8_t low_value_ = 0;
    std::uint8_t low_dir_ = 0;  // power-up: all inputs
    std::uint8_t high_value_ = 0;
    std::uint8_t high_dir_ = 0;
    std::uint16_t divisor_ = 0;
    bool divide_by_5_ = true;     // high-speed chip: on at power-up and on entering MPSSE mode
    std::int64_t engine_ns_ = 0;  // the engine's own timeline (it runs behind the host)
    // Clocking back to back at one rate, timed as one run so that rounding
    // does not add up: its start, cycles so far and end.
    std::int64_t clock_run_start_ns_ = 0;
    std::int64_t clock_run_end_ns_ = -1;
    std::uint64_t clock_run_cycles_ = 0;
    std::uint32_t clock_run_hz_ = 0;

    // Faults counted from the open: writes of kLoseBytesMinWrite bytes or
    // more, honest reply bytes, and the next garbage byte.
    std::int64_t large_writes_ = 0;
    std::uint64_t honest_replies_ = 0;
    std::size_t garbage_next_ = 0;

    // Replies: produced but not yet sent to the host, and in flight or queued.
    std::vector<std::uint8_t> unflushed_;
    std::int64_t unflushed_since_ns_ = 0;
    std::deque<Reply> replies_;
    std::int64_t last_visible_ns_ = 0;
    bool reply_awaited_ = false;  // a write since the last read that got reply bytes

    TraceLog trace_;
    std::vector<std::string> errors_;    // the first kMaxErrorsKept
    std::vector<PinState> pin_history_;  // the first kMaxPinStatesKept
    std::uint64_t errors_not_kept_ = 0;
    Tally counters_;
    std::int64_t counters_since_ns_ = 0;

    // The last run: its counts, when it began and ended (-1: still open),
    // and the DCLK rate and the FPGA's user mode at its end.
    Tally run_;
    std::int64_t run_open_ns_ = 0;
    std::int64_t run_close_ns_ = 0;
    std::uint32_t run_dclk_hz_ = 0;
    bool run_user_mode_ = false;
    // The data phase of the run's latest configuration (RunFigures).
    std::int64_t data_first_ns_ = -1;
    std::int64_t data_last_ns_ = -1;
    std::int64_t dclk_idle_ns_ = 0;
};

// A bench's modules with their FPGA sizes from the catalogue, each checked:
// a failure (kind Input) for a module whose FPGA size is unknown, whose
// channel its chip does not have, or whose design would initialise from
// DCLK without a family to give the count of clocks.
Expected<BenchConfig> ResolveBench(const BenchConfig& config);

class BenchModel final : public Bench {
  public:
    // `config` as ResolveBench gives it. The mutex guards the bench; handles
    // are numbers taken from `next_handle`, never reused while the driver
    // lives, so a handle of an earlier bench or an earlier open is not open.
    BenchModel(const BenchConfig& config, const Settings& settings, std::mutex& mutex,
               std::atomic<std::uintptr_t>& next_handle);

    std::size_t size() const override { return modules_.size(); }
    Module& module(std::size_t index) override;
    Module* find(const std::string& description) override;
    std::int64_t now_ns() const override;
    Pace pace() const override { return pace_; }
    void advance_ns(std::int64_t ns) override;
    const std::vector<TraceEvent>& trace() const override { return trace_.events(); }
    std::uint64_t trace_dropped() const override;
    Counters counters() const override;

    // Driver side; mutex() is held by the caller.
    std::mutex& mutex() const { return mutex_; }
    const Settings& settings() const { return settings_; }
    std::int64_t now_locked() const;  // now_ns()
    Counters counters_locked() const;
    std::int64_t clock_locked() const { return bench_ns_; }  // the bench's own clock
    std::vector<ModuleModel*> all_modules_locked();
    void count_call(CallKind kind) { ++calls_[static_cast<std::size_t>(kind)]; }
    std::vector<ModuleModel*> plugged_modules();
    ModuleModel* by_description(const std::string& description);
    ModuleModel* by_serial(const std::string& serial);
    DriverHandle add_handle(ModuleModel* module);
    ModuleModel* by_handle(DriverHandle handle);
    void remove_handle(DriverHandle handle);
    void record(CallKind call, const std::string& detail, DriverStatus status);
    std::uint64_t trace_dropped_locked() const { return trace_.dropped(); }
    std::size_t trace_events_locked() const { return trace_.events().size(); }

    // A call that runs on `module`'s clock, or on the bench's clock when it
    // reaches no module (null): begin_call brings the clock up to the wall
    // clock (real pace) or adds the host's idle time (when that counts), then
    // charges the call's cost. end_call returns when the caller may go on so
    // that modelled time does not run ahead of the wall clock (a default time
    // point: at once).
    void begin_call(ModuleModel* module);
    std::chrono::steady_clock::time_point end_call(ModuleModel* module);
    // The wall time of modelled time `ns` in real pace (default in model pace).
    std::chrono::steady_clock::time_point wall_time_of(std::int64_t ns) const;

  private:
    const Settings& settings_;
    std::mutex& mutex_;
    std::atomic<std::uintptr_t>& next_handle_;
    Pace pace_;
    std::chrono::steady_clock::time_point wall_anchor_{};
    std::int64_t model_anchor_ns_ = 0;
    bool anchored_ = false;
    std::int64_t bench_ns_ = 0;
    std::vector<std::unique_ptr<ModuleModel>> modules_;
    std::map<std::uintptr_t, ModuleModel*> handles_;
    TraceLog trace_;
    std::array<std::uint64_t, kCallKinds> calls_{};
};

}  // namespace qv::sim::detail
