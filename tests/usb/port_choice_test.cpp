// Choosing a module by the USB port it is plugged into, over the built-in USB
// driver with the USB-level face of the simulated module in place of the
// bus: two single-channel modules whose USB strings are the same description
// and serial number (nothing but their ports tells them apart) and one of
// their own. (Behind the face the bench's modules have names of their own,
// by which the face reaches them.) The command line runs in-process.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "command_line.h"
#include "port_path.h"
#include "run_support.h"
#include "sim.h"
#include "sim_usb_face.h"
#include "transport.h"
#include "usb_driver.h"

namespace qv::usb::test {
namespace {

using qv::sim::Chip;
using qv::sim::ModuleConfig;

constexpr std::uint64_t kFileBytes = 4096;

ModuleConfig Module(const std::string& description, const std::string& serial) {
    ModuleConfig m;
    m.description = description;
    m.serial = serial;
    m.chip = Chip::OneChannel;
    m.fpga.clear();
    m.config_bits = 8 * kFileBytes;
    return m;
}

class PortChoice : public ::testing::Test {
  protected:
    void SetUp() override {
        qv::sim::BenchConfig config;
        config.modules = {Module("Twin at 1.4", "TW4"), Module("Twin at 1.5", "TW5"),
                          Module("Solo", "SO")};
        sim_ = std::make_shared<qv::sim::SimulatedDriver>(config);
        const Expected<void> usable = sim_->BenchProblem();
        ASSERT_TRUE(usable) << usable.failure().text;
        bench_ = &sim_->bench();
        // On bus 241; the twins on ports 4 and 5 of a hub on port 1,
        // the third on port 2 of the root hub (the face's default for it).
        face_ = std::make_shared<SimUsbFace>(sim_,
                                             std::vector<FaceDevice>{{kVendorId,
                                                                      kProductOneChannel,
                                                                      kBcdOneChannelHighSpeed,
                                                                      512,
                                                                      "Twin",
                                                                      "TW",
                                                                      {0},
                                                                      {1, 4}},
                                                                     {kVendorId,
                                                                      kProductOneChannel,
                                                                      kBcdOneChannelHighSpeed,
                                                                      512,
                                                                      "Twin",
                                                                      "TW",
                                                                      {1},
                                                                      {1, 5}},
                                                                     {kVendorId,
                                                                      kProductOneChannel,
                                                                      kBcdOneChannelHighSpeed,
                                                                      512,
                                                                      "Solo",
                                                                      "SO",
                                                                      {2},
                                                                      {}}},
                                             241);
        usb_ = std::make_shared<UsbDriver>(face_);
        // A file of its own (another run of these tests may be going on).
        file_bytes_ = qv::sim::SyntheticBitstream(kFileBytes);
        rbf_ = std::make_unique<TempFile>(file_bytes_);
        file_ = rbf_->path();
    }
    void TearDown() override { EXPECT_EQ(face_->OpenConnections(), 0u); }

    // quorvane-cli with the built-in USB driver (usb_), -q and these arguments.
    Ran Cli(std::vector<std::string> args) {
        args.insert(args.begin(), "-q");
        return CliOverUsb(usb_, std::move(args));
    }

    bool Configured(std::size_t module) {
        return bench_->module(module).fpga().captured() == file_bytes_;
    }
    bool Untouched(std::size_t module) { return bench_->module(module).trace().empty(); }

    std::shared_ptr<qv::sim::SimulatedDriver> sim_;
    qv::sim::Bench* bench_ = nullptr;  // sim_'s
    std::shared_ptr<SimUsbFace> face_;
    std::shared_ptr<UsbDriver> usb_;  // over face_
    std::unique_ptr<TempFile> rbf_;
    std::string file_;  // rbf_'s path
    std::vector<std::uint8_t> file_bytes_;
};

TEST(PortPath, IsTheKernelsNameOfThePortWithTheChannelsLetter) {
    struct Case {
        std::uint8_t bus;
        std::vector<std::uint8_t> ports;
        int channels, interface;
        const char* path;
    };
    const std::vector<Case> cases{
        {1, {2}, 1, 0, "1-2"},         // on the root hub, one channel
        {1, {1, 2}, 2, 0, "1-1.2:A"},  // behind a hub, channel A
        {3, {1, 2}, 4, 3, "3-1.2:D"},
        {255, {7, 1, 4, 2, 3, 5, 6}, 2, 1, "255-7.1.4.2.3.5.6:B"},  // seven tiers
        {1, {}, 2, 0, ""},                                          // no port numbers: not known
    };
    for (const Case& c : cases)
        EXPECT_EQ(ChannelPortPath(c.bus, c.ports, c.channels, c.interface), c.path) << c.path;
}

TEST_F(PortChoice, ListShowsEachModulesPortAsTheKernelNamesIt) {
    const Ran r = Cli({"list"});
    EXPECT_EQ(r.code, 0) << r;
    // Description, serial number, port.
    EXPECT_EQ(r.out, "Twin\tTW\t241-1.4\nTwin\tTW\t241-1.5\nSolo\tSO\t241-3\n") << r;

    const Ran json = Cli({"list", "--json"});
    EXPECT_EQ(json.code, 0) << json;
    const nlohmann::json doc = nlohmann::json::parse(json.out);
    ASSERT_EQ(doc["modules"].size(), 3u) << json;
    EXPECT_EQ(doc["ports_known"], true);
    const auto& twin = doc["modules"][1];
    EXPECT_EQ(twin["description"], "Twin");
    EXPECT_EQ(twin["serial"], "TW");
    EXPECT_EQ(twin["chip"], "232H");
    EXPECT_EQ(twin["channel"], "A");
    EXPECT_EQ(twin["port"], "241-1.5");
    EXPECT_EQ(doc["modules"][2]["description"], "Solo");
    EXPECT_EQ(doc["modules"][2]["port"], "241-3");
}

TEST_F(PortChoice, ConfiguresTheTwinAtThePortNamedAndLeavesTheOtherAlone) {
    const Ran r = Cli({"program", "-p", "241-1.5", file_});
    EXPECT_EQ(r.code, 0) << r;
    EXPECT_TRUE(Configured(1));
    EXPECT_TRUE(Untouched(0));

    const Ran json = Cli({"--json", "program", "--port", "241-1.4", file_});
    EXPECT_EQ(json.code, 0) << json;
    EXPECT_TRUE(Configured(0));
    const nlohmann::json doc = nlohmann::json::parse(json.out);
    ASSERT_EQ(doc["modules"].size(), 1u) << json;
    EXPECT_EQ(doc["modules"][0]["port"], "241-1.4");
    EXPECT_EQ(doc["modules"][0]["outcome"], "ok");
    EXPECT_EQ(doc["modules"][0]["bytes_sent"], kFileBytes);
    EXPECT_TRUE(Untouched(2));
}

TEST_F(PortChoice, BothTwinsAtOnceByTheirPortsAndWithAll) {
    const Ran named = Cli({"program", "-p", "241-1.4", "-p", "241-1.5", file_});
    EXPECT_EQ(named.code, 0) << named;
    EXPECT_TRUE(Configured(0));
    EXPECT_TRUE(Configured(1));
    EXPECT_TRUE(Untouched(2));

    // --all takes twins by their ports: nobody is left out.
    const Ran all = Cli({"program", "--all", file_});
    EXPECT_EQ(all.code, 0) << all;
    EXPECT_TRUE(Configured(2));
}

TEST_F(PortChoice, APortNotAttachedOrNamedTwiceRunsNothing) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    const std::vector<Case> cases{
        {{"program", "-p", "241-9", file_},
         3,
         "no attached module is plugged into the USB port \"241-9\""},
        {{"reset", "-p", "241-1"}, 3, "no attached module is plugged into the USB port \"241-1\""},
        // One module named by its port and by its description or serial
        // number is one module named twice, as -d and -s of one module are.
        {{"program", "-p", "241-3", "-d", "Solo", file_},
         2,
         "the module index 2 is named twice (-d \"Solo\" and -p \"241-3\"); name it once"},
        {{"program", "-s", "SO", "--port", "241-3", file_},
         2,
         "the module index 2 is named twice (-s \"SO\" and -p \"241-3\"); name it once"},
        // A description the twins share: their ports tell them apart.
        {{"reset", "-d", "Twin"},
         2,
         "2 attached modules are described \"Twin\"; choose one by its USB port with -p PORT"},
    };
    for (const Case& c : cases) {
        const Ran r = Cli(c.args);
        EXPECT_EQ(r.code, c.code) << r;
        EXPECT_EQ(r.out, "") << r;
        EXPECT_NE(r.err.find("quorvane-cli: " + c.message + "\n"), std::string::npos) << r;
    }
    for (std::size_t m : {0, 1, 2}) EXPECT_TRUE(Untouched(m)) << m;
}

TEST_F(PortChoice, ResetByPort) {
    const Ran blank = Cli({"reset", "-p", "241-1.4"});
    EXPECT_EQ(blank.code, 1) << blank;  // nothing configured there yet
    ASSERT_EQ(Cli({"program", "-p", "241-1.4", file_}).code, 0);
    const Ran r = Cli({"--json", "reset", "-p", "241-1.4"});
    EXPECT_EQ(r.code, 0) << r;
    const nlohmann::json doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["modules"][0]["outcome"], "ok");
    EXPECT_EQ(doc["modules"][0]["result"], "Reset OK");
    EXPECT_TRUE(Untouched(1));
}

}  // namespace
}  // namespace qv::usb::test
