// The streamed run's writes on the simulated module: the commands of a small
// run byte for byte, the command bytes the bulk of a file costs, and where
// the run sees the FPGA signal (CONF_DONE in the bulk and in the tail,
// nSTATUS part-way through a data command).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "runs.h"
#include "sim_fixture.h"
#include "test_files.h"

namespace qvtest {
namespace {

using qv::sim::Chip;

// The data writes a streamed run made: those that begin with 0x19 and end
// with the marker and a send-immediate (the nCONFIG pulse and the extra
// clocks end otherwise).
std::vector<Bytes> DataWrites(const qv::sim::Module& module) {
    std::vector<Bytes> writes;
    for (const Bytes& w : module.writes()) {
        if (w.size() >= 3 && w[0] == 0x19 && w[w.size() - 2] == 0xAB && w.back() == 0x87)
            writes.push_back(w);
    }
    return writes;
}

// The write of these data commands of `file` from `at` on: each 0x19, its
// length less one, its bytes and 0x81, then 0xAB 0x87.
Bytes ExpectedWrite(const Bytes& file, std::size_t& at, const std::vector<std::size_t>& commands) {
    Bytes w;
    for (std::size_t n : commands) {
        w.insert(w.end(), {0x19, static_cast<std::uint8_t>((n - 1) & 0xFF),
                           static_cast<std::uint8_t>((n - 1) >> 8)});
        w.insert(w.end(), file.begin() + static_cast<std::ptrdiff_t>(at),
                 file.begin() + static_cast<std::ptrdiff_t>(at + n));
        w.push_back(0x81);
        at += n;
    }
    w.insert(w.end(), {0xAB, 0x87});
    return w;
}

struct WireCase {
    const char* name;
    std::size_t fileBytes;
    std::vector<std::vector<std::size_t>> writes;  // the data commands of each write
};

void PrintTo(const WireCase& c, std::ostream* os) {
    *os << c.name;
}

class StreamedWire : public SimFixture, public ::testing::WithParamInterface<WireCase> {};

TEST_P(StreamedWire, DataCommandsAsCut) {
    const WireCase& c = GetParam();
    Install(SizedModule(c.fileBytes, Chip::HighSpeed));
    const Bytes data = PatternBytes(c.fileBytes);
    TempFile file(data);
    ASSERT_TRUE(Program(file.path(), qv::StreamPolicy::Streamed).passed());
    const std::vector<Bytes> writes = DataWrites(*module);
    ASSERT_EQ(writes.size(), c.writes.size());
    std::size_t at = 0;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(BytesEqual(ExpectedWrite(data, at, c.writes[i]), writes[i]));
    }
    EXPECT_EQ(at, c.fileBytes);
    EXPECT_TRUE(BytesEqual(data, module->fpga().captured()));
}

std::vector<std::size_t> Blocks(std::size_t count, std::size_t last = 512) {
    std::vector<std::size_t> blocks(count, 512);
    blocks.back() = last;
    return blocks;
}

std::vector<std::size_t> Then(std::vector<std::size_t> a, const std::vector<std::size_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Files, StreamedWire,
    ::testing::Values(
        // All tail: 512-byte blocks, the last one short.
        WireCase{"AllTail", 3000, {Blocks(6, 440)}},
        // The tail from 1,536 (the block boundary before the last 8 KiB):
        // one bulk command, then 16 blocks and 272 bytes, in one write.
        WireCase{"BulkAndTailInOneWrite", 10000, {Then({1536}, Blocks(17, 272))}},
        // 32,256 bytes a write: the first holds the bulk up to the tail's
        // start (31,744) and the tail's first block, the second the rest of
        // the tail.
        WireCase{"TailAcrossTwoWrites", 40000, {{31744, 512}, Blocks(16, 64)}},
        // Whole writes of one command each before the tail.
        WireCase{"WholeWrites",
                 3 * 32256 + 9000,
                 {{32256}, {32256}, {32256}, Then({512}, Blocks(17, 296))}}),
    [](const ::testing::TestParamInfo<WireCase>& info) { return std::string(info.param.name); });

// Command bytes per byte of data in the bulk of a file: what a file longer by
// ten writes costs beyond its own bytes, below one byte per 4 KiB at 6 and
// 30 MHz (set-up, tail and extra clocks are the same in both runs).
TEST_F(SimFixture, TheBulkCostsUnderOneCommandBytePerFourKibibytes) {
    for (std::uint32_t hz : {6000000u, 30000000u}) {
        SCOPED_TRACE(hz);
        std::uint64_t written[2] = {};
        const std::size_t sizes[2] = {368011, 368011 + 10 * qv::kStreamWriteBytes};
        for (int i = 0; i < 2; ++i) {
            Install(SizedModule(sizes[i], Chip::HighSpeed));
            TempFile file(PatternBytes(sizes[i]));
            ASSERT_TRUE(Program(file.path(), qv::StreamPolicy::Streamed, hz).passed());
            written[i] = module->last_run().bytes_written;
        }
        const std::uint64_t moreData = sizes[1] - sizes[0];
        const std::uint64_t moreCommands = written[1] - written[0] - moreData;
        EXPECT_EQ(moreCommands, 10u * 6);  // 0x19, its length, 0x81, 0xAB, 0x87
        EXPECT_LT(moreCommands * 4096, moreData);
    }
}

// Where the FPGA signals: the run sees it in the answer after the data
// command it came in, which is the file's block in the tail (as in the exact
// run) and the end of the write's command in the bulk; it stops sending there,
// and what was already on its way is at most the shape's bytes ahead.
struct SignalCase {
    const char* name;
    std::uint32_t hz;
    std::size_t fileBytes;
    std::uint64_t fpgaBytes;
    std::int64_t nstatusFallsAfter;  // -1: never
    qv::RunOutcome outcome;
    std::uint64_t bytesSent;
    std::uint64_t blockBytes;  // of the command that ends at bytesSent
};

void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.name;
}

class StreamedSignal : public SimFixture, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(StreamedSignal, SeenAfterTheCommandItCameIn) {
    const SignalCase& c = GetParam();
    qv::sim::ModuleConfig config = SizedModule(c.fpgaBytes, Chip::HighSpeed);
    config.faults.nstatus_falls_after_byte = c.nstatusFallsAfter;
    Install(config);
    const Bytes data = PatternBytes(c.fileBytes);
    TempFile file(data);
    const qv::RunResult r = Program(file.path(), qv::StreamPolicy::Streamed, c.hz);
    EXPECT_EQ(r.outcome, c.outcome) << r.text;
    EXPECT_EQ(r.bytesSent, c.bytesSent);
    EXPECT_EQ(r.blockBytes, c.blockBytes);
    EXPECT_EQ(r.fileBytes, c.fileBytes);
    const std::uint64_t extra = c.outcome == qv::RunOutcome::Passed ? 2 : 0;  // 16 clocks
    EXPECT_LE(module->fpga().bits_received(),
              8 * (c.bytesSent + qv::StreamShapeFor(c.hz).bytesAhead() + extra));
    EXPECT_EQ(module->fpga().conf_done(), c.outcome == qv::RunOutcome::Passed);
    // A pulse resets only a configured design.
    EXPECT_EQ(module->fpga().design_resets(), c.outcome == qv::RunOutcome::Passed ? 1u : 0u);
    if (c.nstatusFallsAfter >= 0) {
        const Bytes taken(data.begin(), data.begin() + c.nstatusFallsAfter);
        EXPECT_TRUE(BytesEqual(taken, module->fpga().captured()));
    }
    // In the tail the block is the exact run's.
    if (c.bytesSent + qv::kStreamTailBytes >= c.fileBytes) {
        const qv::RunResult exact = Program(file.path(), qv::StreamPolicy::Exact, c.hz);
        EXPECT_EQ(exact.outcome, c.outcome);
        EXPECT_EQ(exact.bytesSent, r.bytesSent);
        EXPECT_EQ(exact.blockBytes, r.blockBytes);
    }
    EXPECT_FALSE(module->is_open());
}

constexpr std::size_t kFile = 100000;  // the tail from 91,648

INSTANTIATE_TEST_SUITE_P(Signals, StreamedSignal,
                         ::testing::Values(
                             // CONF_DONE in the second write's command: seen at its end.
                             SignalCase{"ConfDoneInTheBulk", 6000000, kFile, 40000, -1,
                                        qv::RunOutcome::Passed, 64512, 32256},
                             SignalCase{"ConfDoneInTheBulkAt30MHz", 30000000, kFile, 40000, -1,
                                        qv::RunOutcome::Passed, 64512, 32256},
                             // The bulk's last command ends where the tail begins.
                             SignalCase{"ConfDoneInTheBulksLastCommand", 6000000, kFile, 91000, -1,
                                        qv::RunOutcome::Passed, 91648, 27136},
                             // In the tail: the 512-byte block it came in.
                             SignalCase{"ConfDoneInTheTail", 6000000, kFile, 99000, -1,
                                        qv::RunOutcome::Passed, 99328, 512},
                             SignalCase{"ConfDoneAtTheTailsStart", 6000000, kFile, 91649, -1,
                                        qv::RunOutcome::Passed, 92160, 512},
                             SignalCase{"ConfDoneAtTheEnd", 6000000, kFile, kFile, -1,
                                        qv::RunOutcome::Passed, kFile, 160},
                             // nSTATUS falls part-way through the first write's command.
                             SignalCase{"NStatusMidCommand", 6000000, kFile, 1000000, 10000,
                                        qv::RunOutcome::NStatus, 32256, 32256},
                             SignalCase{"NStatusInTheTail", 6000000, kFile, 1000000, 95000,
                                        qv::RunOutcome::NStatus, 95232, 512}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace qvtest
