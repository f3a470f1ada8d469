/*
 * Records a script by running the engine against a simulated module and writing down each answer
 * that module gives, in the byte form the script driver reads back. Record sets up the bench, the
 * writer and the recording driver, then hands them to RunSetup; each driver call moves the clocks,
 * goes on to the simulated module and appends its answer to the script. A set of open handles
 * decides whether a call on a handle leaves an answer. SeedScenarios supplies named setups and
 * modules, each with the outcomes expected of its runs.
 */
#include "script_recorder.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

namespace qv::fuzz {
namespace {

// Both mode flags together, so that a listing's mode can be compared without the by-serial bit
// getting in the way.
constexpr DriverDword kListModeMask = kListNumberOnly | kListByIndex;
constexpr DriverDword kBySerialFlag = 0x00000001u;

// The simulated module's driver, each answer of it written down as the
// script driver would read it.
class RecordingDriver final : public Driver {
  public:
    RecordingDriver(const sim::BenchConfig& bench, ScriptWriter& writer, std::int64_t ms_per_call)
        : module_(bench), writer_(writer), ms_per_call_(ms_per_call) {}

    QV_DRIVER_OVERRIDES()

    sim::SimulatedDriver& module() { return module_; }
    // Points into this object, so it stays good only while the recorder lives; Record also gives
    // the environment shared ownership of it.
    std::int64_t* now_ms() { return &now_ms_; }
    std::vector<std::string>& calls() { return calls_; }

  private:
    // A call: the clocks move, and it is written down when the script driver
    // would read an answer for it (a call on a handle that is not open reads
    // none).
    bool Step(const char* call, DriverHandle handle, bool on_handle) {
        // The run's clock and the bench's clock step by the same amount: at 4 ms per call, the
        // bench moves 4,000,000 ns.
        now_ms_ += ms_per_call_;
        module_.bench().advance_ns(ms_per_call_ * 1000000);
        calls_.push_back(call);
        return !on_handle || open_.count(handle) > 0;
    }

    // The set below holds a handle from a successful OpenEx until Close is called on it.
    sim::SimulatedDriver module_;
    ScriptWriter& writer_;
    std::int64_t ms_per_call_;
    std::int64_t now_ms_ = 0;
    std::set<DriverHandle> open_;  // handles the module handed out and that are not closed
    std::vector<std::string> calls_;
};

// The byte after the status is written even when the listing fails, because the script driver
// reads it whatever the status; leaving it out would shift every later answer.
DriverStatus RecordingDriver::ListDevices(void* arg1, void* arg2, DriverDword flags) {
    Step("FT_ListDevices", nullptr, false);
    const DriverStatus s = module_.ListDevices(arg1, arg2, flags);
    writer_.status(s);
    if ((flags & kListModeMask) == kListNumberOnly) {
        const DriverDword n = s == kStatusOk ? *static_cast<DriverDword*>(arg1) : 0;
        // Capped rather than cut to its low byte: 300 devices become 255, where a plain cast would
        // give 44.
        writer_.count(static_cast<std::uint8_t>(std::min<DriverDword>(n, 0xFF)));
    } else if ((flags & kListModeMask) == kListByIndex) {
        std::uint8_t choice = 0;
        if (s == kStatusOk) {
            const std::string text(static_cast<const char*>(arg2));
            const std::string wanted = (flags & kBySerialFlag) ? kModuleSerial : kModuleDescription;
            // Only how the text compares with the wanted name is kept: the name itself gives 0, an
            // empty text 2, and any other text 1, so a replay does not bring back the other text
            // itself.
            choice = text == wanted ? 0 : text.empty() ? 2 : 1;
        }
        writer_.listed_text(choice);
    }
    return s;
}

DriverStatus RecordingDriver::OpenEx(void* arg, DriverDword flags, DriverHandle* handle) {
    Step("FT_OpenEx", nullptr, false);
    const DriverStatus s = module_.OpenEx(arg, flags, handle);
    writer_.status(s);
    if (s == kStatusOk)
        open_.insert(*handle);
    return s;
}

DriverStatus RecordingDriver::Close(DriverHandle handle) {
    // On a handle that is not open, the module still answers the caller, but no byte is written;
    // the name and the clock step were already recorded by Step.
    if (!Step("FT_Close", handle, true))
        return module_.Close(handle);
    const DriverStatus s = module_.Close(handle);
    // The handle is dropped even when the close fails, so later calls on it write no answers.
    open_.erase(handle);
    writer_.status(s);
    return s;
}

DriverStatus RecordingDriver::ResetDevice(DriverHandle handle) {
    if (!Step("FT_ResetDevice", handle, true))
        return module_.ResetDevice(handle);
    const DriverStatus s = module_.ResetDevice(handle);
    writer_.status(s);
    return s;
}

DriverStatus RecordingDriver::SetBaudRate(DriverHandle handle, DriverDword baud) {
    if (!Step("FT_SetBaudRate", handle, true))
        return module_.SetBaudRate(handle, baud);
    const DriverStatus s = module_.SetBaudRate(handle, baud);
    writer_.status(s);
    return s;
}

DriverStatus RecordingDriver::SetBitMode(DriverHandle handle, DriverByte mask, DriverByte mode) {
    if (!Step("FT_SetBitMode", handle, true))
        return module_.SetBitMode(handle, mask, mode);
    const DriverStatus s = module_.SetBitMode(handle, mask, mode);
    writer_.status(s);
    return s;
}

// The count the caller holds after the call is written down, whether the
// module stored a new one or left the old one there.
DriverStatus RecordingDriver::GetQueueStatus(DriverHandle handle, DriverDword* rx) {
    if (!Step("FT_GetQueueStatus", handle, true))
        return module_.GetQueueStatus(handle, rx);
    const DriverStatus s = module_.GetQueueStatus(handle, rx);
    writer_.status(s);
    writer_.queue_count(*rx);
    return s;
}

DriverStatus RecordingDriver::Write(DriverHandle handle, void* buffer, DriverDword n,
                                    DriverDword* written) {
    if (!Step("FT_Write", handle, true))
        return module_.Write(handle, buffer, n, written);
    const DriverStatus s = module_.Write(handle, buffer, n, written);
    writer_.status(s);
    // The script can give the written count as a share of what was asked, so the writer needs both
    // numbers. The count is read after a failed call too, so the caller must pass a valid pointer.
    writer_.written(n, *written);
    return s;
}

DriverStatus RecordingDriver::Read(DriverHandle handle, void* buffer, DriverDword n,
                                   DriverDword* got) {
    if (!Step("FT_Read", handle, true))
        return module_.Read(handle, buffer, n, got);
    const DriverStatus s = module_.Read(handle, buffer, n, got);
    writer_.status(s);
    // Only the bytes the module says it returned are recorded, not the whole buffer of n bytes.
    writer_.read(static_cast<const std::uint8_t*>(buffer), *got);
    return s;
}

}  // namespace

Recording Record(const Scenario& scenario) {
    sim::ModuleConfig module = scenario.module;
    // The scenario's own names are replaced in the copy, since ListDevices compares the listed
    // text with these constants.
    module.description = kModuleDescription;
    module.serial = kModuleSerial;
    sim::BenchConfig bench;
    bench.modules.push_back(module);

    // The writer starts with the encoded header, so the answers follow it directly. The recorder
    // keeps a reference to it, so it must be declared first and outlive the recorder.
    ScriptWriter writer(scenario.setup);
    auto recorder = std::make_shared<RecordingDriver>(bench, writer, scenario.setup.ms_per_call);

    Recording out;
    // A bench that cannot be simulated adds a finding, and the run still goes ahead.
    if (const Expected<void> usable = recorder->module().BenchProblem(); !usable)
        out.outcome.findings.push_back("the scenario's module cannot be simulated: " +
                                       usable.failure().text);
    RunEnvironment env;
    env.driver = recorder;
    env.now_ms = recorder->now_ms();
    // Time slept must pass on the bench as well, or the simulated module would stand still between
    // calls. This callback leaves the recorder's millisecond clock alone.
    env.slept = [&recorder](std::int64_t ms) {
        recorder->module().bench().advance_ns(ms * 1000000);
    };
    RunSetup(scenario.setup, env, out.outcome);

    out.outcome.calls = std::move(recorder->calls());
    // Counted from the outcome's list, as the recorder's own list has just been moved from.
    out.outcome.call_count = out.outcome.calls.size();
    out.script = writer.bytes();
    return out;
}

// The last field of each scenario lists one expected outcome per run; Record does not compare them
// with the results.
std::vector<Scenario> SeedScenarios() {
    auto setup = [](StreamPolicy policy, std::uint32_t file_bytes, std::uint8_t seed) {
        ScriptSetup s;
        s.policy = policy;
        s.file_bytes = file_bytes;
        s.file_seed = seed;
        return s;
    };
    auto module = [](std::uint64_t config_bytes) {
        sim::ModuleConfig m;
        m.fpga.clear();
        // The size is given in bytes but held in bits: 4096 bytes become 32,768.
        m.config_bits = config_bytes * 8;
        return m;
    };
    const auto kExact = StreamPolicy::Exact;
    const auto kStreamed = StreamPolicy::Streamed;
    std::vector<Scenario> out;

    out.push_back({"exact-passes", setup(kExact, 4096, 1), module(4096), {RunOutcome::Passed}});
    out.push_back(
        {"streamed-passes", setup(kStreamed, 16000, 2), module(16000), {RunOutcome::Passed}});
    {
        Scenario s{"streamed-30mhz-high-speed",
                   setup(kStreamed, 8192, 3),
                   module(8192),
                   {RunOutcome::Passed}};
        // The header stores the choice and the setup also carries the rate, so the two must be set
        // to agree.
        s.setup.dclk_choice = 1;
        s.setup.dclk_hz = kHighSpeedMaxDclkHz;
        s.module.chip = sim::Chip::HighSpeed;
        out.push_back(s);
    }
    {
        Scenario s{"exact-30mhz-full-speed",
                   setup(kExact, 1024, 4),
                   module(1024),
                   {RunOutcome::ClockNotSupported}};
        s.setup.dclk_choice = 1;
        s.setup.dclk_hz = kHighSpeedMaxDclkHz;
        out.push_back(s);
    }
    {
        Scenario s{"exact-10khz", setup(kExact, 1024, 5), module(1024), {RunOutcome::Passed}};
        s.setup.dclk_choice = 2;
        s.setup.dclk_hz = kMinDclkHz;
        out.push_back(s);
    }
    {
        Scenario s{"reset-configured", setup(kExact, 0, 0), module(1024), {RunOutcome::Passed}};
        s.setup.run = RunKind::Reset;
        s.module.configured = true;
        out.push_back(s);
    }
    {
        Scenario s{
            "reset-unconfigured", setup(kExact, 0, 0), module(1024), {RunOutcome::NotConfigured}};
        s.setup.run = RunKind::Reset;
        out.push_back(s);
    }
    {
        Scenario s{"by-serial-then-reset",
                   setup(kStreamed, 2048, 6),
                   module(2048),
                   {RunOutcome::Passed, RunOutcome::Passed}};
        s.setup.by_serial = true;
        // A configuration run followed by a reset run, hence two expected outcomes.
        s.setup.second_run = true;
        out.push_back(s);
    }
    {
        Scenario s{"exact-nstatus", setup(kExact, 4096, 7), module(4096), {RunOutcome::NStatus}};
        // Falls inside the 4096-byte file, so the fault comes while data is still being sent.
        s.module.faults.nstatus_falls_after_byte = 1000;
        out.push_back(s);
    }
    {
        Scenario s{"streamed-silent",
                   setup(kStreamed, 8192, 8),
                   module(8192),
                   {RunOutcome::EngineNotAnswering}};
        s.module.faults.silent_after_bytes = 3000;
        out.push_back(s);
    }
    {
        Scenario s{"streamed-unplugged",
                   setup(kStreamed, 8192, 9),
                   module(8192),
                   {RunOutcome::DriverError}};
        s.module.faults.unplug_after_bytes = 5000;
        out.push_back(s);
    }
    {
        Scenario s{"exact-stopped", setup(kExact, 4096, 10), module(4096), {RunOutcome::Stopped}};
        // Two blocks of 512 bytes: the stop is asked for once progress passes 1024, well before
        // the file's 4096 bytes end.
        s.setup.stop_after_blocks = 2;
        out.push_back(s);
    }
    {
        Scenario s{"streamed-split-late-replies",
                   setup(kStreamed, 2048, 11),
                   module(2048),
                   {RunOutcome::Passed}};
        s.module.faults.split_replies = 1;
        // 3000 microseconds is three driver calls at the default 1 ms each, so replies lag behind
        // the calls, yet the run should still pass.
        s.module.faults.reply_latency_us = 3000;
        out.push_back(s);
    }
    {
        Scenario s{"streamed-conf-done-stuck-low",
                   setup(kStreamed, 2048, 12),
                   module(2048),
                   {RunOutcome::RanOutOfFile}};
        s.module.faults.conf_done_stuck = sim::Stuck::Low;
        out.push_back(s);
    }
    {
        Scenario s{"exact-no-answer",
                   setup(kExact, 512, 13),
                   module(512),
                   {RunOutcome::EngineNotAnswering}};
        s.module.faults.no_answer = true;
        out.push_back(s);
    }
    {
        Scenario s{"streamed-queue-query-fails",
                   setup(kStreamed, 4096, 14),
                   module(4096),
                   {RunOutcome::DriverError}};
        s.module.faults.queue_status_fails_from_call = 8;
        out.push_back(s);
    }
    {
        Scenario s{"missing-file", setup(kExact, 0, 0), module(1024), {RunOutcome::FileError}};
        s.setup.file = FileKind::Missing;
        out.push_back(s);
    }
    {
        Scenario s{"no-file-name", setup(kStreamed, 0, 0), module(1024), {RunOutcome::NoFile}};
        s.setup.file = FileKind::NoName;
        out.push_back(s);
    }
    {
        Scenario s{"slow-host-exact", setup(kExact, 2048, 15), module(2048), {RunOutcome::Passed}};
        // The slowest host the header can describe: its two bits hold the value minus 1, so 4 is
        // stored as 3.
        s.setup.ms_per_call = 4;
        out.push_back(s);
    }
    {
        Scenario s{"open-fails", setup(kExact, 1024, 16), module(1024), {RunOutcome::DriverError}};
        s.module.faults.open_fails = true;
        out.push_back(s);
    }
    return out;
}

}  // namespace qv::fuzz
