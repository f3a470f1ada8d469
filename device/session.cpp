/*
 * Gives a session its buffers and the routes by which messages, progress and time pass between it
 * and its host. Each call goes to the installed callback; without one, messages and progress are
 * dropped, while the time calls fall back to the system.
 */
#include "session.h"

#include <chrono>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

namespace qv {

Session::Session(std::shared_ptr<Driver> d)
    : driver(std::move(d)), InBuffer(kInBufferSize), OutBuffer(kOutBufferSize) {}

void Session::Report(const std::string& message) const {
    if (reporter)
        reporter(message);
}

void Session::ReportDriverFailure(const std::string& message) {
    // The test sees the count before the increment, so only the first failure since ClearFailures
    // stores its message; later ones are just counted and reported.
    if (driverFailures++ == 0)
        firstDriverFailure = message;
    Report(message);
}

void Session::Status(const std::string& text) const {
    if (status)
        status(text);
}

void Session::Progress(std::uint64_t sent, std::uint64_t total) const {
    if (progress)
        progress(sent, total);
}

std::int64_t Session::NowMs() const {
    if (clock)
        return clock();
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void Session::YieldNow() const {
    if (yield) {
        yield();
        return;
    }
    // A zero-length sleep: gives up the rest of the time slice and nothing more.
#ifdef _WIN32
    ::Sleep(0);
#else
    timespec zero{0, 0};
    nanosleep(&zero, nullptr);
#endif
}

void Session::SleepMs(std::int64_t ms) const {
    if (sleep) {
        sleep(ms);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace qv
