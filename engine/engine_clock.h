// The clock that the engine's time limits read, and the processor yield of its
// polling loops. Both can be replaced, so a test of a 1000 ms limit need not
// wait a second.
#pragma once

#include <cstdint>
#include <functional>

namespace qv {

// Milliseconds from an arbitrary fixed origin; must never go backwards.
using EngineClock = std::function<std::int64_t()>;
using EngineYield = std::function<void()>;

// Installs a clock (an empty one restores the monotonic system clock).
void SetEngineClock(EngineClock clock);
// Installs a yield (an empty one restores a zero-length sleep).
void SetEngineYield(EngineYield yield);

std::int64_t EngineNow();
void EngineYieldProcessor();

}  // namespace qv
