/*
 * Keeps one replaceable clock and one replaceable yield for the whole process; each call looks up
 * the installed function and falls back to the system's when it is empty.
 */
#include "engine_clock.h"

#include <chrono>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

namespace qv {
namespace {

std::int64_t SystemNow() {
    using namespace std::chrono;
    // The cast drops the fraction: 1999 microseconds count as 1 ms.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void SystemYield() {
    // A zero-length sleep: gives up the rest of the time slice and nothing more.
#ifdef _WIN32
    Sleep(0);
#else
    timespec zero{0, 0};
    nanosleep(&zero, nullptr);
#endif
}

// Built on first use, so a clock can be installed even during static initialisation.
EngineClock& InstalledClock() {
    static EngineClock clock;
    return clock;
}

EngineYield& InstalledYield() {
    static EngineYield yield;
    return yield;
}

}  // namespace

void SetEngineClock(EngineClock clock) { InstalledClock() = std::move(clock); }

void SetEngineYield(EngineYield yield) { InstalledYield() = std::move(yield); }

std::int64_t EngineNow() {
    const EngineClock& clock = InstalledClock();
    return clock ? clock() : SystemNow();
}

void EngineYieldProcessor() {
    const EngineYield& yield = InstalledYield();
    // Calling an empty std::function would throw, hence the test.
    if (yield)
        yield();
    else
        SystemYield();
}

}  // namespace qv
