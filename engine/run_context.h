// What one run needs besides its file: the open module, the command channel
// to its MPSSE engine (the staging of command bytes, and the answers read
// back), the clock its time limits read, the board's wiring, the stop request, and the sinks
// through which its outcome text and progress leave the engine. A run
// context is made for one run of one module by the caller that opened the
// module; several runs on several modules go side by side, one context (and
// one thread) each.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board.h"
#include "device.h"
#include "failure.h"

namespace qv {

constexpr std::size_t kInBufferSize = 0x100000;  // 1,048,576 bytes
constexpr std::size_t kOutBufferSize = 0x8000;   // 32,768 bytes
// The largest data block of one clock-out command.
constexpr std::size_t kChunkSize = 512;

// A run's outcome text.
using StatusSink = std::function<void(const std::string& text)>;
// Bytes of the file sent (and answered for) so far, and the file's size.
using ProgressSink = std::function<void(std::uint64_t sent, std::uint64_t total)>;

// The time a run's limits are measured in. Empty functions use the system's
// monotonic clock, a zero-length sleep and a real sleep; a test gives a
// modelled clock, whose sleep lets modelled time pass.
struct RunClock {
    std::function<std::int64_t()> now;  // milliseconds from a fixed origin, never backwards
    std::function<void()> yield;
    std::function<void(std::int64_t ms)> sleep;

    std::int64_t NowMs() const;
    void YieldNow() const;
    void SleepMs(std::int64_t ms) const;
    // A clock with a sleep of its own (modelled time): the driver's waits,
    // which are in real time, are not used with it.
    bool modelled() const { return static_cast<bool>(sleep); }
};

// The command channel to the module's MPSSE engine: command bytes staged in
// a transmit buffer and written in one write, and answers read into a
// receive buffer, always from its first byte.
class CommandChannel {
  public:
    explicit CommandChannel(Device& device);
    CommandChannel(const CommandChannel&) = delete;
    CommandChannel& operator=(const CommandChannel&) = delete;

    // Stages b. A byte that does not fit the transmit buffer marks the
    // staging as overflowed and is not stored; false then.
    bool Append(std::uint8_t b);
    // Bytes staged now.
    std::uint32_t staged() const { return length_; }
    // Writes the staged sequence and starts staging afresh. A sequence that
    // overflowed the buffer is not sent at all ("Command staging overflow:
    // ...", reported). A sequence that did not reach the module whole (it
    // overflowed, or its write failed or was short) leaves the engine
    // possibly inside a command cut short, so from then on nothing more is
    // sent on this channel and every later Send fails too.
    CallResult Send();
    // A sequence did not reach the module whole (see Send).
    bool dropped() const { return dropped_; }
    // Writes `n` bytes staged elsewhere (a run's own buffers) as Send writes
    // its own: nothing once a sequence did not reach the module whole, and a
    // write that is not whole stops the channel. `report`: its failure is
    // reported as it happens; else the caller reports it (Device::Report),
    // as a write made on a thread other than the run's does.
    WriteResult Write(const std::uint8_t* data, std::uint32_t n, bool report = true);

    // The receive queue's count.
    QueueResult Query() { return device_.GetQueueStatus(); }
    // Reads up to `count` bytes (never more than the receive buffer holds)
    // into answers().
    ReadResult Read(std::uint32_t count);
    const std::uint8_t* answers() const { return in_.get(); }

  private:
    Device& device_;
    // Not cleared when made: only what was staged is sent, and only what
    // was read is looked at.
    std::unique_ptr<std::uint8_t[]> out_;  // kOutBufferSize
    std::unique_ptr<std::uint8_t[]> in_;   // kInBufferSize
    std::uint32_t length_ = 0;
    bool overflowed_ = false;
    std::atomic<bool> dropped_{false};  // set by a run's writer thread too
};

class RunContext {
  public:
    explicit RunContext(Device& device, RunClock clock = RunClock());
    RunContext(const RunContext&) = delete;
    RunContext& operator=(const RunContext&) = delete;

    Device& device;
    CommandChannel channel;
    RunClock clock;
    // Where the module's board wires the configuration lines: every pin
    // command and pin read of the run follows it.
    Board board = DefaultBoard();

    // ---- sinks; empty ones drop what they are given ----
    // Failures that are not the driver's (a configuration file that cannot
    // be read), as the module's are reported: usually the reporter the
    // module was opened with.
    ErrorReporter reporter;
    StatusSink status;
    ProgressSink progress;
    void Report(const std::string& message) const;
    void Status(const std::string& text) const;
    void Progress(std::uint64_t sent, std::uint64_t total) const;

    // Set from any thread (an interrupt, a window being closed) to make the
    // run stop sending data at the next block and end as soon as it can. A
    // flag shared by several runs (one interrupt for all) can be given as
    // stopSignal.
    std::atomic<bool> stopRequested{false};
    const std::atomic<bool>* stopSignal = nullptr;
    bool ShouldStop() const;

    // The first failure of a driver call the run went on after (the runs go
    // on after a failed reset, a failed baud rate, the failed first queue
    // query of the open, a failed read of answers nobody waits for). A run
    // that does not pass after one ends as a driver error with its message:
    // the module, not the FPGA, is at fault.
    void Tolerate(const CallResult& call);
    const std::optional<Failure>& tolerated() const { return tolerated_; }

  private:
    std::optional<Failure> tolerated_;
};

}  // namespace qv
