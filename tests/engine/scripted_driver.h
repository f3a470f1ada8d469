// A scripted module for the engine's tests: canned answers per receive-queue
// query, every write recorded, and a modelled millisecond clock that the
// engine reads. Gives the exact control the synchronisation cases need
// (answers that arrive late, split, or never).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver_api.h"

namespace qvtest {

using Bytes = std::vector<std::uint8_t>;

// What one FT_GetQueueStatus call does: the clock moves on, new bytes become
// readable, and the call returns the status.
struct QueueStep {
    qv::DriverStatus status = qv::kStatusOk;
    Bytes arrive;
    std::int64_t advance_ms = 1;
};

struct ScriptedModule {
    std::string description = "Scripted Module";
    std::int64_t now_ms = 0;
    std::deque<QueueStep> script;  // consumed one per queue query
    QueueStep idle;                // used once the script is used up
    Bytes rx;                      // readable now
    std::vector<Bytes> writes;     // every FT_Write, in order
    std::vector<std::string> calls;  // every driver call by name
    int queries = 0;
    int yields = 0;
    bool open = false;
    qv::DriverStatus read_status = qv::kStatusOk;
    // Called with each written sequence; may queue answers in rx.
    std::function<void(ScriptedModule&, const Bytes&)> on_write;
};

// The one scripted module; Install() resets it, installs its driver table and
// points the engine's clock and yield at it.
ScriptedModule& Scripted();
void InstallScripted();
// Restores the system clock and yield (the driver table stays).
void UninstallScripted();

// An engine that answers at once: 0xFA b to the invalid commands 0xAA/0xAB,
// and `pins()` to each 0x81.
void AnswerLikeEngine(ScriptedModule& m, std::function<std::uint8_t()> pins);

std::string Hex(const Bytes& bytes);
std::string DescribeWrites(const std::vector<Bytes>& writes);

// Assertions that show expected and actual bytes in hex on a mismatch.
::testing::AssertionResult BytesEqual(const Bytes& expected, const Bytes& actual);
::testing::AssertionResult WritesEqual(const std::vector<Bytes>& expected,
                                       const std::vector<Bytes>& actual);

}  // namespace qvtest
