/*
 * Runs the engine against a simulated module and reduces what the driver saw to a list of text
 * tokens. Install puts a module on the bench and ties the clock to simulated time; Program and
 * Reset then go through Open, which builds a fresh device and run context. DeviceOrder turns the
 * module's trace into tokens and ExpectedOrder builds the same kind of list from a description of
 * the run, so the two can be compared. DeviceOrder reads the module pointer that Install sets, so
 * Install has to come first.
 */
#include "sim_fixture.h"

#include <algorithm>

#include "modules.h"

namespace qvtest {

// These are compared with the output of Hex for one whole write, so they need its upper case and
// single spaces, and they also fix which commands share a write.
const std::string kSetClockAndPinsHex = "86 00 00 80 06 87";
const std::string kNConfigPulseHex = "80 06 87 80 02 87 19 01 00 FF FF 80 06 87";
const std::string kPinReadHex = "81 87";
const std::string kExtraClocksHex = "19 01 00 06 06";
const std::string kUserResetPulseHex = "80 06 87 80 86 87 80 06 87";

void SimFixture::TearDown() {
    // The context was built on the device, so it goes first; Open and Install keep the same order.
    context.reset();
    device.reset();
}

// Returns null with openFailure set, or a context the fixture owns, valid until the next Open,
// Install or TearDown.
qv::RunContext* SimFixture::Open() {
    context.reset();
    device.reset();
    openFailure.reset();
    const qv::ErrorReporter record = [this](const std::string& m) { errors.push_back(m); };
    qv::Expected<qv::Device> open = qv::OpenModule(sim, {kDescription}, record);
    if (!open) {
        openFailure = open.failure();
        return nullptr;
    }
    // Moved into the member before the context is made, so that the context is built on the
    // long-lived device and not on the local result.
    device.emplace(std::move(*open));
    context = std::make_unique<qv::RunContext>(*device, clock);
    context->reporter = record;
    context->board = board;
    context->status = [this](const std::string& t) { statuses.push_back(t); };
    context->progress = [this](std::uint64_t sent, std::uint64_t total) {
        progress.emplace_back(sent, total);
    };
    return context.get();
}

namespace {

qv::RunResult NotOpened(const qv::Failure& failure) {
    qv::RunResult r;
    r.outcome = qv::RunOutcome::DriverError;
    r.text = failure.text;
    return r;
}

}  // namespace

qv::RunResult SimFixture::Program(const std::string& path, qv::StreamPolicy policy,
                                  std::uint32_t dclk_hz) {
    qv::RunOptions options;
    options.policy = policy;
    options.dclkHz = dclk_hz;
    return Program(path, options);
}

qv::RunResult SimFixture::Program(const std::string& path, const qv::RunOptions& options) {
    qv::RunContext* r = Open();
    // openFailure is dereferenced only when Open returned null, which is the path that fills it.
    return r ? qv::ProgramDevice(*r, path, options) : NotOpened(*openFailure);
}

qv::RunResult SimFixture::Reset() {
    qv::RunContext* r = Open();
    return r ? qv::ResetUserDesign(*r) : NotOpened(*openFailure);
}

qv::sim::ModuleConfig SimFixture::SizedModule(std::uint64_t config_bytes, qv::sim::Chip chip) {
    qv::sim::ModuleConfig c;
    c.description = kDescription;
    c.chip = chip;
    c.fpga.clear();
    c.config_bits = config_bytes * 8;
    return c;
}

qv::sim::Module& SimFixture::Install(const qv::sim::ModuleConfig& config) {
    // The latest run's module is on the bench about to go.
    context.reset();
    device.reset();
    qv::sim::BenchConfig bench;
    bench.modules.push_back(config);
    // A fatal gtest assertion can't be used in a function that returns a value, hence ADD_FAILURE.
    if (const qv::Expected<void> installed = sim->Install(bench); !installed)
        ADD_FAILURE() << installed.failure().text;
    qv::sim::Bench& b = sim->bench();
    // Whole milliseconds, rounded down: 1999999 ns reads as 1. Sleeping advances the bench's time,
    // so no real time is spent waiting.
    clock.now = [&b] { return b.now_ns() / 1000000; };
    clock.yield = [] {};
    clock.sleep = [&b](std::int64_t ms) { b.advance_ns(ms * 1000000); };
    // Cleared here and not in Open, so several runs on one installed module add to the same lists.
    errors.clear();
    statuses.clear();
    progress.clear();
    module = &b.module(0);
    return *module;
}

namespace {

// The call's arguments without the handle, which differs from run to run.
std::string Arguments(const std::string& detail) {
    if (detail.rfind("handle=", 0) != 0)
        return detail;
    // "handle=1 mask=0x00 mode=0x02" becomes "mask=0x00 mode=0x02"; a detail with the handle alone
    // becomes empty.
    const std::size_t space = detail.find(' ');
    return space == std::string::npos ? std::string() : detail.substr(space + 1);
}

}  // namespace

std::vector<std::string> SimFixture::DeviceOrder() const {
    std::vector<std::string> out;
    for (const qv::sim::TraceEvent& e : module->trace()) {
        // Failed calls leave no token, and neither do calls not named below, such as reads and
        // queue queries, so the amount of polling doesn't affect the comparison.
        if (e.status != qv::kStatusOk)
            continue;
        if (e.call == "FT_OpenEx") {
            out.push_back("open");
        } else if (e.call == "FT_ResetDevice") {
            out.push_back("reset");
        } else if (e.call == "FT_SetBitMode") {
            out.push_back("bitmode " + Arguments(e.detail));
        } else if (e.call == "FT_SetBaudRate") {
            out.push_back("baud " + Arguments(e.detail));
        } else if (e.call == "FT_Close") {
            out.push_back("close");
        } else if (e.call == "FT_Write") {
            const std::string hex = Hex(e.bytes);
            // The number of sync attempts may vary, so neighbouring repeats fold into one token:
            // AA, AA, AA, AB gives "AA*", "AB".
            if (hex == "AA" || hex == "AA 87") {
                const std::string run = hex + "*";
                if (out.empty() || out.back() != run)
                    out.push_back(run);
            } else {
                out.push_back(hex);
            }
        }
    }
    return out;
}

std::vector<std::string> ExpectedOrder(const ExpectedRun& run, const Bytes& file) {
    std::vector<std::string> out = {"open",
                                    "reset",
                                    "reset",
                                    "bitmode mask=0x00 mode=0x02",
                                    "AA*",
                                    "AB",
                                    kSetClockAndPinsHex,
                                    "reset",
                                    "baud baud=3000000"};
    if (run.nconfig_pulse) {
        out.push_back(kNConfigPulseHex);
        out.push_back(kPinReadHex);
    }
    std::size_t at = 0;
    // The blocks are consecutive slices of the file, so their sizes must not add up to more than
    // its length.
    for (std::size_t n : run.blocks) {
        Bytes block(3 + n);
        // The length field holds n - 1 in 16 bits, low byte first, so n must be 1 to 65536. For n
        // = 300, 299 is 0x012B and the bytes are 2B 01.
        block[0] = 0x19;
        block[1] = static_cast<std::uint8_t>((n - 1) & 0xFF);
        block[2] = static_cast<std::uint8_t>((n - 1) >> 8);
        std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(at), n, block.begin() + 3);
        at += n;
        out.push_back(Hex(block));
        // Two separate pin reads follow each block; they are not folded, so both must appear in
        // the trace.
        out.push_back(kPinReadHex);
        out.push_back(kPinReadHex);
    }
    if (run.end_of_file_reads) {
        out.push_back(kPinReadHex);
        out.push_back(kPinReadHex);
    }
    if (run.extra_clocks)
        out.push_back(kExtraClocksHex);
    out.push_back(kUserResetPulseHex);
    out.push_back("close");
    return out;
}

std::string JoinLines(const std::vector<std::string>& tokens) {
    std::string out;
    for (const std::string& t : tokens) {
        out += "  ";
        // A write of n bytes takes 3n - 1 characters, so adding 1 and dividing by 3 gives n back.
        // The cut at 45 falls after 15 whole bytes; 20 bytes, 59 characters, are still shown in
        // full.
        out += t.size() > 60
                   ? t.substr(0, 45) + " ... (" + std::to_string((t.size() + 1) / 3) + " bytes)"
                   : t;
        out += "\n";
    }
    return out;
}

}  // namespace qvtest
