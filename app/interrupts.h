// What an interruption (Ctrl-C, SIGTERM, SIGHUP, SIGQUIT) means to a program
// that runs modules: the first asks every run to stop, close its module and
// say so; the same signal again within half a second is the same request
// (a supervisor such as `timeout` sends it to the program and to its process
// group, so it arrives twice at once); any later one, or another signal,
// means "end now". Everything here may be called from a signal handler:
// lock-free atomics only.
#pragma once

#include <atomic>
#include <cstdint>

namespace qv::app {

class InterruptLatch {
  public:
    // Copies of the first signal within this long are the same request.
    static constexpr std::int64_t kRepeatWindowMs = 500;

    enum class Meaning {
        First,   // stop the runs, close the modules, say so
        Repeat,  // the first one again: nothing more to do
        Second,  // end at once
    };

    // Notes a signal that arrived at `nowMs` (a monotonic clock) and says
    // what it means.
    Meaning Note(int signal, std::int64_t nowMs) noexcept {
        int none = 0;
        if (signal_.compare_exchange_strong(none, signal)) {
            at_.store(nowMs);
            stop_.store(true);
            return Meaning::First;
        }
        if (signal == signal_.load() && nowMs - at_.load() < kRepeatWindowMs)
            return Meaning::Repeat;
        return Meaning::Second;
    }

    bool requested() const noexcept { return stop_.load(); }
    // The first signal, or 0.
    int signal() const noexcept { return signal_.load(); }
    // The flag to hand to every run (RunContext::stopSignal).
    const std::atomic<bool>& flag() const noexcept { return stop_; }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<int> signal_{0};
    std::atomic<std::int64_t> at_{0};
};

}  // namespace qv::app
