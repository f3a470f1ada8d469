#include "ui_test_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QMessageBox>

namespace qv::uitest {

namespace {
constexpr int kBoxPollMs = 5;
}

qv::sim::ModuleConfig SmallModule(const std::string& description, std::uint64_t bytes) {
    qv::sim::ModuleConfig module;
    module.description = description;
    module.fpga.clear();
    module.config_bits = bytes * 8;
    return module;
}

namespace {

// The test's drivers: the one windows are opened with, and the simulated one
// behind it.
struct Attached {
    std::shared_ptr<qv::Driver> driver;
    std::shared_ptr<qv::sim::SimulatedDriver> sim;
};

Attached& Drivers() {
    static Attached attached;
    return attached;
}

}  // namespace

std::shared_ptr<qv::Driver>& AttachedDriver() {
    return Drivers().driver;
}

qv::sim::Bench& AttachedBench() {
    return Drivers().sim->bench();
}

void AttachBench(const qv::sim::BenchConfig& bench) {
    // A window open already keeps its driver: the new bench goes into it.
    if (Drivers().sim && Drivers().driver == Drivers().sim) {
        if (const qv::Expected<void> installed = Drivers().sim->Install(bench); !installed)
            qWarning("%s", installed.failure().text.c_str());
        return;
    }
    Drivers().sim = std::make_shared<qv::sim::SimulatedDriver>(bench);
    // The window's runs keep time by the system's clock: time they spend
    // waiting or off the processor passes on the simulated module too (as the
    // driver library has it), so a busy machine cannot make a reply late by
    // the module's clock and run out a time limit.
    Drivers().sim->SetHostIdleAdvancesTime(true);
    Drivers().driver = Drivers().sim;
}

void AttachModules(const std::vector<qv::sim::ModuleConfig>& modules) {
    qv::sim::BenchConfig bench;
    bench.modules = modules;
    AttachBench(bench);
}

void DetachAll() {
    Drivers() = Attached();
}

QString WriteBitstream(const QTemporaryDir& dir, const QString& name, std::uint64_t size) {
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    QByteArray data(qsizetype(size), '\0');
    for (qsizetype i = 0; i < data.size(); ++i) data[i] = char((i * 37 + 11) & 0xFF);
    file.write(data);
    return path;
}

BoxAnswerer::BoxAnswerer(QObject* parent) : QObject(parent) {
    connect(&m_timer, &QTimer::timeout, this, &BoxAnswerer::Check);
    m_timer.start(kBoxPollMs);
}

void BoxAnswerer::Check() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible() || box->property("answered").toBool())
        return;
    box->setProperty("answered", true);
    answered << box->text();
    if (onBox)
        onBox(box->text());
    if (answerBoxes)
        box->button(QMessageBox::Ok)->click();
}

}  // namespace qv::uitest
