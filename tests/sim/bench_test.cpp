// Bench descriptions, the catalogue and synthetic bitstreams.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "sim.h"

namespace qv::sim::test {
namespace {

TEST(SimBenchJson, ReadsEveryKey) {
    const BenchConfig b = ParseBench(R"({
      "pace": "real",
      "modules": [
        {"description": "Board One", "serial": "S1", "chip": "high-speed", "fpga": "ep4ce22",
         "configured": true,
         "faults": {"no_answer": true, "reply_latency_us": 300, "split_replies": 2,
                    "queue_status_fails_from_call": 5, "write_fails_with_status": 10,
                    "open_fails": true, "count_fails": true, "lookup_fails_for_index": 1,
                    "conf_done_stuck": "high", "nstatus_falls_after_byte": 1000,
                    "unplug_after_calls": 40, "unplug_after_bytes": 70000}},
        {"description": "Board Two", "config_bits": 1234}
      ]})");
    EXPECT_EQ(b.pace, Pace::Real);
    ASSERT_EQ(b.modules.size(), 2u);
    const ModuleConfig& m = b.modules[0];
    EXPECT_EQ(m.description, "Board One");
    EXPECT_EQ(m.serial, "S1");
    EXPECT_EQ(m.chip, Chip::HighSpeed);
    EXPECT_TRUE(m.configured);
    EXPECT_EQ(CatalogueBytes(m.fpga), 718569u);
    EXPECT_TRUE(m.faults.no_answer);
    EXPECT_EQ(m.faults.reply_latency_us, 300u);
    EXPECT_EQ(m.faults.split_replies, 2u);
    EXPECT_EQ(m.faults.queue_status_fails_from_call, 5);
    EXPECT_EQ(m.faults.write_fails_with_status, 10u);
    EXPECT_TRUE(m.faults.open_fails);
    EXPECT_TRUE(m.faults.count_fails);
    EXPECT_EQ(m.faults.lookup_fails_for_index, 1);
    EXPECT_EQ(m.faults.conf_done_stuck, Stuck::High);
    EXPECT_EQ(m.faults.nstatus_falls_after_byte, 1000);
    EXPECT_EQ(m.faults.unplug_after_calls, 40);
    EXPECT_EQ(m.faults.unplug_after_bytes, 70000);
    EXPECT_EQ(b.modules[1].config_bits, 1234u);
    EXPECT_TRUE(b.modules[1].fpga.empty());
    EXPECT_EQ(b.modules[1].chip, Chip::FullSpeed);
    EXPECT_FALSE(b.modules[1].configured);

    Bench& bench = InstallBench(b);
    EXPECT_EQ(bench.module(0).fpga().config_bits(), 718569u * 8);
    EXPECT_EQ(bench.module(1).fpga().config_bits(), 1234u);
    // The configured module's FPGA has its whole configuration from the start
    // (its CONF_DONE is stuck, so the bit count is what shows it).
    EXPECT_EQ(bench.module(0).fpga().bits_received(), 718569u * 8);
    EXPECT_EQ(bench.module(1).fpga().bits_received(), 0u);
}

TEST(SimBenchJson, DefaultsMatchTheDefaultBench) {
    const BenchConfig b = ParseBench(R"({"modules": [{}]})");
    const BenchConfig d = DefaultBench();
    ASSERT_EQ(b.modules.size(), 1u);
    EXPECT_EQ(b.pace, Pace::Model);
    EXPECT_EQ(b.modules[0].description, "Quorvane Sim A");
    EXPECT_EQ(d.modules[0].description, "Quorvane Sim A");
    EXPECT_EQ(d.modules[0].fpga, "EP4CE6");
    EXPECT_EQ(d.modules[0].chip, Chip::FullSpeed);
    EXPECT_FALSE(b.modules[0].configured);
    EXPECT_FALSE(d.modules[0].configured);
    EXPECT_TRUE(ParseBench(R"({"modules": []})").modules.empty());
}

struct BadBench {
    const char* json;
    const char* message;  // part of the error's text
};

class SimBenchRejects : public ::testing::TestWithParam<BadBench> {};

TEST_P(SimBenchRejects, WithAClearMessage) {
    try {
        ParseBench(GetParam().json);
        FAIL() << "accepted: " << GetParam().json;
    } catch (const BenchError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos)
            << "message: " << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimBenchRejects,
    ::testing::Values(
        BadBench{"", "not valid JSON"}, BadBench{"{\"modules\": [", "not valid JSON"},
        BadBench{"[]", "bench: expected an object"},
        BadBench{"{}", "\"modules\" is missing"},
        BadBench{R"({"modules": {}})", "modules: expected an array"},
        BadBench{R"({"modules": [], "speed": 1})", "unknown key \"speed\""},
        BadBench{R"({"modules": [], "pace": "fast"})", "pace: expected \"model\" or \"real\""},
        BadBench{R"({"modules": [7]})", "modules[0]: expected an object"},
        BadBench{R"({"modules": [{"colour": "red"}]})", "modules[0]: unknown key \"colour\""},
        BadBench{R"({"modules": [{"description": 5}]})", "modules[0].description: expected a string"},
        BadBench{R"({"modules": [{}, {"chip": "medium"}]})", "modules[1].chip: expected \"full-speed\""},
        BadBench{R"({"modules": [{"fpga": "EP2C5"}]})", "unknown FPGA \"EP2C5\""},
        BadBench{R"({"modules": [{"fpga": "EP4CE6", "config_bits": 8}]})", "not both"},
        BadBench{R"({"modules": [{"config_bits": 0}]})", "config_bits: expected a whole number"},
        BadBench{R"({"modules": [{"config_bits": -8}]})", "config_bits: expected a whole number"},
        BadBench{R"({"modules": [{"config_bits": 1.5}]})", "config_bits: expected a whole number"},
        BadBench{R"({"modules": [{"config_bits": "8"}]})", "config_bits: expected a whole number"},
        BadBench{R"({"modules": [{"configured": "yes"}]})", "modules[0].configured: expected true or false"},
        BadBench{R"({"modules": [{"configured": 1}]})", "modules[0].configured: expected true or false"},
        BadBench{R"({"modules": [{"faults": []}]})", "modules[0].faults: expected an object"},
        BadBench{R"({"modules": [{"faults": {"unplug": 3}}]})", "unknown key \"unplug\""},
        BadBench{R"({"modules": [{"faults": {"no_answer": 1}}]})", "no_answer: expected true or false"},
        BadBench{R"({"modules": [{"faults": {"split_replies": 0}}]})", "split_replies: expected a whole number from 1"},
        BadBench{R"({"modules": [{"faults": {"conf_done_stuck": "sideways"}}]})", "expected \"low\" or \"high\""},
        BadBench{R"({"modules": [{"faults": {"write_fails_with_status": 0}}]})", "write_fails_with_status"},
        BadBench{R"({"modules": [{"faults": {"unplug_after_bytes": -1}}]})", "unplug_after_bytes: expected a whole number"},
        BadBench{R"({"modules": [{"description": "0123456789012345678901234567890123456789012345678901234567890123"}]})",
                 "longer than 63"}));

class SimBenchFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("qv-sim-bench-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string write(const std::string& name, const std::string& text) {
        const auto path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::filesystem::path dir_;
};

TEST_F(SimBenchFile, ErrorsNameTheFileAndTheProblem) {
    const std::string missing = (dir_ / "absent.json").string();
    try {
        LoadBenchFile(missing);
        FAIL();
    } catch (const BenchError& e) {
        EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("cannot be opened"), std::string::npos) << e.what();
    }
    const std::string bad = write("bad.json", R"({"modules": [{"chip": "medium"}]})");
    try {
        LoadBenchFile(bad);
        FAIL();
    } catch (const BenchError& e) {
        EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("modules[0].chip"), std::string::npos) << e.what();
    }
    const std::string good = write("good.json", R"({"modules": [{"description": "X"}]})");
    EXPECT_EQ(LoadBenchFile(good).modules.at(0).description, "X");
}

TEST(SimBenchExamples, EveryExampleBenchIsValid) {
    std::size_t seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(QV_BENCHES_DIR)) {
        if (entry.path().extension() != ".json") continue;
        ++seen;
        SCOPED_TRACE(entry.path().string());
        EXPECT_NO_THROW(InstallBench(LoadBenchFile(entry.path().string())));
    }
    EXPECT_GE(seen, 3u);
    EXPECT_EQ(LoadBenchFile(QV_BENCHES_DIR "/two-modules.json").modules.size(), 2u);
}

TEST(SimBenchInstall, UnknownFpgaWithoutSizeIsRejectedAndTheOldBenchStays) {
    Bench& before = InstallBench(DefaultBench());
    BenchConfig cfg = DefaultBench();
    cfg.modules[0].fpga = "nothing";
    EXPECT_THROW(InstallBench(cfg), BenchError);
    EXPECT_EQ(&CurrentBench(), &before);
}

TEST(SimCatalogue, SizesOfTheKnownParts) {
    EXPECT_EQ(CatalogueBytes("EP4CE6"), 368011u);
    EXPECT_EQ(CatalogueBytes("ep4ce10"), 368011u);
    EXPECT_EQ(CatalogueBytes("EP4CE15"), 510856u);
    EXPECT_EQ(CatalogueBytes("EP4CE40"), 1191788u);
    EXPECT_EQ(CatalogueBytes("EP4CE55"), 1861195u);
    EXPECT_EQ(CatalogueBytes("EP4CE75"), 2495719u);
    EXPECT_EQ(CatalogueBytes("EP4CE115"), 3571462u);
    EXPECT_EQ(CatalogueBytes("EP4CE1"), 0u);
    EXPECT_EQ(CatalogueBytes(""), 0u);
    EXPECT_EQ(CatalogueNames().size(), 9u);
}

TEST(SimBitstream, FramedAndReproducible) {
    const auto a = SyntheticBitstream(368011);
    ASSERT_EQ(a.size(), 368011u);
    for (std::size_t i = 0; i < kBitstreamPaddingBytes; ++i) ASSERT_EQ(a[i], 0xFF) << i;
    EXPECT_EQ(a[kBitstreamPaddingBytes], kBitstreamSyncByte);
    for (std::size_t i = a.size() - kBitstreamTrailerBytes; i < a.size(); ++i)
        ASSERT_EQ(a[i], 0xFF) << i;
    EXPECT_EQ(SyntheticBitstream(368011), a);
    const auto b = SyntheticBitstream(368011, 2);
    EXPECT_NE(b, a);
    // The body is not constant.
    std::size_t ff = 0;
    for (std::size_t i = 33; i < 1033; ++i) ff += a[i] == 0xFF;
    EXPECT_LT(ff, 50u);
    // Tiny streams are all padding, with the sync byte when there is room.
    EXPECT_EQ(SyntheticBitstream(3), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(SyntheticBitstream(33).back(), kBitstreamSyncByte);
    EXPECT_TRUE(SyntheticBitstream(0).empty());
}

}  // namespace
}  // namespace qv::sim::test
