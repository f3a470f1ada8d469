// The form controller with a recording view, against the in-process simulated
// module: the handlers' paths, runs on the worker thread with progress, error
// boxes that the run waits for, closing and destroying during a run, the
// status line's tooltip; and the windows' start options.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app_core.h"
#include "form_controller.h"
#include "front.h"
#include "modules.h"
#include "sim.h"
#include "window_options.h"

namespace fs = std::filesystem;
using qv::app::FormController;

namespace {

constexpr auto kRunTimeout = std::chrono::seconds(30);
const std::string kModuleA = "Quorvane Sim A";

// A view that records what the controller tells it. The test's thread is the
// GUI thread: posted tasks wait in a queue until the test pumps them.
class RecordingView : public qv::app::FormView {
  public:
    // What is shown.
    std::string status = qv::app::kStatusAtStart;
    std::string tip;
    std::string caption = qv::app::kCaptionAtCreation;
    std::vector<std::string> items;
    std::string deviceText;
    std::string fileText = qv::app::kFileMask;
    bool controlsEnabled = true;
    bool progressShown = false;
    int progressMaximum = 0, progressValue = 0;
    std::vector<int> progressValues;
    bool closed = false;
    int runsFinished = 0;

    // Dialogs: every box text; a hook called while a box is open; the next
    // file the file dialog yields (nothing: cancel).
    std::vector<std::string> boxes;
    std::function<void(const std::string&)> onBox;
    std::optional<std::string> nextFile;
    int fileDialogs = 0;
    std::string dialogFolder;  // where the last file dialog started

    // Calls that came on a thread other than the GUI thread (Post and
    // OnGuiThread excepted).
    mutable int offThreadCalls = 0;
    // The caption when the list was filled.
    std::string captionAtFill;

    void SetStatus(const std::string& text, const std::string& t) override {
        Check();
        status = text;
        tip = t;
    }
    void SetCaption(const std::string& c) override {
        Check();
        caption = c;
    }
    void ShowError(const std::string& message) override {
        Check();
        boxes.push_back(message);
        if (onBox)
            onBox(message);
    }
    std::optional<std::string> ChooseFile(const std::string& folder) override {
        Check();
        dialogFolder = folder;
        ++fileDialogs;
        return nextFile;
    }
    void ClearDeviceList() override {
        Check();
        items.clear();
        deviceText.clear();
    }
    void FillDeviceList(const std::vector<std::string>& names) override {
        Check();
        items = names;
        deviceText.clear();
        captionAtFill = caption;
    }
    std::string DeviceText() const override {
        Check();
        return deviceText;
    }
    std::string FileText() const override {
        Check();
        return fileText;
    }
    void SetFileText(const std::string& text) override {
        Check();
        fileText = text;
    }
    void SetRunControlsEnabled(bool enabled) override {
        Check();
        controlsEnabled = enabled;
    }
    void ShowProgress(int maximum, int value) override {
        Check();
        progressShown = true;
        progressMaximum = maximum;
        progressValue = value;
        progressValues.push_back(value);
    }
    void CloseWindow() override {
        Check();
        closed = true;
    }
    void RunFinished(bool) override {
        Check();
        ++runsFinished;
    }
    void Post(std::function<void()> task) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        posted_.notify_all();
    }
    bool OnGuiThread() const override { return std::this_thread::get_id() == gui_; }

    // Runs posted tasks until `done` holds; false when the time ran out.
    bool PumpUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + kRunTimeout;
        while (!done()) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (!posted_.wait_until(lock, deadline, [this] { return !tasks_.empty(); }))
                    return done();
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
        return true;
    }
    // Runs the tasks posted so far.
    void PumpPending() {
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tasks.swap(tasks_);
        }
        for (auto& task : tasks) task();
    }

  private:
    void Check() const {
        if (!OnGuiThread())
            ++offThreadCalls;
    }

    const std::thread::id gui_ = std::this_thread::get_id();
    std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> tasks_;
};

qv::sim::ModuleConfig SmallModule(const std::string& description, std::uint64_t bytes = 3000) {
    qv::sim::ModuleConfig module;
    module.description = description;
    module.fpga.clear();
    module.config_bits = bytes * 8;
    return module;
}

class FormTest : public ::testing::Test {
  protected:
    RecordingView view;
    // The modules attached: a driver of the test's own, with none until
    // Attach.
    std::shared_ptr<qv::sim::SimulatedDriver> sim =
        std::make_shared<qv::sim::SimulatedDriver>(qv::sim::BenchConfig{});
    std::unique_ptr<FormController> form;
    fs::path dir;

    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("quorvane-front-" +
               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(dir);
        // Time the run spends waiting passes on the simulated module too (as
        // the driver library has it), so a busy machine cannot make a reply
        // late by the module's clock.
        sim->SetHostIdleAdvancesTime(true);
    }
    void TearDown() override {
        form.reset();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
        EXPECT_EQ(view.offThreadCalls, 0) << "the view was called off the GUI thread";
    }

    void Attach(const std::vector<qv::sim::ModuleConfig>& modules) {
        qv::sim::BenchConfig bench;
        bench.modules = modules;
        const qv::Expected<void> installed = sim->Install(bench);
        ASSERT_TRUE(installed) << installed.failure().text;
    }

    // The form over the attached modules, created as a window creates it.
    void Open(qv::RunOptions options = qv::RunOptions()) {
        form = std::make_unique<FormController>(view, sim, options);
        form->FormCreate();
    }

    qv::sim::Module& Module(std::size_t index = 0) { return sim->bench().module(index); }

    // A file of `bytes` bytes that starts like a raw bitstream.
    std::string RawFile(const std::string& name, std::uint64_t bytes) {
        const std::vector<std::uint8_t> data = qv::sim::SyntheticBitstream(bytes);
        return WriteFile(name, std::string(data.begin(), data.end()));
    }
    std::string WriteFile(const std::string& name, const std::string& content) {
        const fs::path path = dir / name;
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    // Presses a button and serves the GUI thread until the run's result is shown.
    void Press(void (FormController::*handler)()) {
        (form.get()->*handler)();
        ASSERT_TRUE(view.PumpUntil([this] { return !form->RunInProgress(); }))
            << "the run did not end";
    }
    void Program(const std::string& device, const std::string& file) {
        view.deviceText = device;
        view.fileText = file;
        Press(&FormController::Button1Click);
    }
};

// ---------------------------------------------------------------------------

struct ProgramCase {
    const char* name;
    std::string device;
    std::string file;  // "@good": a bitstream of the FPGA's size
    std::string status;
    bool runs;
};

class ProgramPaths : public FormTest, public ::testing::WithParamInterface<ProgramCase> {};

TEST_P(ProgramPaths, StatusAndWhetherTheModuleIsTouched) {
    const ProgramCase& c = GetParam();
    Attach({SmallModule(kModuleA)});
    Open();
    Module().clear_trace();
    view.deviceText = c.device;
    view.fileText = c.file == "@good" ? RawFile("design.rbf", 3000) : c.file;
    form->Button1Click();
    EXPECT_EQ(form->RunInProgress(), c.runs);
    ASSERT_TRUE(view.PumpUntil([this] { return !form->RunInProgress(); }));
    EXPECT_EQ(view.status, c.status);
    EXPECT_EQ(view.tip, "");
    EXPECT_EQ(Module().counters().calls.count("FT_OpenEx") > 0, c.runs);
    EXPECT_EQ(view.runsFinished, c.runs ? 1 : 0);
    EXPECT_TRUE(view.boxes.empty());
    EXPECT_TRUE(view.controlsEnabled);
    EXPECT_FALSE(Module().is_open());
}

INSTANTIATE_TEST_SUITE_P(
    Button1Click, ProgramPaths,
    ::testing::Values(ProgramCase{"NoDevice", "", "@good", "Device Name Not Valid", false},
                      ProgramCase{"UntouchedMask", kModuleA, "*.RBF", "File Name Not Valid", false},
                      ProgramCase{"Run", kModuleA, "@good", "Programmed OK", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FormTest, ProgramShowsProgressUpToTheFileSizeWhileTheControlsWait) {
    constexpr int kBytes = 5000;  // ten blocks
    Attach({SmallModule(kModuleA, kBytes)});
    Open();
    view.deviceText = kModuleA;
    view.fileText = RawFile("design.rbf", kBytes);
    form->Button1Click();
    EXPECT_TRUE(form->RunInProgress());
    EXPECT_FALSE(view.controlsEnabled);
    EXPECT_TRUE(view.progressShown);
    EXPECT_EQ(view.status, "Programming...");  // until the result
    ASSERT_TRUE(view.PumpUntil([this] { return !form->RunInProgress(); }));

    EXPECT_EQ(view.status, "Programmed OK");
    EXPECT_EQ(view.progressMaximum, kBytes);
    EXPECT_EQ(view.progressValue, kBytes);
    EXPECT_GE(view.progressValues.size(), 3u);
    EXPECT_TRUE(std::is_sorted(view.progressValues.begin(), view.progressValues.end()));
    EXPECT_TRUE(view.controlsEnabled);
    EXPECT_EQ(Module().fpga().bits_received(), std::uint64_t(kBytes) * 8);
    EXPECT_FALSE(Module().is_open());
    EXPECT_TRUE(view.boxes.empty());
}

// A run whose thread the system refuses fails at once with the reason in
// one box, the module untouched; the window goes on working, and the next
// press runs.
TEST_F(FormTest, ARunWhoseThreadIsRefusedFailsWithItsReason) {
    Attach({SmallModule(kModuleA)});
    Open();
    form->SetThreadStarter([](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    for (void (FormController::*press)() :
         {&FormController::Button1Click, &FormController::Button2Click}) {
        view.boxes.clear();
        view.deviceText = kModuleA;
        view.fileText = RawFile("design.rbf", 3000);
        (form.get()->*press)();
        EXPECT_FALSE(form->RunInProgress());
        EXPECT_EQ(view.status,
                  press == &FormController::Button1Click ? "Programming FAIL" : "Reset FAIL");
        ASSERT_EQ(view.boxes.size(), 1u);
        EXPECT_EQ(view.boxes.front().rfind("Could not start a thread for the run: ", 0), 0u)
            << view.boxes.front();
        EXPECT_TRUE(view.controlsEnabled);
        EXPECT_EQ(Module().counters().calls.count("FT_OpenEx"), 0u);
    }
    form->SetThreadStarter({});
    Program(kModuleA, RawFile("design.rbf", 3000));
    EXPECT_EQ(view.status, "Programmed OK");
}

TEST_F(FormTest, ProgramTakesTheStartOptionsRunOptions) {
    Attach({SmallModule(kModuleA, 20000)});
    qv::RunOptions options;
    options.policy = qv::StreamPolicy::Streamed;
    Open(options);
    Program(kModuleA, RawFile("design.rbf", 20000));
    EXPECT_EQ(view.status, "Programmed OK");
    // Far fewer writes than the 40 blocks: the streamed run.
    int dataWrites = 0;
    for (const auto& write : Module().writes()) dataWrites += !write.empty() && write[0] == 0x19;
    EXPECT_LE(dataWrites, 2);
}

struct ResetCase {
    const char* name;
    std::string device;
    std::string status;
};

class ResetPaths : public FormTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ResetPaths, DeviceTextGoesToTheRunAsItIs) {
    const ResetCase& c = GetParam();
    qv::sim::ModuleConfig module = SmallModule(kModuleA);
    module.configured = true;
    Attach({module});
    Open();
    view.deviceText = c.device;
    view.tip = "stale";
    Press(&FormController::Button2Click);
    EXPECT_EQ(view.status, c.status);
    EXPECT_EQ(view.tip, "");
    // The empty description reaches the run, which finds no module by it.
    EXPECT_EQ(Module().fpga().design_resets() > 0, c.status == "Reset OK");
    EXPECT_EQ(view.runsFinished, 1);
    EXPECT_FALSE(Module().is_open());
}

INSTANTIATE_TEST_SUITE_P(Button2Click, ResetPaths,
                         ::testing::Values(ResetCase{"ConfiguredDesign", kModuleA, "Reset OK"},
                                           ResetCase{"EmptyDeviceText", "", "Reset FAIL"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The menu's "Check FPGA state": the state in the status line, the module and
// both pins in its tooltip, the controls disabled while it reads, and nothing
// clocked or pulsed; a look that cannot choose or read the module says why in
// the tooltip and in one box.
struct StateCase {
    const char* name;
    bool configured;
    bool nstatusLow;
    bool noAnswer;
    std::string device;
    std::string status, tip, box;
};

class CheckFpgaState : public FormTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(CheckFpgaState, ShowsTheStateAndTouchesNothing) {
    const StateCase& c = GetParam();
    qv::sim::ModuleConfig module = SmallModule(kModuleA);
    module.configured = c.configured;
    if (c.nstatusLow)
        module.faults.nstatus_falls_after_byte = 0;
    module.faults.no_answer = c.noAnswer;
    Attach({module});
    Open();
    Module().clear_trace();
    view.deviceText = c.device;
    view.tip = "stale";
    form->CheckFpgaState();
    EXPECT_TRUE(form->RunInProgress());
    EXPECT_EQ(view.status, qv::app::kStatusChecking);
    EXPECT_EQ(view.tip, "");
    EXPECT_FALSE(view.controlsEnabled);
    // Program and Reset wait as they do for each other's runs.
    form->Button2Click();
    form->CheckFpgaState();
    ASSERT_TRUE(view.PumpUntil([this] { return !form->RunInProgress(); }));
    EXPECT_EQ(view.status, c.status);
    EXPECT_EQ(view.tip, c.tip);
    if (c.box.empty()) {
        EXPECT_TRUE(view.boxes.empty());
    } else {
        EXPECT_EQ(view.boxes, std::vector<std::string>{c.box});
    }
    EXPECT_TRUE(view.controlsEnabled);
    EXPECT_EQ(view.runsFinished, 1);
    EXPECT_EQ(Module().counters().calls["FT_OpenEx"] > 0, !c.device.empty());
    EXPECT_EQ(Module().counters().bits_clocked, 0u);
    EXPECT_EQ(Module().fpga().design_resets(), 0u);
    EXPECT_EQ(Module().fpga().conf_done(), c.configured);
    EXPECT_FALSE(Module().is_open());
}

INSTANTIATE_TEST_SUITE_P(
    Menu, CheckFpgaState,
    ::testing::Values(
        StateCase{"Configured", true, false, false, kModuleA, "FPGA configured",
                  kModuleA + ": nSTATUS high, CONF_DONE high", ""},
        StateCase{"Waiting", false, false, false, kModuleA, "FPGA waiting for configuration",
                  kModuleA + ": nSTATUS high, CONF_DONE low", ""},
        StateCase{"NStatusLow", false, true, false, kModuleA, "FPGA error (nSTATUS low)",
                  kModuleA + ": nSTATUS low, CONF_DONE low", ""},
        StateCase{"EngineSilent", true, false, true, kModuleA, "FPGA state unknown",
                  "the module's engine did not answer", "The module's engine did not answer."},
        // The empty description reaches the core, which finds no module by it.
        StateCase{"EmptyDeviceText", true, false, false, "", "FPGA state unknown",
                  "no attached module is described \"\"", "No attached module is described \"\"."}),
    [](const auto& info) { return std::string(info.param.name); });

// The window's Program and Reset choose their module by the core's rule, as
// the command line's do: a description two attached modules share (their
// serial numbers differ) is refused before either module is opened, with the
// message app::Program and app::Reset, which quorvane-cli calls, give.
struct TwinCase {
    const char* name;
    bool program;  // Program, else Reset
};

class TwinDescription : public FormTest, public ::testing::WithParamInterface<TwinCase> {};

TEST_P(TwinDescription, IsRefusedByTheWindowAsByTheCommandLine) {
    const bool program = GetParam().program;
    qv::sim::ModuleConfig first = SmallModule("Twin"), second = SmallModule("Twin");
    first.serial = "QVTWIN01";
    second.serial = "QVTWIN02";
    // A reset that went through would show in the design.
    first.configured = second.configured = true;
    Attach({first, second});
    Open();
    std::uint64_t bitsBefore[2];
    for (std::size_t i = 0; i < 2; ++i) bitsBefore[i] = Module(i).fpga().bits_received();
    const std::string file = RawFile("design.rbf", 3000);
    view.deviceText = "Twin";
    view.fileText = file;
    Press(program ? &FormController::Button1Click : &FormController::Button2Click);

    // What the command line's core says of the same choice.
    const std::vector<qv::ModuleName> named = {qv::ModuleName{"Twin"}};
    std::string error;
    if (program) {
        qv::app::ProgramRequest request;
        request.modules = named;
        request.file = file;
        request.exact = true;
        const qv::app::ProgramResult r = qv::app::Program(sim, request, qv::app::CoreSinks());
        EXPECT_TRUE(r.runs.empty());
        EXPECT_STREQ(r.choice.failure, "choice_refused");
        EXPECT_EQ(r.exitCode, qv::app::kExitUsage);
        error = r.choice.error;
    } else {
        const qv::app::ResetResult r = qv::app::Reset(sim, named, qv::app::CoreSinks());
        EXPECT_STREQ(r.choice.failure, "choice_refused");
        EXPECT_EQ(r.exitCode, qv::app::kExitUsage);
        error = r.choice.error;
    }
    EXPECT_NE(error.find("2 attached modules are described \"Twin\""), std::string::npos) << error;

    EXPECT_EQ(view.status, program ? "Programming FAIL" : "Reset FAIL");
    // One box, the core's message as a sentence.
    ASSERT_EQ(view.boxes.size(), 1u);
    ASSERT_FALSE(error.empty());
    std::string sentence = error;
    sentence[0] = char(std::toupper(static_cast<unsigned char>(sentence[0])));
    EXPECT_EQ(view.boxes.front(), sentence.back() == '.' ? sentence : sentence + ".");
    EXPECT_EQ(view.runsFinished, 1);
    EXPECT_TRUE(view.controlsEnabled);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(Module(i).counters().calls.count("FT_OpenEx"), 0u) << "module " << i;
        EXPECT_FALSE(Module(i).is_open()) << "module " << i;
        EXPECT_EQ(Module(i).fpga().design_resets(), 0u) << "module " << i;
        EXPECT_EQ(Module(i).fpga().bits_received(), bitsBefore[i]) << "module " << i;
        EXPECT_EQ(Module(i).counters().bytes_written, 0u) << "module " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Choice, TwinDescription,
                         ::testing::Values(TwinCase{"Program", true}, TwinCase{"Reset", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Twins (modules that share a description) are listed with their serial
// numbers, and each item opens its very module: by its serial number, as
// -s does. Twins that share their serial number too cannot be told apart
// (the simulated module knows no ports) and are refused as the command line
// refuses them.
struct TwinItemCase {
    const char* name;
    std::string secondSerial;
    std::size_t item;  // the item picked
    bool program;      // Program, else Reset
    bool refused;
};

class TwinItems : public FormTest, public ::testing::WithParamInterface<TwinItemCase> {};

TEST_P(TwinItems, EachItemOpensItsOwnModule) {
    const TwinItemCase& c = GetParam();
    qv::sim::ModuleConfig first = SmallModule("Twin"), second = SmallModule("Twin"),
                          solo = SmallModule("Solo");
    first.serial = "QVTWIN01";
    second.serial = c.secondSerial;
    solo.serial = "QVSOLO01";
    first.configured = second.configured = solo.configured = true;
    Attach({first, second, solo});
    Open();
    EXPECT_EQ(view.items,
              (std::vector<std::string>{"Twin (serial QVTWIN01)",
                                        "Twin (serial " + c.secondSerial + ")", "Solo"}));
    // The buffer keeps the descriptions.
    EXPECT_EQ(form->DeviceNames()[0], "Twin");
    EXPECT_EQ(form->DeviceNames()[1], "Twin");
    EXPECT_EQ(form->DeviceNames()[2], "Solo");

    std::uint64_t bitsBefore[3];
    std::uint32_t resetsBefore[3];
    for (std::size_t i = 0; i < 3; ++i) {
        bitsBefore[i] = Module(i).fpga().bits_received();
        resetsBefore[i] = Module(i).fpga().design_resets();
    }
    view.deviceText = view.items[c.item];
    view.fileText = RawFile("design.rbf", 3000);
    Press(c.program ? &FormController::Button1Click : &FormController::Button2Click);

    if (c.refused) {
        EXPECT_EQ(view.status, c.program ? "Programming FAIL" : "Reset FAIL");
        ASSERT_EQ(view.boxes.size(), 1u);
        EXPECT_NE(view.boxes.front().find("nothing tells them apart"), std::string::npos)
            << view.boxes.front();
    } else {
        EXPECT_EQ(view.status, c.program ? "Programmed OK" : "Reset OK");
        EXPECT_TRUE(view.boxes.empty()) << view.boxes.front();
    }
    for (std::size_t i = 0; i < 3; ++i) {
        const bool chosen = !c.refused && i == c.item;
        EXPECT_EQ(Module(i).counters().calls.count("FT_OpenEx") > 0, chosen) << "module " << i;
        // A new configuration starts its count afresh.
        EXPECT_EQ(Module(i).fpga().bits_received(),
                  chosen && c.program ? std::uint64_t(3000) * 8 : bitsBefore[i])
            << "module " << i;
        if (!chosen)
            EXPECT_EQ(Module(i).fpga().design_resets(), resetsBefore[i]) << "module " << i;
        else if (!c.program)
            EXPECT_GT(Module(i).fpga().design_resets(), resetsBefore[i]) << "module " << i;
        EXPECT_FALSE(Module(i).is_open()) << "module " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Choice, TwinItems,
    ::testing::Values(TwinItemCase{"ProgramTheFirst", "QVTWIN02", 0, true, false},
                      TwinItemCase{"ProgramTheSecond", "QVTWIN02", 1, true, false},
                      TwinItemCase{"ResetTheSecond", "QVTWIN02", 1, false, false},
                      TwinItemCase{"SharedSerialNumbers", "QVTWIN01", 1, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TwinItemText, SerialNumberAndPortWhenKnown) {
    qv::AttachedModule m;
    m.described = true;
    m.description = "Twin";
    m.hasSerial = true;
    m.serial = "QVTWIN01";
    m.port = "1-1.4";
    EXPECT_EQ(qv::app::TwinEntryText(m, true), "Twin (serial QVTWIN01, port 1-1.4)");
    EXPECT_EQ(qv::app::TwinEntryText(m, false), "Twin (serial QVTWIN01)");
    m.hasSerial = false;
    m.serial.clear();
    EXPECT_EQ(qv::app::TwinEntryText(m, true), "Twin (no serial number, port 1-1.4)");
}

// While a run goes on the status says so; the bar starts empty at each run
// and a refused input empties it.
TEST_F(FormTest, TheStatusSaysWhatRunsAndTheBarStartsEmpty) {
    qv::sim::ModuleConfig module = SmallModule(kModuleA);
    module.configured = true;
    Attach({module});
    Open();
    const std::string good = RawFile("design.rbf", 3000);
    auto fullBar = [&] {
        Program(kModuleA, good);
        ASSERT_EQ(view.status, "Programmed OK");
        ASSERT_EQ(view.progressValue, view.progressMaximum);
        ASSERT_GT(view.progressValue, 0);
    };

    fullBar();
    view.fileText = good;
    form->Button1Click();
    EXPECT_EQ(view.status, "Programming...");
    EXPECT_EQ(view.progressValue, 0);
    ASSERT_TRUE(view.PumpUntil([this] { return !form->RunInProgress(); }));
    EXPECT_EQ(view.status, "Programmed OK");

    form->Button2Click();
    EXPECT_EQ(view.status, "Resetting...");
    EXPECT_EQ(view.progressValue, 0);
    ASSERT_TRUE(view.PumpUntil([this] { return !form->RunInProgress(); }));
    EXPECT_EQ(view.status, "Reset OK");

    const struct {
        std::string device, file, status;
    } refused[] = {
        {"", good, "Device Name Not Valid"},
        {kModuleA, qv::app::kFileMask, "File Name Not Valid"},
        {kModuleA, (dir / "missing.rbf").string(), "Programming FAIL"},
    };
    for (const auto& r : refused) {
        fullBar();
        view.boxes.clear();
        view.deviceText = r.device;
        view.fileText = r.file;
        form->Button1Click();
        EXPECT_FALSE(form->RunInProgress()) << r.status;
        EXPECT_EQ(view.status, r.status);
        EXPECT_EQ(view.progressValue, 0) << r.status;
    }
}

// The menu's settings: the run, the DCLK rate and the FPGA, as the runs that
// follow take them.
TEST_F(FormTest, TheMenuSettingsGoToTheRunsThatFollow) {
    Attach({SmallModule(kModuleA, 20000)});
    Open(qv::app::WindowRunDefaults());
    const std::string file = RawFile("design.rbf", 20000);
    auto dataWrites = [this] {
        int writes = 0;
        for (const auto& write : Module().writes()) writes += !write.empty() && write[0] == 0x19;
        return writes;
    };

    Program(kModuleA, file);
    EXPECT_LE(dataWrites(), 2);  // streamed: far fewer writes than the 40 blocks
    form->SetExactRun(true);
    form->SetDclkHz(1000000);
    Module().clear_trace();
    Program(kModuleA, file);
    EXPECT_EQ(view.status, "Programmed OK");
    EXPECT_GE(dataWrites(), 40);  // exact: a write a block
    EXPECT_EQ(Module().last_run().dclk_hz, 1000000u);

    // Nothing changes while a run goes on.
    view.fileText = file;
    form->Button1Click();
    ASSERT_TRUE(form->RunInProgress());
    form->SetExactRun(false);
    form->SetDclkHz(3000000);
    EXPECT_FALSE(form->SetFpga("Cyclone V"));
    ASSERT_TRUE(view.PumpUntil([this] { return !form->RunInProgress(); }));
    EXPECT_EQ(form->Settings().policy, qv::StreamPolicy::Exact);
    EXPECT_EQ(form->Settings().dclkHz, 1000000u);
    EXPECT_EQ(form->Settings().fpgaFamily, "");
}

// SetFpga names a part or a family as --part and --family do; a count of
// clocks given at start stays whatever is named.
struct FpgaCase {
    const char* name;
    std::string initClocksAtStart;   // empty: not given
    std::vector<std::string> named;  // in turn
    bool accepted;                   // the last one
    std::string part, family;
    std::uint32_t initClocks;
};

class MenuFpga : public FormTest, public ::testing::WithParamInterface<FpgaCase> {};

TEST_P(MenuFpga, NamesThePartOrFamily) {
    const FpgaCase& c = GetParam();
    qv::RunOptions start = qv::app::WindowRunDefaults();
    if (!c.initClocksAtStart.empty()) {
        const qv::Expected<qv::RunOptions> given =
            qv::app::ApplyFpgaOptions(nullptr, nullptr, &c.initClocksAtStart, start);
        ASSERT_TRUE(given) << given.failure().text;
        start = *given;
    }
    Open(start);
    bool accepted = false;
    for (const std::string& name : c.named) accepted = form->SetFpga(name);
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(form->Settings().fpgaPart, c.part);
    EXPECT_EQ(form->Settings().fpgaFamily, c.family);
    EXPECT_EQ(form->Settings().initClocks, c.initClocks);
    EXPECT_EQ(form->Settings().initClocksGiven, !c.initClocksAtStart.empty());
    if (c.accepted) {
        EXPECT_TRUE(view.boxes.empty());
    } else {
        ASSERT_EQ(view.boxes.size(), 1u);
        EXPECT_NE(view.boxes.front().find("is neither a part nor a family of the catalogue"),
                  std::string::npos)
            << view.boxes.front();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, MenuFpga,
    ::testing::Values(
        FpgaCase{"Family", "", {"Cyclone V"}, true, "", "Cyclone V", 8576},
        FpgaCase{"PartInAnyCase", "", {"5cea4"}, true, "5CEA4", "", 8576},
        FpgaCase{"PartAfterFamily", "", {"Arria 10", "10CL006"}, true, "10CL006", "", 3192},
        FpgaCase{"NoneAgain", "", {"Cyclone V", ""}, true, "", "", 16},
        FpgaCase{"UnknownChangesNothing", "", {"Arria 10", "EP9ZZ"}, false, "", "Arria 10", 600},
        FpgaCase{"InitClocksFromStartStay", "100", {"Cyclone V"}, true, "", "Cyclone V", 100},
        FpgaCase{"InitClocksFromStartStayWithNone", "100", {"5CEA4", ""}, true, "", "", 100}),
    [](const auto& info) { return std::string(info.param.name); });

// The simulated modules behind a driver that does not say they are
// simulated, as a driver of real modules does not.
class SaysNothingOfSimulation : public qv::Driver {
  public:
    explicit SaysNothingOfSimulation(std::shared_ptr<qv::Driver> inner)
        : inner_(std::move(inner)) {}
#define QV_FORWARD(name, params, args)      \
    qv::DriverStatus name params override { \
        return inner_->name args;           \
    }
    QV_DRIVER_CALLS(QV_FORWARD)
#undef QV_FORWARD

  private:
    std::shared_ptr<qv::Driver> inner_;
};

TEST_F(FormTest, FormCreateListsTheModulesThenSetsTheCaption) {
    Attach({SmallModule("One"), SmallModule("Two")});
    Open();
    EXPECT_EQ(view.items, (std::vector<std::string>{"One", "Two"}));
    EXPECT_EQ(view.captionAtFill, "Quorvane V1.0");
    // The driver says its modules are simulated: so does the caption.
    EXPECT_EQ(view.caption, "Quorvane V2.1 (simulated)");
    EXPECT_EQ(view.deviceText, "");  // nothing picked
    EXPECT_EQ(view.status, "      ");

    // A driver that does not say so gets the plain caption.
    RecordingView real;
    FormController plain(real, std::make_shared<SaysNothingOfSimulation>(sim));
    plain.FormCreate();
    EXPECT_EQ(real.items, (std::vector<std::string>{"One", "Two"}));
    EXPECT_EQ(real.caption, "Quorvane V2.1");
}

// The window's runs follow the board of its start options, and its caption
// names a board other than the default one.
TEST_F(FormTest, RunsFollowTheStartBoardAndTheCaptionNamesIt) {
    qv::sim::ModuleConfig module = SmallModule(kModuleA);
    module.board = *qv::LoadBoard("inverted-nconfig");
    Attach({module});
    qv::RunOptions options;
    options.board = module.board;
    Open(options);
    EXPECT_EQ(view.caption, "Quorvane V2.1 (simulated) - board inverted-nconfig");
    Program(kModuleA, RawFile("design.rbf", 3000));
    EXPECT_EQ(view.status, "Programmed OK");
    EXPECT_TRUE(Module().fpga().user_mode());
    Press(&FormController::Button2Click);
    EXPECT_EQ(view.status, "Reset OK");
    EXPECT_EQ(Module().fpga().design_resets(), 2u);  // after the programming, and this one

    // A board without USER_RESET: Reset says so in a box, the module untouched.
    qv::sim::ModuleConfig plain = SmallModule(kModuleA);
    plain.configured = true;
    Attach({plain});
    options.board = *qv::LoadBoard("no-reset");
    Open(options);
    Module().clear_trace();
    view.deviceText = kModuleA;
    Press(&FormController::Button2Click);
    EXPECT_EQ(view.status, "Reset FAIL");
    EXPECT_EQ(view.boxes, std::vector<std::string>{"The board has no USER_RESET line: there is no "
                                                   "reset line to pulse."});
    EXPECT_EQ(Module().counters().calls.count("FT_OpenEx"), 0u);
}

// The menu's rate: whole MHz bare, else up to three decimals without
// trailing zeros, and a rate that rounds to whole MHz without a bare point.
TEST(DclkMenuText, SaysTheRateInMhz) {
    const std::pair<std::uint32_t, const char*> rows[] = {
        {6000000, "6 MHz"},  {30000000, "30 MHz"},     {7500000, "7.5 MHz"},
        {10000, "0.01 MHz"}, {12345600, "12.346 MHz"}, {5999900, "6 MHz"},
    };
    for (const auto& [hz, text] : rows) EXPECT_EQ(qv::app::DclkMenuText(hz), text) << hz;
}

TEST(CaptionText, NamesABoardOnlyWhenItIsNotTheDefault) {
    EXPECT_EQ(qv::app::CaptionText(qv::DefaultBoard()), "Quorvane V2.1");
    EXPECT_EQ(qv::app::CaptionText(*qv::LoadBoard("default")), "Quorvane V2.1");
    EXPECT_EQ(qv::app::CaptionText(*qv::LoadBoard("high-status")),
              "Quorvane V2.1 - board high-status");
    EXPECT_EQ(
        qv::app::CaptionText(*qv::ParsePinsText("nconfig=ADBUS2,nstatus=ADBUS3,conf_done=ADBUS4")),
        "Quorvane V2.1 - board nCONFIG ADBUS2, nSTATUS ADBUS3, CONF_DONE ADBUS4, "
        "USER_RESET none");
    // Simulated modules: the mark before the board, where a narrow title
    // bar still shows it.
    EXPECT_EQ(qv::app::CaptionText(qv::DefaultBoard(), true), "Quorvane V2.1 (simulated)");
    EXPECT_EQ(qv::app::CaptionText(*qv::LoadBoard("high-status"), true),
              "Quorvane V2.1 (simulated) - board high-status");
}

TEST_F(FormTest, EveryDropDownReadsTheListAfresh) {
    Attach({SmallModule("One")});
    Open();
    view.deviceText = "typed";
    Attach({SmallModule("One"), SmallModule("Two"), SmallModule("Three")});
    form->ComboBox1DropDown();
    EXPECT_EQ(view.items, (std::vector<std::string>{"One", "Two", "Three"}));
    EXPECT_EQ(view.deviceText, "");
    Attach({});
    form->ComboBox1DropDown();
    EXPECT_TRUE(view.items.empty());
    EXPECT_EQ(form->DeviceNames()[0], "");
}

TEST_F(FormTest, ListShowsTwentyOfTwentyFiveInTheDriversOrder) {
    std::vector<qv::sim::ModuleConfig> modules;
    std::vector<std::string> expected;
    for (int i = 25; i >= 1; --i) {  // the driver's order is not alphabetical
        const std::string name = "Module " + std::to_string(i);
        modules.push_back(SmallModule(name));
        if (expected.size() < 20)
            expected.push_back(name);
    }
    Attach(modules);
    Open();
    form->ComboBox1DropDown();
    EXPECT_EQ(view.items, expected);
    EXPECT_EQ(form->DeviceNames().back(), expected.back());
}

TEST_F(FormTest, ListFailureShowsItsBoxAndLeavesTheListEmpty) {
    qv::sim::ModuleConfig module = SmallModule("One");
    module.faults.count_fails = true;
    Attach({module});
    Open();
    ASSERT_EQ(view.boxes.size(), 1u);
    EXPECT_TRUE(view.items.empty());
}

// A module whose queue queries fail after the open: the box is shown on the
// GUI thread while the run waits with the module open, and the run goes on
// once it is closed. Neither a second run nor a list refresh starts meanwhile.
TEST_F(FormTest, FaultyModulesBoxIsAnsweredThenProgrammingFails) {
    qv::sim::ModuleConfig module = SmallModule(kModuleA);
    module.faults.queue_status_fails_from_call = 2;
    Attach({module});
    Open();
    struct Seen {
        bool running = false, moduleOpen = false, controlsEnabled = true;
        std::string status;
        std::size_t items = 0;
    } seen;
    bool first = true;
    view.onBox = [&](const std::string&) {
        if (!first)
            return;
        first = false;
        seen.running = form->RunInProgress();
        seen.moduleOpen = Module().is_open();
        seen.controlsEnabled = view.controlsEnabled;
        seen.status = view.status;
        view.items.clear();
        form->Button1Click();
        form->Button2Click();
        form->RefreshDeviceList();
        seen.items = view.items.size();
    };
    const auto opensBefore = Module().counters().calls["FT_OpenEx"];
    Program(kModuleA, RawFile("design.rbf", 3000));

    ASSERT_FALSE(view.boxes.empty());
    EXPECT_EQ(view.boxes.front().rfind("FT_GetQueueStatus", 0), 0u) << view.boxes.front();
    EXPECT_TRUE(seen.running);
    EXPECT_TRUE(seen.moduleOpen);
    EXPECT_FALSE(seen.controlsEnabled);
    EXPECT_EQ(seen.status, "Programming...");
    EXPECT_EQ(seen.items, 0u);  // the list was not touched
    EXPECT_EQ(view.status, "Programming FAIL");
    EXPECT_EQ(Module().counters().calls["FT_OpenEx"], opensBefore + 1);
    EXPECT_FALSE(Module().is_open());
    EXPECT_TRUE(view.controlsEnabled);
}

TEST_F(FormTest, MissingFileShowsABoxNamingIt) {
    Attach({SmallModule(kModuleA)});
    Open();
    const std::string missing = (dir / "missing.rbf").string();
    Program(kModuleA, missing);
    EXPECT_EQ(view.status, "Programming FAIL");
    ASSERT_EQ(view.boxes.size(), 1u);
    EXPECT_NE(view.boxes.front().find(missing), std::string::npos) << view.boxes.front();
    EXPECT_EQ(view.tip, "");
    EXPECT_FALSE(Module().is_open());
}

TEST_F(FormTest, ClosingDuringARunClosesTheWindowOnceTheModuleIsClosed) {
    qv::sim::ModuleConfig module = SmallModule(kModuleA);
    module.faults.queue_status_fails_from_call = 2;
    Attach({module});
    Open();
    bool mayCloseAtOnce = true;
    bool closedWhileRunning = false;
    view.onBox = [&](const std::string&) {
        if (!mayCloseAtOnce)
            return;
        mayCloseAtOnce = form->CloseRequested();
        closedWhileRunning = view.closed;
    };
    Program(kModuleA, RawFile("design.rbf", 3000));
    EXPECT_FALSE(mayCloseAtOnce);
    EXPECT_FALSE(closedWhileRunning);
    EXPECT_TRUE(view.closed);
    EXPECT_FALSE(Module().is_open());
    EXPECT_EQ(view.status, "Programming FAIL");
    EXPECT_TRUE(form->CloseRequested());  // no run: at once
}

// The controller goes away while the run waits for a box nobody will show:
// it must neither hang nor leave the module open, and the tasks still queued
// do nothing.
TEST_F(FormTest, DestroyingDuringARunFinishesTheRun) {
    qv::sim::ModuleConfig module = SmallModule(kModuleA);
    module.faults.queue_status_fails_from_call = 2;
    Attach({module});
    Open();
    view.deviceText = kModuleA;
    view.fileText = RawFile("design.rbf", 3000);
    form->Button1Click();
    ASSERT_TRUE(form->RunInProgress());
    form.reset();
    EXPECT_FALSE(Module().is_open());
    view.PumpPending();
    EXPECT_TRUE(view.boxes.empty());
    EXPECT_EQ(view.runsFinished, 0);
}

TEST_F(FormTest, TooltipWarnsOfATextFileDuringTheRunAndAfterIt) {
    Attach({SmallModule(kModuleA, 3000)});
    Open();
    std::string text;
    while (text.size() < 3000) text += "This is a plain text line, not a bitstream.\n";
    text.resize(3000);
    const std::string file = WriteFile("notes.rbf", text);
    view.deviceText = kModuleA;
    view.fileText = file;
    form->Button1Click();
    // During the run: the warning, with the run's status.
    EXPECT_EQ(view.status, "Programming...");
    EXPECT_NE(view.tip.find("does not look like a raw bitstream"), std::string::npos) << view.tip;
    EXPECT_NE(view.tip.find("notes.rbf"), std::string::npos) << view.tip;
    const std::string warning = view.tip;
    ASSERT_TRUE(view.PumpUntil([this] { return !form->RunInProgress(); }));
    // The file is sent as it is; the warning stays with the result.
    EXPECT_EQ(view.status, "Programmed OK");
    EXPECT_EQ(view.tip, warning);
    EXPECT_TRUE(view.boxes.empty());
}

TEST_F(FormTest, TooltipNotesAFileLongerThanThePart) {
    Attach({SmallModule(kModuleA, 3000)});
    Open();
    Program(kModuleA, RawFile("design.rbf", 10000));
    EXPECT_EQ(view.status, "Programmed OK");
    EXPECT_EQ(view.tip.rfind("CONF_DONE rose after ", 0), 0u) << view.tip;
    EXPECT_NE(view.tip.find("of 10,000 bytes"), std::string::npos) << view.tip;

    // The next run with a fitting file clears it.
    Program(kModuleA, RawFile("fits.rbf", 3000));
    EXPECT_EQ(view.status, "Programmed OK");
    EXPECT_EQ(view.tip, "");
}

TEST_F(FormTest, TooltipSaysOnceWhichClockWasRefusedOrUsed) {
    // 7 MHz on a full-speed chip: refused, and nothing about the 6 MHz the
    // rate would have been rounded to on a chip that has it.
    qv::sim::ModuleConfig fullSpeed = SmallModule(kModuleA, 3000);
    Attach({fullSpeed});
    qv::RunOptions options;
    options.dclkHz = 7000000;
    Open(options);
    Program(kModuleA, RawFile("design.rbf", 3000));
    EXPECT_EQ(view.status, "Programming FAIL");
    EXPECT_EQ(view.tip,
              "the module's chip is a full-speed one: its DCLK goes up to 6 MHz; --clock 7 asks "
              "for more");
    EXPECT_EQ(Module().fpga().bits_received(), 0u);

    // 20 MHz on a high-speed chip: 15 MHz is the rate it makes, and is used.
    qv::sim::ModuleConfig highSpeed = SmallModule(kModuleA, 3000);
    highSpeed.chip = qv::sim::Chip::HighSpeed;
    Attach({highSpeed});
    options.dclkHz = 20000000;
    Open(options);
    Program(kModuleA, RawFile("design.rbf", 3000));
    EXPECT_EQ(view.status, "Programmed OK");
    EXPECT_EQ(view.tip,
              "DCLK 20 MHz is not a rate the chip can make; the next one below, 15 MHz, was used");
}

TEST_F(FormTest, TooltipCarriesTheSizeWarningAndTheClocksNoteOfThePartNamed) {
    Attach({SmallModule(kModuleA, 3000)});
    const std::string part = "5CEA4";
    const qv::Expected<qv::RunOptions> options =
        qv::app::ApplyFpgaOptions(&part, nullptr, nullptr, qv::RunOptions());
    ASSERT_TRUE(options.ok()) << options.failure().text;
    Open(*options);
    Program(kModuleA, RawFile("design.rbf", 3000));
    EXPECT_EQ(view.status, "Programmed OK");
    const std::string tip = view.tip;
    EXPECT_NE(tip.find("design.rbf has 3,000 bytes; an uncompressed bitstream for 5CEA4 has "
                       "2,632,660"),
              std::string::npos)
        << tip;
    EXPECT_NE(tip.find("\n8,576 clocks followed CONF_DONE (from --part 5CEA4)"), std::string::npos)
        << tip;
    EXPECT_EQ(Module().fpga().clocks_after_conf_done(), 8576u);
}

TEST(StatusTipTest, WarningAndNoteOnLinesOfTheirOwn) {
    EXPECT_EQ(qv::app::StatusTip("", ""), "");
    EXPECT_EQ(qv::app::StatusTip("w", ""), "w");
    EXPECT_EQ(qv::app::StatusTip("", "n"), "n");
    EXPECT_EQ(qv::app::StatusTip("w", "n"), "w\nn");
}

// The note after a run names the parts where the catalogue can: those whose
// size CONF_DONE rising fits (within the block it was seen after, or a block
// beyond), and those the file has the size of.
struct NoteCase {
    const char* name;
    qv::RunOutcome outcome;
    std::uint64_t fileBytes;
    std::uint64_t bytesSent;
    const char* note;
    std::uint64_t blockBytes = qv::kChunkSize;
};

void PrintTo(const NoteCase& c, std::ostream* os) {
    *os << c.name;
}

class AfterRun : public ::testing::TestWithParam<NoteCase> {};

TEST_P(AfterRun, NoteNamesThePartsItCan) {
    qv::RunResult r;
    r.outcome = GetParam().outcome;
    r.fileBytes = GetParam().fileBytes;
    r.bytesSent = GetParam().bytesSent;
    r.blockBytes = GetParam().blockBytes;
    EXPECT_EQ(qv::app::AfterRunNote(r), GetParam().note);
}

INSTANTIATE_TEST_SUITE_P(
    Notes, AfterRun,
    ::testing::Values(
        // An EP4CE6's count of bytes from the file of an EP4CE22.
        NoteCase{"SmallerDieThanTheFile", qv::RunOutcome::Passed, 718569, 368128,
                 "CONF_DONE rose after 368,128 of 718,569 bytes: is this the file for this "
                 "FPGA? That many bytes configure EP4CE6, EP4CE10 (Cyclone IV E), EP3C5, EP3C10 "
                 "(Cyclone III), 10CL006, 10CL010 (Cyclone 10 LP). The file has the size of one "
                 "for EP4CE22 (Cyclone IV E), EP3C25 (Cyclone III)."},
        // The last block that holds the part's size, and the first beyond it.
        NoteCase{"LastBlockOfTheSize", qv::RunOutcome::Passed, 1000000, 368011 + 511,
                 "CONF_DONE rose after 368,522 of 1,000,000 bytes: is this the file for this "
                 "FPGA? That many bytes configure EP4CE6, EP4CE10 (Cyclone IV E), EP3C5, EP3C10 "
                 "(Cyclone III), 10CL006, 10CL010 (Cyclone 10 LP)."},
        NoteCase{"BlockBeyondTheSize", qv::RunOutcome::Passed, 1000000, 368011 + 512,
                 "CONF_DONE rose after 368,523 of 1,000,000 bytes: is this the file for this "
                 "FPGA?"},
        // Trailing padding the FPGA did not need: seen a block before the size.
        NoteCase{"BlockBeforeTheSize", qv::RunOutcome::Passed, 1000000, 247942 - 511,
                 "CONF_DONE rose after 247,431 of 1,000,000 bytes: is this the file for this "
                 "FPGA? That many bytes configure EP2C8 (Cyclone II)."},
        // Seen after a streamed write's whole command of 32,256 bytes: the
        // part's size lies anywhere in it.
        NoteCase{"LargeBlockHoldingTheSize", qv::RunOutcome::Passed, 1000000, 12 * 32256,
                 "CONF_DONE rose after 387,072 of 1,000,000 bytes: is this the file for this "
                 "FPGA? That many bytes configure EP4CE6, EP4CE10 (Cyclone IV E), EP3C5, EP3C10 "
                 "(Cyclone III), 10CL006, 10CL010 (Cyclone 10 LP).",
                 32256},
        NoteCase{"LargeBlockBeyondTheSize", qv::RunOutcome::Passed, 1000000, 13 * 32256,
                 "CONF_DONE rose after 419,328 of 1,000,000 bytes: is this the file for this "
                 "FPGA?",
                 32256},
        NoteCase{"NoPartOfEitherSize", qv::RunOutcome::Passed, 20000, 8192,
                 "CONF_DONE rose after 8,192 of 20,000 bytes: is this the file for this FPGA?"},
        NoteCase{"WholeFileTaken", qv::RunOutcome::Passed, 368011, 368011, ""},
        NoteCase{"RanOutWithAPartsFile", qv::RunOutcome::RanOutOfFile, 8876964, 8876964,
                 "All 8,876,964 bytes were sent and CONF_DONE stayed low: is this the file for "
                 "this FPGA? The file has the size of one for Arria V GX A1, Arria V GX A3, "
                 "Arria V GT C3."},
        NoteCase{"RanOutWithAnotherFile", qv::RunOutcome::RanOutOfFile, 3000, 3000,
                 "All 3,000 bytes were sent and CONF_DONE stayed low: is this the file for this "
                 "FPGA?"}),
    [](const ::testing::TestParamInfo<NoteCase>& info) { return std::string(info.param.name); });

// ---- the FPGA named: --part, --family, --init-clocks ----

struct FpgaOptionsCase {
    const char* name;
    const char* part;  // null: not given
    const char* family;
    const char* initClocks;
    std::string error;  // start of the message; empty: accepted
    std::uint32_t initClocksSet = qv::kDefaultInitClocks;
    const char* partSet = "";
    const char* familySet = "";
};

void PrintTo(const FpgaOptionsCase& c, std::ostream* os) {
    *os << c.name;
}

class FpgaOptions : public ::testing::TestWithParam<FpgaOptionsCase> {};

// Both programs read the three options through the same function: a part or
// a family sets the family's count of clocks, --init-clocks wins over it.
TEST_P(FpgaOptions, SetTheCountOfClocksAndTheFpgaNamed) {
    const FpgaOptionsCase& c = GetParam();
    const std::string part = c.part ? c.part : "", family = c.family ? c.family : "",
                      init = c.initClocks ? c.initClocks : "";
    qv::RunOptions base;
    base.dclkHz = 30000000;
    const qv::Expected<qv::RunOptions> applied =
        qv::app::ApplyFpgaOptions(c.part ? &part : nullptr, c.family ? &family : nullptr,
                                  c.initClocks ? &init : nullptr, base);
    if (!c.error.empty()) {
        ASSERT_FALSE(applied.ok());
        const std::string& error = applied.failure().text;
        EXPECT_EQ(applied.failure().kind, qv::FailureKind::Usage);
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        // The window refuses the same values with the same message.
        std::vector<std::string> args = {"quorvane"};
        if (c.part)
            args.insert(args.end(), {"--part", part});
        if (c.family)
            args.insert(args.end(), {"--family", family});
        if (c.initClocks)
            args.insert(args.end(), {"--init-clocks", init});
        const auto parsed = qv::app::ParseWindowCommandLine(args);
        EXPECT_EQ(parsed.outcome, qv::app::WindowCommandLine::Outcome::Error);
        EXPECT_EQ(parsed.text, error);
        return;
    }
    ASSERT_TRUE(applied.ok()) << applied.failure().text;
    const qv::RunOptions& options = *applied;
    EXPECT_EQ(options.initClocks, c.initClocksSet);
    EXPECT_EQ(options.initClocksGiven, c.initClocks != nullptr);
    EXPECT_EQ(options.fpgaPart, c.partSet);
    EXPECT_EQ(options.fpgaFamily, c.familySet);
    EXPECT_EQ(options.dclkHz, 30000000u);
}

INSTANTIATE_TEST_SUITE_P(
    Values, FpgaOptions,
    ::testing::Values(
        FpgaOptionsCase{"Nothing", nullptr, nullptr, nullptr, ""},
        FpgaOptionsCase{"Part", "5cea4", nullptr, nullptr, "", 8576, "5CEA4"},
        FpgaOptionsCase{"PartOfCyclone10LP", "10CL016", nullptr, nullptr, "", 3192, "10CL016"},
        FpgaOptionsCase{"Family", nullptr, "arria 10", nullptr, "", 600, "", "Arria 10"},
        FpgaOptionsCase{"InitClocks", nullptr, nullptr, "3192", "", 3192},
        FpgaOptionsCase{"InitClocksWinOverThePart", "5CEA4", nullptr, "16", "", 16, "5CEA4"},
        FpgaOptionsCase{"InitClocksAtMost", nullptr, nullptr, "1000000", "", 1000000},
        FpgaOptionsCase{"UnknownPart", "EP4CE7", nullptr, nullptr,
                        "--part: \"EP4CE7\" is not a part of the catalogue (quorvane-cli parts"},
        FpgaOptionsCase{
            "UnknownFamily", nullptr, "Cyclone VI", nullptr,
            "--family: \"Cyclone VI\" is not a family of the catalogue (Cyclone IV E, "},
        FpgaOptionsCase{"PartAndFamily", "5CEA4", "Cyclone V", nullptr,
                        "--part and --family cannot be used together"},
        FpgaOptionsCase{"NoClocks", nullptr, nullptr, "0", "--init-clocks: a whole number"},
        FpgaOptionsCase{"TooManyClocks", nullptr, nullptr, "1000001",
                        "--init-clocks: a whole number"},
        FpgaOptionsCase{"Negative", nullptr, nullptr, "-16", "--init-clocks: a whole number"},
        FpgaOptionsCase{"Fraction", nullptr, nullptr, "16.5", "--init-clocks: a whole number"},
        FpgaOptionsCase{"Empty", nullptr, nullptr, "", "--init-clocks: a whole number"},
        FpgaOptionsCase{"Huge", nullptr, nullptr, "99999999999999999999",
                        "--init-clocks: a whole number"}),
    [](const ::testing::TestParamInfo<FpgaOptionsCase>& info) {
        return std::string(info.param.name);
    });

qv::RunOptions Named(const char* part, const char* family, const char* initClocks = nullptr) {
    const std::string p = part ? part : "", f = family ? family : "",
                      i = initClocks ? initClocks : "";
    const qv::Expected<qv::RunOptions> options = qv::app::ApplyFpgaOptions(
        part ? &p : nullptr, family ? &f : nullptr, initClocks ? &i : nullptr, qv::RunOptions());
    if (!options) {
        ADD_FAILURE() << options.failure().text;
        return qv::RunOptions();
    }
    return *options;
}

// The file's size against the part named (or the family's parts): a warning
// for a size no file for it has, uncompressed or typically compressed.
TEST(FpgaSize, WarnsOfAFileNoFileForThePartHas) {
    const fs::path dir = fs::temp_directory_path() / "quorvane-front-size";
    fs::create_directories(dir);
    auto file = [&](std::uint64_t bytes) {
        const fs::path path = dir / ("f" + std::to_string(bytes) + ".rbf");
        std::ofstream(path, std::ios::binary) << std::string(bytes, '\xFF');
        return path.string();
    };
    const qv::RunOptions part = Named("5CEA4", nullptr);
    const qv::RunOptions family = Named(nullptr, "Cyclone V");
    EXPECT_EQ(qv::app::FpgaSizeWarning(file(2632660), part), "");  // uncompressed
    EXPECT_EQ(qv::app::FpgaSizeWarning(file(1500000), part), "");  // 43% smaller: compressed
    const std::string larger = file(2632661);
    EXPECT_EQ(qv::app::FpgaSizeWarning(larger, part),
              larger +
                  " has 2,632,661 bytes; an uncompressed bitstream for 5CEA4 has 2,632,660 "
                  "(a compressed one typically 30 to 55% fewer): is this the file for 5CEA4? "
                  "It is sent as it is");
    const std::string small = file(368011);
    EXPECT_NE(qv::app::FpgaSizeWarning(small, part).find("is this the file for 5CEA4?"),
              std::string::npos);
    // The family's parts: 5CEA7's size is one of them; an EP4CE6's is none.
    EXPECT_EQ(qv::app::FpgaSizeWarning(file(7020944), family), "");
    EXPECT_NE(qv::app::FpgaSizeWarning(small, family)
                  .find("an uncompressed bitstream for Cyclone V has 2,632,660 to 7,020,944"),
              std::string::npos);
    // Nothing named, or no file: nothing to say.
    EXPECT_EQ(qv::app::FpgaSizeWarning(small, qv::RunOptions()), "");
    EXPECT_EQ(qv::app::FpgaSizeWarning((dir / "missing.rbf").string(), part), "");
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

// After a run that passed with a part or family named, the note says which
// count of clocks followed CONF_DONE, and when --init-clocks sent fewer than
// the family's design needs, that it may not have started.
struct InitNoteCase {
    const char* name;
    qv::RunOptions options;
    qv::RunOutcome outcome;
    const char* note;
};

void PrintTo(const InitNoteCase& c, std::ostream* os) {
    *os << c.name;
}

class InitClocksNote : public ::testing::TestWithParam<InitNoteCase> {};

TEST_P(InitClocksNote, SaysWhatFollowedCONF_DONE) {
    qv::RunResult r;
    r.outcome = GetParam().outcome;
    r.fileBytes = r.bytesSent = 2632660;
    EXPECT_EQ(qv::app::AfterRunNote(r, GetParam().options), GetParam().note);
}

INSTANTIATE_TEST_SUITE_P(
    Notes, InitClocksNote,
    ::testing::Values(
        InitNoteCase{"PartsCount", Named("5CEA4", nullptr), qv::RunOutcome::Passed,
                     "8,576 clocks followed CONF_DONE (from --part 5CEA4): the count a Cyclone V "
                     "design that initialises from DCLK or CLKUSR needs before it runs (a safe "
                     "count: the family's own was not read); one on the internal oscillator, the "
                     "default, needs none"},
        InitNoteCase{
            "FamilysCount", Named(nullptr, "Arria 10"), qv::RunOutcome::Passed,
            "600 clocks followed CONF_DONE (from --family Arria 10): the count an Arria 10 "
            "design that initialises from DCLK or CLKUSR needs before it runs; one on the "
            "internal oscillator, the default, needs none"},
        InitNoteCase{
            "FewerThanTheFamilysCount", Named("5CEA4", nullptr, "16"), qv::RunOutcome::Passed,
            "Only 16 clocks followed CONF_DONE (--init-clocks 16): a Cyclone V design that "
            "initialises from DCLK or CLKUSR needs 8,576 (a safe count: the family's own "
            "was not read) before it runs, so such a design may not have started (the "
            "program cannot see whether it runs); one on the internal oscillator, the "
            "default, needs none"},
        InitNoteCase{"RoundedUpToEnough", Named("10CL006", nullptr, "3185"), qv::RunOutcome::Passed,
                     ""},
        InitNoteCase{"NothingNamed", Named(nullptr, nullptr, "16"), qv::RunOutcome::Passed, ""},
        InitNoteCase{"NotPassed", Named("5CEA4", nullptr, "16"), qv::RunOutcome::NStatus, ""}),
    [](const ::testing::TestParamInfo<InitNoteCase>& info) {
        return std::string(info.param.name);
    });

struct BrowseCase {
    const char* name;
    std::optional<std::string> chosen;
    std::string fileText;
};

class BrowsePaths : public FormTest, public ::testing::WithParamInterface<BrowseCase> {};

TEST_P(BrowsePaths, ChosenFileReplacesTheTextCancelKeepsIt) {
    Open();
    view.fileText = "keep/this.rbf";
    view.nextFile = GetParam().chosen;
    form->Button3Click();
    EXPECT_EQ(view.fileDialogs, 1);
    EXPECT_EQ(view.fileText, GetParam().fileText);
}

// Browse starts in the folder of the file text when that folder exists.
TEST_F(FormTest, BrowseStartsInTheFoldersOfTheFileText) {
    Open();
    const fs::path sub = dir / "designs";
    fs::create_directories(sub);
    const struct {
        std::string fileText, folder;
    } cases[] = {
        {qv::app::kFileMask, ""},
        {(sub / "top.rbf").string(), sub.string()},  // the file itself need not exist
        {(dir / "gone" / "top.rbf").string(), ""},
        {"top.rbf", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        view.fileText = c.fileText;
        view.dialogFolder = "unset";
        form->Button3Click();
        EXPECT_EQ(view.dialogFolder, c.folder) << c.fileText;
    }
}

INSTANTIATE_TEST_SUITE_P(Button3Click, BrowsePaths,
                         ::testing::Values(BrowseCase{"Cancel", std::nullopt, "keep/this.rbf"},
                                           BrowseCase{"Chosen", std::string("/data/design.rbf"),
                                                      "/data/design.rbf"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DropTest, OneRbfFileInAnyCaseIsTaken) {
    using qv::app::AcceptsDroppedFiles;
    EXPECT_TRUE(AcceptsDroppedFiles({"/data/design.rbf"}));
    EXPECT_TRUE(AcceptsDroppedFiles({"C:\\data\\Design.RBF"}));
    EXPECT_TRUE(AcceptsDroppedFiles({"mixed.Rbf"}));
    EXPECT_FALSE(AcceptsDroppedFiles({"/data/notes.txt"}));
    EXPECT_FALSE(AcceptsDroppedFiles({"/data/design.rbf.txt"}));
    EXPECT_FALSE(AcceptsDroppedFiles({"/data.rbf/design"}));
    EXPECT_FALSE(AcceptsDroppedFiles({"/data/a.rbf", "/data/b.rbf"}));
    EXPECT_FALSE(AcceptsDroppedFiles({}));
}

TEST_F(FormTest, DroppedFileFillsTheFileText) {
    Open();
    EXPECT_FALSE(form->FilesDropped({"/data/notes.txt"}));
    EXPECT_EQ(view.fileText, "*.RBF");
    EXPECT_TRUE(form->FilesDropped({"/data/Design.RBF"}));
    EXPECT_EQ(view.fileText, "/data/Design.RBF");
}

TEST(ProgressTest, ScaledToFitAnInt) {
    using qv::app::ScaleProgress;
    struct Case {
        std::uint64_t sent, total;
        int maximum, value;
    } cases[] = {
        {0, 0, 1, 0},  // an empty file still has a range
        {512, 5000, 5000, 512},
        {6000, 5000, 5000, 5000},  // never past the end
        {std::uint64_t(INT_MAX), std::uint64_t(INT_MAX), INT_MAX, INT_MAX},
        {std::uint64_t(1) << 32, std::uint64_t(1) << 33, 1 << 30, 1 << 29},
    };
    for (const Case& c : cases) {
        const auto steps = ScaleProgress(c.sent, c.total);
        EXPECT_EQ(steps.maximum, c.maximum) << c.sent << " of " << c.total;
        EXPECT_EQ(steps.value, c.value) << c.sent << " of " << c.total;
    }
}

// ---------------------------------------------------------------------------
// The windows' start options.

using Outcome = qv::app::WindowCommandLine::Outcome;
using Source = qv::app::DriverSource;

struct OptionsCase {
    const char* name;
    std::vector<std::string> args;
    Outcome outcome;
    Source source = qv::app::DefaultDriverSource();
    std::string value = {};  // the bench or the driver's path
    std::string file = {};   // the file for the file box
};

class WindowOptions : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(WindowOptions, Parsed) {
    const OptionsCase& c = GetParam();
    std::vector<std::string> args = {"quorvane"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto parsed = qv::app::ParseWindowCommandLine(args);
    ASSERT_EQ(parsed.outcome, c.outcome) << parsed.text;
    if (c.outcome != Outcome::Run) {
        EXPECT_FALSE(parsed.text.empty());
        return;
    }
    EXPECT_EQ(parsed.options.driver.source, c.source);
    EXPECT_EQ(c.source == Source::Path ? parsed.options.driver.path : parsed.options.driver.bench,
              c.value);
    EXPECT_EQ(parsed.options.file, c.file);
}

INSTANTIATE_TEST_SUITE_P(
    Start, WindowOptions,
    ::testing::Values(
        OptionsCase{"Nothing", {}, Outcome::Run},
        OptionsCase{"Simulate", {"--simulate"}, Outcome::Run, Source::Simulated},
        OptionsCase{"SimulateWithBench",
                    {"--simulate=bench.json"},
                    Outcome::Run,
                    Source::Simulated,
                    "bench.json"},
        OptionsCase{
            "DriverByPath", {"--driver", "/opt/lib.so"}, Outcome::Run, Source::Path, "/opt/lib.so"},
        OptionsCase{"DriverWithEquals",
                    {"--driver=C:\\x\\ftd2xx.dll"},
                    Outcome::Run,
                    Source::Path,
                    "C:\\x\\ftd2xx.dll"},
        OptionsCase{"BuiltInUsbDriver", {"--driver", "usb"}, Outcome::Run, Source::Usb},
        OptionsCase{"VendorDriver", {"--driver", "vendor"}, Outcome::Run, Source::Vendor},
        OptionsCase{
            "AFileNamedVendor", {"--driver", "./vendor"}, Outcome::Run, Source::Path, "./vendor"},
        OptionsCase{"Help", {"--help"}, Outcome::ShowHelp},
        OptionsCase{"ShortHelp", {"-h"}, Outcome::ShowHelp},
        OptionsCase{"Version", {"--version"}, Outcome::ShowVersion},
        OptionsCase{"HelpWinsOverAStrayArgument", {"x.rbf", "--help"}, Outcome::ShowHelp},
        OptionsCase{"SimulateAndDriver", {"--simulate", "--driver", "x.so"}, Outcome::Error},
        OptionsCase{"SimulateTwice", {"--simulate", "--simulate=b.json"}, Outcome::Error},
        OptionsCase{"EmptyBench", {"--simulate="}, Outcome::Error},
        OptionsCase{"EmptyDriver", {"--driver="}, Outcome::Error},
        OptionsCase{"DriverWithoutPath", {"--driver"}, Outcome::Error},
        OptionsCase{"UnknownOption", {"--frobnicate"}, Outcome::Error},
        OptionsCase{"UnknownShortOption", {"-x"}, Outcome::Error},
        OptionsCase{"ValueForAFlag", {"--streamed=yes"}, Outcome::Error},
        OptionsCase{"ValueForExact", {"--exact=yes"}, Outcome::Error},
        OptionsCase{"ExactAndStreamed", {"--streamed", "--exact"}, Outcome::Error},
        OptionsCase{"File",
                    {"/home/me/My designs/top.RBF"},
                    Outcome::Run,
                    qv::app::DefaultDriverSource(),
                    {},
                    "/home/me/My designs/top.RBF"},
        OptionsCase{"FileBetweenOptions",
                    {"--simulate", "top.rbf", "--streamed"},
                    Outcome::Run,
                    Source::Simulated,
                    {},
                    "top.rbf"},
        OptionsCase{"FileAfterTheEnd",
                    {"--", "--simulate"},
                    Outcome::Run,
                    qv::app::DefaultDriverSource(),
                    {},
                    "--simulate"},
        OptionsCase{"TwoFiles", {"a.rbf", "b.rbf"}, Outcome::Error},
        OptionsCase{"TwoFilesAroundTheEnd", {"a.rbf", "--", "-b.rbf"}, Outcome::Error},
        OptionsCase{"UnknownOptionBesideAFile", {"a.rbf", "--frobnicate"}, Outcome::Error},
        OptionsCase{"ClockTooFast", {"--clock", "31"}, Outcome::Error},
        OptionsCase{"ClockNotANumber", {"--clock=fast"}, Outcome::Error}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WindowOptionsTest, RunOptionsHelpAndVersion) {
    // The window streams unless --exact; --streamed says the default.
    const auto plain = qv::app::ParseWindowCommandLine({"quorvane"});
    EXPECT_EQ(plain.options.run.policy, qv::StreamPolicy::Streamed);
    EXPECT_EQ(plain.options.run.dclkHz, 6000000u);
    EXPECT_EQ(qv::app::WindowStartOptions().run.policy, qv::StreamPolicy::Streamed);
    const auto fast = qv::app::ParseWindowCommandLine(
        {"quorvane", "--streamed", "--clock", "12.5", "--simulate"});
    ASSERT_EQ(fast.outcome, Outcome::Run) << fast.text;
    EXPECT_EQ(fast.options.run.policy, qv::StreamPolicy::Streamed);
    EXPECT_EQ(fast.options.run.dclkHz, 12500000u);
    const auto exact = qv::app::ParseWindowCommandLine({"quorvane", "--exact", "--simulate"});
    ASSERT_EQ(exact.outcome, Outcome::Run) << exact.text;
    EXPECT_EQ(exact.options.run.policy, qv::StreamPolicy::Exact);
    EXPECT_EQ(qv::app::ParseWindowCommandLine({"quorvane", "--exact", "--streamed"}).text,
              "--exact and --streamed cannot be used together.");

    // The clock's text is front's own, as the command line gives it.
    const qv::Expected<std::uint32_t> refused = qv::app::CheckClockValue("31");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(qv::app::ParseWindowCommandLine({"quorvane", "--clock", "31"}).text,
              refused.failure().text);

    const std::string help = qv::app::WindowHelpText();
    for (const char* option : {"--simulate", "--driver", "--streamed", "--exact", "--clock",
                               "--init-clocks", "--part", "--family", "--help", "--version"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
    EXPECT_EQ(help.rfind("Usage: quorvane [options] [FILE]\n", 0), 0u) << help;
    // A second file is named in the message, with the first.
    EXPECT_EQ(qv::app::ParseWindowCommandLine({"quorvane", "a.rbf", "b.rbf"}).text,
              "Only one file can be given: 'a.rbf' and 'b.rbf'.");
    EXPECT_EQ(qv::app::WindowVersionText(), "quorvane 2.1\n");
}

// --board and --pins are the command line's, with its texts.
TEST(WindowOptionsTest, BoardAndPinsAsTheCommandLineTakesThem) {
    const auto named = qv::app::ParseWindowCommandLine({"quorvane", "--board=high-status"});
    ASSERT_EQ(named.outcome, Outcome::Run) << named.text;
    EXPECT_EQ(named.options.run.board.name, "high-status");
    EXPECT_TRUE(named.options.run.board.SameWiring(*qv::LoadBoard("high-status")));
    const auto pins = qv::app::ParseWindowCommandLine(
        {"quorvane", "--pins", "nconfig=~ADBUS2,nstatus=ADBUS3,conf_done=ADBUS4"});
    ASSERT_EQ(pins.outcome, Outcome::Run) << pins.text;
    EXPECT_EQ(pins.options.run.board.nConfig, (qv::BoardPin{false, 2, true}));
    EXPECT_FALSE(pins.options.run.board.userReset);
    EXPECT_TRUE(qv::app::ParseWindowCommandLine({"quorvane"})
                    .options.run.board.SameWiring(qv::DefaultBoard()));

    const std::vector<std::vector<std::string>> refused = {
        {"quorvane", "--board", "rack-7"},
        {"quorvane", "--pins", "nconfig=ADBUS0,nstatus=ADBUS3,conf_done=ADBUS4"},
        {"quorvane", "--board", "default", "--pins", "nconfig=ADBUS2"},
    };
    for (const auto& args : refused) {
        const auto parsed = qv::app::ParseWindowCommandLine(args);
        EXPECT_EQ(parsed.outcome, Outcome::Error) << args.back();
        const qv::Expected<qv::Board> same = qv::app::BoardFromOptions(
            args[1] == "--board" ? &args[2] : nullptr,
            args[1] == "--pins" ? &args[2] : (args.size() > 3 ? &args[4] : nullptr));
        ASSERT_FALSE(same);
        EXPECT_EQ(parsed.text, same.failure().text);
    }
    EXPECT_EQ(qv::app::ParseWindowCommandLine({"quorvane", "--board", "a", "--board", "b"}).text,
              "--board is given twice; give it once");
    const std::string help = qv::app::WindowHelpText();
    for (const char* option : {"--board BOARD", "--pins PINS"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
}

// On Windows "/?" is the help, as --help, and the help offers only what
// applies there (no built-in USB driver to choose the vendor's library
// over); elsewhere "/?" is a file's name.
TEST(WindowOptionsTest, HelpInTheSystemsOwnWays) {
    const auto asked = qv::app::ParseWindowCommandLine({"quorvane", "/?"});
    const std::string help = qv::app::WindowHelpText();
#if defined(_WIN32)
    EXPECT_EQ(asked.outcome, Outcome::ShowHelp);
    EXPECT_EQ(asked.text, help);
    EXPECT_EQ(qv::app::ParseWindowCommandLine({"quorvane", "--", "/?"}).options.file, "/?");
    for (const char* word : {"usb,", "built into the program", "vendor,", "./vendor"})
        EXPECT_EQ(help.find(word), std::string::npos) << word << "\n" << help;
    EXPECT_NE(help.find("ftd2xx.dll"), std::string::npos) << help;
#else
    EXPECT_EQ(asked.outcome, Outcome::Run);
    EXPECT_EQ(asked.options.file, "/?");
    EXPECT_NE(help.find("usb, the USB driver built into the program"), std::string::npos);
#endif
}

TEST(WindowOptionsTest, MissingDriverLibraryIsOneMessageNamingIt) {
    qv::app::WindowStartOptions options;
    options.driver.source = Source::Path;
    options.driver.path = (fs::temp_directory_path() / "no-such-driver-library").string();
    const qv::Expected<qv::app::LoadedDriver> library = qv::app::LoadWindowDriver(options);
    ASSERT_FALSE(library);  // and so no driver
    const std::string& message = library.failure().text;
    EXPECT_NE(message.find("could not be loaded"), std::string::npos) << message;
    EXPECT_NE(message.find(options.driver.path), std::string::npos) << message;
    EXPECT_EQ(library.failure().kind, qv::FailureKind::Driver);

    options.driver.source = Source::Simulated;
    options.driver.bench = (fs::temp_directory_path() / "no-such-bench.json").string();
    const qv::Expected<qv::app::LoadedDriver> simulated = qv::app::LoadWindowDriver(options);
    ASSERT_FALSE(simulated);
    const std::string& bench = simulated.failure().text;
    EXPECT_EQ(bench.rfind("The bench cannot be used", 0), 0u) << bench;
    EXPECT_EQ(simulated.failure().kind, qv::FailureKind::Input);
    EXPECT_NE(bench.find(options.driver.bench), std::string::npos) << bench;
}

TEST(WindowOptionsTest, TheBuiltInUsbDriverSaysOnceWhyNoModuleIsListed) {
    // On a machine with no module (or no USB at all) the window with the USB
    // driver built into the program starts with an empty list and one
    // message, which names where to look.
    if (!qv::app::HaveUsbDriver())
        GTEST_SKIP() << "no built-in USB driver on this platform";
    qv::app::DriverChoice choice;
    choice.source = Source::Usb;
    const qv::Expected<qv::app::LoadedDriver> driver = qv::app::LoadChosenDriver(choice);
    ASSERT_TRUE(driver) << driver.failure().text;
    // The descriptions the window's list would show.
    const std::size_t listed =
        std::min(qv::ListModules(*driver->driver, qv::ErrorReporter()).Descriptions().size(),
                 qv::app::kMaxDeviceNames);
    const std::string message = qv::app::UsbListingProblem(*driver, listed);
    if (listed == 0) {
        EXPECT_FALSE(message.empty());
        EXPECT_TRUE(message.find("No module was found on USB") != std::string::npos ||
                    message.find("USB cannot be used") != std::string::npos)
            << message;
    }
    // Another driver has nothing to say about USB.
    qv::app::LoadedDriver simulated;
    simulated.driver = std::make_shared<qv::sim::SimulatedDriver>();
    simulated.source = Source::Simulated;
    EXPECT_EQ(qv::app::UsbListingProblem(simulated, 0), "");
}

}  // namespace
