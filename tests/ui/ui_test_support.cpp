#include "ui_test_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QMessageBox>

#include "driver_loader.h"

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

qv::Driver& AttachedDriver() {
    static qv::Driver driver;
    return driver;
}

void AttachBench(const qv::sim::BenchConfig& bench) {
    qv::sim::InstallBench(bench);
    AttachedDriver() = qv::Driver::FromTable(qv::sim::DriverEntryPoints(), "simulated module");
}

void AttachModules(const std::vector<qv::sim::ModuleConfig>& modules) {
    qv::sim::BenchConfig bench;
    bench.modules = modules;
    AttachBench(bench);
}

void DetachAll() {
    AttachedDriver() = qv::Driver();
    qv::sim::InstallBench(qv::sim::BenchConfig{});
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
