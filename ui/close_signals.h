// The signals that ask the window program to end (SIGTERM, SIGHUP, SIGINT),
// brought to the GUI thread: the handler only writes the signal's number
// into a pipe, which a socket notifier reads in the event loop.
#pragma once

#include <QObject>

#include <utility>
#include <vector>

class QSocketNotifier;

namespace qv::ui {

// While it exists, the first of each of the signals is caught and announced
// by received(); a second one finds the system's default again and ends the
// program at once. A signal the program was started with ignored (SIGHUP
// under nohup) stays ignored. The destructor puts back the handlers it
// found. One at a time. (Nothing is caught on Windows, which has no such
// signals for a window program.)
class CloseSignals : public QObject {
    Q_OBJECT
  public:
    explicit CloseSignals(QObject* parent = nullptr);
    ~CloseSignals() override;
    CloseSignals(const CloseSignals&) = delete;
    CloseSignals& operator=(const CloseSignals&) = delete;

  signals:
    void received(int signalNumber);

  private:
    void Drain();

    int m_readEnd = -1;
    int m_writeEnd = -1;
    QSocketNotifier* m_notifier = nullptr;
    // The signals caught, each with the handler it had before (a struct
    // sigaction, kept as bytes so this header needs no POSIX one).
    std::vector<std::pair<int, std::vector<char>>> m_previous;
};

}  // namespace qv::ui
