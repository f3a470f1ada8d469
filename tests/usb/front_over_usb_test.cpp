// The front ends over the built-in USB driver, with the USB-level face of the
// simulated module in place of the bus: a 2232D whose channel B and a 4232H
// whose channels C and D have no MPSSE engine (a module wired to each all the
// same). The command line (run in-process) and the windows' form leave those
// channels out of the list and refuse them by name with a message that says
// why and which channel to use, and no call reaches them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "command_line.h"
#include "form_controller.h"
#include "front.h"
#include "mpsse.h"
#include "run_support.h"
#include "sim.h"
#include "sim_usb_face.h"
#include "transport.h"
#include "usb_driver.h"

namespace qv::usb::test {
namespace {

using qv::sim::Chip;
using qv::sim::ModuleConfig;

constexpr const char* kBoardB =
    "\"Board B\" is channel B of a 2232D: that channel has no MPSSE engine and cannot configure "
    "an FPGA; use channel A (\"Board A\")";
constexpr const char* kQuadCBySerial =
    "the serial number \"Q4C\" belongs to channel C of a 4232H: that channel has no MPSSE engine "
    "and cannot configure an FPGA; use channel A (serial number \"Q4A\") or channel B (serial "
    "number \"Q4B\")";

ModuleConfig Module(const std::string& description, Chip chip) {
    ModuleConfig m;
    m.description = description;
    m.serial = "-";
    m.chip = chip;
    m.fpga.clear();
    m.config_bits = 8 * 4096;
    return m;
}

class FrontOverUsb : public ::testing::Test {
  protected:
    void SetUp() override {
        qv::sim::BenchConfig config;
        config.modules = {Module("Board A", Chip::FullSpeed),  Module("Board B", Chip::FullSpeed),
                          Module("Quad A", Chip::FourChannel), Module("Quad B", Chip::FourChannel),
                          Module("Quad C", Chip::FourChannel), Module("Quad D", Chip::FourChannel)};
        sim_ = std::make_shared<qv::sim::SimulatedDriver>(config);
        const Expected<void> usable = sim_->BenchProblem();
        ASSERT_TRUE(usable) << usable.failure().text;
        bench_ = &sim_->bench();
        // On bus 240.
        face_ = std::make_shared<SimUsbFace>(sim_,
                                             std::vector<FaceDevice>{{kVendorId,
                                                                      kProductTwoChannel,
                                                                      kBcdTwoChannelFullSpeed,
                                                                      64,
                                                                      "Board",
                                                                      "BD1",
                                                                      {0, 1}},
                                                                     {kVendorId,
                                                                      kProductFourChannel,
                                                                      kBcdFourChannelHighSpeed,
                                                                      512,
                                                                      "Quad",
                                                                      "Q4",
                                                                      {2, 3, 4, 5}}},
                                             240);
        usb_ = std::make_shared<UsbDriver>(face_);
        // A file of its own (another run of these tests may be going on).
        std::vector<std::uint8_t> bytes(32, 0xFF);
        bytes.push_back(0x6A);
        bytes.resize(bytes.size() + 64, 0x00);
        rbf_ = std::make_unique<TempFile>(bytes);
        file_ = rbf_->path();
    }
    void TearDown() override {
        // Nothing reached a channel without an engine.
        for (const ControlRequest& q : face_->Controls(0)) EXPECT_EQ(q.index & 0xFF, 1);
        for (const ControlRequest& q : face_->Controls(1)) EXPECT_LE(q.index & 0xFF, 2);
        for (std::size_t m : {1, 4, 5}) EXPECT_TRUE(bench_->module(m).trace().empty()) << m;
        EXPECT_EQ(face_->OpenConnections(), 0u);
    }

    // quorvane-cli with the built-in USB driver (usb_) and these arguments.
    Ran Cli(std::vector<std::string> args) { return CliOverUsb(usb_, std::move(args)); }

    std::shared_ptr<qv::sim::SimulatedDriver> sim_;
    qv::sim::Bench* bench_ = nullptr;  // sim_'s
    std::shared_ptr<SimUsbFace> face_;
    std::shared_ptr<UsbDriver> usb_;  // over face_
    std::unique_ptr<TempFile> rbf_;
    std::string file_;  // rbf_'s path
};

TEST_F(FrontOverUsb, TheCommandLineListsOnlyChannelsWithAnEngineAndSaysWhichItLeftOut) {
    const Ran r = Cli({"list"});
    EXPECT_EQ(r.code, 0) << r;
    // Each with its serial number and the USB port it is plugged into (the
    // face's ports 1 and 2).
    EXPECT_EQ(r.out, "Board A\tBD1A\t240-1:A\nQuad A\tQ4A\t240-2:A\nQuad B\tQ4B\t240-2:B\n") << r;
    EXPECT_EQ(
        r.err,
        "quorvane-cli: left out: \"Board B\" (channel B of a 2232D) has no MPSSE engine and "
        "cannot configure an FPGA\n"
        "quorvane-cli: left out: \"Quad C\" and \"Quad D\" (channels C and D of a 4232H) have "
        "no MPSSE engine and cannot configure an FPGA\n")
        << r;

    const Ran quiet = Cli({"-q", "list"});
    EXPECT_EQ(quiet.code, 0) << quiet;
    EXPECT_EQ(quiet.out, r.out);
    EXPECT_EQ(quiet.err, "") << quiet;
}

TEST_F(FrontOverUsb, TheCommandLineRefusesThemByNameWithExit3) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases{
        {{"program", "-d", "Board B", file_}, kBoardB},
        {{"program", "-d", "Board A", "-s", "Q4C", file_}, kQuadCBySerial},
        {{"reset", "-d", "Board B"}, kBoardB},
        {{"reset", "-s", "Q4C"}, kQuadCBySerial},
        {{"status", "-d", "Board B"}, kBoardB},
        {{"status", "-s", "Q4C"}, kQuadCBySerial},
    };
    for (const Case& c : cases) {
        const Ran r = Cli(c.args);
        EXPECT_EQ(r.code, 3) << r;
        EXPECT_EQ(r.out, "") << r;
        EXPECT_EQ(r.err, "quorvane-cli: " + c.message + "\n") << r;
    }
    // The channels with an engine were not touched either: nothing ran.
    EXPECT_TRUE(face_->Controls(0).empty());
    EXPECT_TRUE(face_->Controls(1).empty());

    // A name that is no channel at all is still "not found".
    const Ran r = Cli({"reset", "-d", "Board C"});
    EXPECT_EQ(r.code, 3) << r;
    EXPECT_NE(r.err.find("no attached module is described \"Board C\""), std::string::npos) << r;
}

// quorvane-cli status over the built-in USB driver: the state of a channel
// with an engine, on either chip, with no DCLK cycle and no pulse, and the
// module closed again.
TEST_F(FrontOverUsb, TheCommandLineReadsTheStateOfAChannelWithAnEngine) {
    struct Case {
        std::vector<std::string> args;
        std::size_t module;
        std::string out;
    };
    for (const Case& c :
         {Case{{"status", "-d", "Board A"}, 0, "Board A: waiting for configuration\n"},
          Case{{"status", "-s", "Q4B"}, 3, "Quad B: waiting for configuration\n"}}) {
        const Ran r = Cli(c.args);
        EXPECT_EQ(r.code, 0) << r;
        EXPECT_EQ(r.out, c.out) << r;
        EXPECT_EQ(r.err, "") << r;
        qv::sim::Module& module = bench_->module(c.module);
        EXPECT_FALSE(module.writes().empty());
        for (const std::vector<std::uint8_t>& w : module.writes())
            EXPECT_EQ(std::count(w.begin(), w.end(), qv::mpsse::kClockBytesOutFallingLsb), 0);
        EXPECT_EQ(module.counters().bits_clocked, 0u);
        EXPECT_EQ(module.fpga().last_nconfig_pulse_ns(), -1);
        EXPECT_EQ(module.fpga().design_resets(), 0u);
        EXPECT_FALSE(module.is_open());
    }
}

// A window's view that records what it is told; everything on this thread.
class View : public qv::app::FormView {
  public:
    std::string status, deviceText, fileText = qv::app::kFileMask;
    std::vector<std::string> items, boxes;

    void SetStatus(const std::string& text, const std::string&) override { status = text; }
    void SetCaption(const std::string&) override {}
    void ShowError(const std::string& message) override { boxes.push_back(message); }
    std::optional<std::string> ChooseFile(const std::string&) override { return std::nullopt; }
    void ClearDeviceList() override { items.clear(); }
    void FillDeviceList(const std::vector<std::string>& names) override { items = names; }
    std::string DeviceText() const override { return deviceText; }
    std::string FileText() const override { return fileText; }
    void SetFileText(const std::string& text) override { fileText = text; }
    void SetRunControlsEnabled(bool) override {}
    void ShowProgress(int, int) override {}
    void CloseWindow() override {}
    void Post(std::function<void()> task) override {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    bool OnGuiThread() const override { return std::this_thread::get_id() == gui_; }

    // Runs what the run posts, on this thread as the window would, until
    // the run's result has been shown (within a bound).
    bool Settle(const qv::app::FormController& form) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            std::deque<std::function<void()>> tasks;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                tasks.swap(tasks_);
            }
            for (auto& task : tasks) task();
            if (tasks.empty() && !form.RunInProgress())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

  private:
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    std::thread::id gui_ = std::this_thread::get_id();
};

TEST_F(FrontOverUsb, TheFormListsOnlyChannelsWithAnEngineAndRefusesTheOthersInABox) {
    // The choice of the built-in USB driver loads one (over libusb-1.0); the
    // form here gets one over the face in its place.
    qv::app::DriverChoice usb;
    usb.source = qv::app::DriverSource::Usb;
    qv::Expected<qv::app::LoadedDriver> chosen = qv::app::LoadChosenDriver(usb);
    ASSERT_TRUE(chosen) << chosen.failure().text;
    EXPECT_EQ(chosen->source, qv::app::DriverSource::Usb);
    EXPECT_NE(dynamic_cast<UsbDriver*>(chosen->driver.get()), nullptr);
    qv::app::LoadedDriver driver = *chosen;
    driver.driver = usb_;
    View view;
    {
        qv::app::FormController form(view, driver.driver);
        form.FormCreate();
        EXPECT_EQ(view.items, (std::vector<std::string>{"Board A", "Quad A", "Quad B"}));

        // The core's choice refuses them, as it does for the command line,
        // in one box each.
        view.deviceText = "Board B";
        view.fileText = file_;
        form.Button1Click();
        ASSERT_TRUE(view.Settle(form));
        EXPECT_EQ(view.boxes, std::vector<std::string>{std::string(kBoardB) + "."});
        EXPECT_EQ(view.status, qv::app::kProgrammingFail);

        view.deviceText = "Quad D";
        form.Button2Click();
        ASSERT_TRUE(view.Settle(form));
        ASSERT_EQ(view.boxes.size(), 2u);
        EXPECT_EQ(view.boxes[1].rfind("\"Quad D\" is channel D of a 4232H: ", 0), 0u)
            << view.boxes[1];
        EXPECT_NE(view.boxes[1].find("use channel A (\"Quad A\") or channel B (\"Quad B\")"),
                  std::string::npos)
            << view.boxes[1];
        EXPECT_EQ(view.status, qv::app::kResetFail);
    }
    // Neither device was opened.
    EXPECT_TRUE(face_->Controls(0).empty());
    EXPECT_TRUE(face_->Controls(1).empty());

    // The message at start: only when the list came out empty.
    EXPECT_EQ(qv::app::UsbListingProblem(driver, 3), "");
    const std::string start = qv::app::UsbListingProblem(driver, 0);
    EXPECT_NE(
        start.find("No module with an MPSSE engine was found on USB: \"Board B\" (channel B of a "
                   "2232D)"),
        std::string::npos)
        << start;
    EXPECT_NE(start.find("\"Quad C\" and \"Quad D\""), std::string::npos) << start;

    // Another driver has nothing to say about these names.
    EXPECT_TRUE(qv::app::CheckChannelHasMpsse(sim_, "Board B", false));
}

}  // namespace
}  // namespace qv::usb::test
