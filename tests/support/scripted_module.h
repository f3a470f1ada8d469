// A scripted module for the engine's tests: canned answers per receive-queue
// query, every write recorded, and a modelled millisecond clock that the
// engine reads. Gives the exact control the synchronisation cases need
// (answers that arrive late, split, or never).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device.h"
#include "driver.h"
#include "run_context.h"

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
    std::deque<QueueStep> script;    // consumed one per queue query
    QueueStep idle;                  // used once the script is used up
    Bytes rx;                        // readable now
    std::vector<Bytes> writes;       // every FT_Write that carried bytes, in order
    std::vector<std::string> calls;  // every driver call by name
    int queries = 0;
    int yields = 0;
    int sleeps = 0;
    bool open = false;
    qv::DriverStatus read_status = qv::kStatusOk;
    // A write for which this gives a status other than 0 fails with it and
    // carries nothing.
    std::function<qv::DriverStatus(const Bytes&)> write_status;
    // A write for which this gives a fault ends as it says: its status, and
    // only the first `written` bytes reach the module (and on_write).
    struct WriteFault {
        qv::DriverStatus status = qv::kStatusOk;
        std::size_t written = 0;
    };
    std::function<std::optional<WriteFault>(const Bytes&)> write_fault;
    int failed_writes = 0;         // writes that failed or were short
    int writes_after_failure = 0;  // FT_Write calls after the first of them
    // Pulled out: queue queries, writes and reads fail with kStatusIoError.
    bool unplugged = false;
    // The low byte's outputs as the commands so far left them (FollowOutputs).
    std::uint8_t out_value = 0;
    std::uint8_t out_direction = 0;
    // Answers given through Deliver() become readable this many modelled
    // milliseconds later.
    std::int64_t answer_delay_ms = 0;
    std::deque<std::pair<std::int64_t, Bytes>> later;  // (readable at, bytes)
    // Called with each written sequence; may queue answers in rx.
    std::function<void(ScriptedModule&, const Bytes&)> on_write;
};

// The one scripted module; InstallScripted() resets it.
ScriptedModule& Scripted();
void InstallScripted();
// The driver whose nine calls act on the scripted module.
std::shared_ptr<qv::Driver> ScriptedDriver();
// The scripted module opened by its description, as a run's caller opens a
// module (qv::OpenModule); the open's failures go to `reporter`.
qv::Expected<qv::Device> OpenScripted(qv::ErrorReporter reporter);
// A run clock over the module's modelled milliseconds: a yield is counted, a
// sleep counted and added to the clock.
qv::RunClock ScriptedClock();

// Queues an answer: readable at once, or answer_delay_ms later.
void Deliver(ScriptedModule& m, const Bytes& bytes);

// Calls `command` for each MPSSE command in a write: its opcode and the bytes
// that follow it (the data of 0x19, the value and direction of 0x80, ...).
void ForEachCommand(const Bytes& write,
                    const std::function<void(std::uint8_t op, const Bytes& args)>& command);

// Follows one command's effect on the outputs: 0x80 sets their value and
// direction; 0x19 leaves DCLK low and DATA0 at the last bit it clocked (bit
// 7 of the last byte: least significant bit first).
void FollowOutputs(ScriptedModule& m, std::uint8_t op, const Bytes& args);
// The outputs' levels as driven (0 for the pins that are inputs).
std::uint8_t DrivenOutputs(const ScriptedModule& m);

// An engine that answers at once: 0xFA b to the invalid commands 0xAA/0xAB
// (and 0x8A when `full_speed`), and `pins()` to each 0x81.
void AnswerLikeEngine(ScriptedModule& m, std::function<std::uint8_t()> pins,
                      bool full_speed = false);

std::string Hex(const Bytes& bytes);
std::string DescribeWrites(const std::vector<Bytes>& writes);

// Assertions that show expected and actual bytes in hex on a mismatch.
::testing::AssertionResult BytesEqual(const Bytes& expected, const Bytes& actual);
::testing::AssertionResult WritesEqual(const std::vector<Bytes>& expected,
                                       const std::vector<Bytes>& actual);

}  // namespace qvtest
