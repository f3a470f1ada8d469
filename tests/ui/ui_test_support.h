// Shared pieces of the window tests: the simulated bench, bitstream files and
// a watcher that answers real error boxes as they appear.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "library_driver.h"
#include "sim.h"

class TForm1;

namespace qv::uitest {

// A healthy module whose FPGA takes exactly `bytes` bytes of configuration.
qv::sim::ModuleConfig SmallModule(const std::string& description, std::uint64_t bytes = 3000);

// Attaches the bench's modules through a simulated driver, which becomes the
// attached driver (the one attached already, if it is simulated: windows open
// on it see the new bench).
void AttachBench(const qv::sim::BenchConfig& bench);
void AttachModules(const std::vector<qv::sim::ModuleConfig>& modules);
// Forgets the attached driver.
void DetachAll();
// The driver windows of the tests are opened with (none until one is
// attached; a test may also put a loaded one here).
std::shared_ptr<qv::Driver>& AttachedDriver();
// The attached bench (after AttachBench or AttachModules).
qv::sim::Bench& AttachedBench();

// Writes `size` bytes of a fixed pattern into dir/name; returns the path.
QString WriteBitstream(const QTemporaryDir& dir, const QString& name, std::uint64_t size);

// Answers every modal message box that is shown (with OK) from a timer, so a
// box can neither hang a test nor go unnoticed. Before answering it calls
// `onBox` with the box's text, while the box is still open.
class BoxAnswerer : public QObject {
    Q_OBJECT
  public:
    explicit BoxAnswerer(QObject* parent = nullptr);
    std::function<void(const QString& text)> onBox;
    QStringList answered;
    // False: boxes are seen (onBox) but left open, as by a person who is
    // not there.
    bool answerBoxes = true;

  private:
    void Check();
    QTimer m_timer;
};

}  // namespace qv::uitest
