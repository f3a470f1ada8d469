/*
 * Carries a signal from the handler to the event loop through a non-blocking pipe, one byte per
 * signal. The constructor readies the pipe and notifier, publishes the write end in a global the
 * handler can reach, and only then installs handlers. The destructor goes the other way, so a
 * handler in place never sees a closed descriptor.
 */
#include "close_signals.h"

#include <QSocketNotifier>

#include <atomic>
#include <cstring>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#endif

namespace qv::ui {

#if !defined(_WIN32)

namespace {

constexpr int kCloseSignals[] = {SIGTERM, SIGHUP, SIGINT};

// The pipe's write end while a CloseSignals exists.
std::atomic<int> g_writeEnd{-1};

extern "C" void OnCloseSignal(int signalNumber) {
    // A failing write changes errno, which the interrupted code may be about to read.
    const int savedErrno = errno;
    const int fd = g_writeEnd.load();
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signalNumber);
        const ssize_t written = ::write(fd, &byte, 1);
        (void)written;  // a full pipe already holds a signal to act on
    }
    errno = savedErrno;
}

// Non-blocking matters at both ends: the handler cannot hang on a full pipe, and the last read in
// Drain returns instead of waiting.
bool SetUpEnd(int fd) {
    const int fdFlags = ::fcntl(fd, F_GETFD);
    const int flags = ::fcntl(fd, F_GETFL);
    return fdFlags >= 0 && flags >= 0 && ::fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC) == 0 &&
           ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

CloseSignals::CloseSignals(QObject* parent) : QObject(parent) {
    int ends[2];
    if (::pipe(ends) != 0)
        return;
    m_readEnd = ends[0];
    m_writeEnd = ends[1];
    // The descriptors are already members, so the destructor closes them after this early return
    // too.
    if (!SetUpEnd(m_readEnd) || !SetUpEnd(m_writeEnd))
        return;
    m_notifier = new QSocketNotifier(m_readEnd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &CloseSignals::Drain);
    g_writeEnd.store(m_writeEnd);
    for (const int n : kCloseSignals) {
        struct sigaction previous {};
        // Asking first, without setting, means an ignored signal is never caught, not even
        // briefly.
        if (::sigaction(n, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = OnCloseSignal;
        sigemptyset(&action.sa_mask);
        // The first signal is caught; the handler then goes back to the
        // default, so a second one ends the program at once.
        action.sa_flags = SA_RESTART | SA_RESETHAND;
        if (::sigaction(n, &action, &previous) != 0)
            continue;
        std::vector<char> saved(sizeof previous);
        std::memcpy(saved.data(), &previous, sizeof previous);
        m_previous.emplace_back(n, std::move(saved));
    }
}

CloseSignals::~CloseSignals() {
    for (const auto& [n, saved] : m_previous) {
        struct sigaction previous {};
        std::memcpy(&previous, saved.data(), sizeof previous);
        ::sigaction(n, &previous, nullptr);
    }
    g_writeEnd.store(-1);
    // Deleted by hand, because as a child object it would outlive the descriptor it watches.
    delete m_notifier;
    if (m_readEnd >= 0)
        ::close(m_readEnd);
    if (m_writeEnd >= 0)
        ::close(m_writeEnd);
}

void CloseSignals::Drain() {
    unsigned char bytes[16];
    // Reads until the pipe is empty: 20 waiting bytes come as 16, then 4, then -1 ends the loop.
    for (;;) {
        const ssize_t n = ::read(m_readEnd, bytes, sizeof bytes);
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) emit received(bytes[i]);
    }
}

#else

CloseSignals::CloseSignals(QObject* parent) : QObject(parent) {}
CloseSignals::~CloseSignals() = default;
void CloseSignals::Drain() {}

#endif

}  // namespace qv::ui
