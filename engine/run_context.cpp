#include "run_context.h"

#include <algorithm>
#include <chrono>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

namespace qv {

std::int64_t RunClock::NowMs() const {
    if (now)
        return now();
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void RunClock::YieldNow() const {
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

void RunClock::SleepMs(std::int64_t ms) const {
    if (sleep) {
        sleep(ms);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

CommandChannel::CommandChannel(Device& device)
    : device_(device),
      out_(new std::uint8_t[kOutBufferSize]),
      in_(new std::uint8_t[kInBufferSize]) {}

bool CommandChannel::Append(std::uint8_t b) {
    if (length_ >= kOutBufferSize) {
        overflowed_ = true;
        return false;
    }
    out_[length_++] = b;
    return true;
}

CallResult CommandChannel::Send() {
    const std::uint32_t length = length_;
    length_ = 0;
    if (overflowed_) {
        // Part of the sequence is missing: sending the rest would feed the
        // engine a command cut in two.
        overflowed_ = false;
        dropped_ = true;
        return device_.Fail("Command staging overflow: the sequence does not fit the " +
                            std::to_string(kOutBufferSize) +
                            "-byte transmit buffer and was not sent");
    }
    return Write(out_.get(), length);
}

WriteResult CommandChannel::Write(const std::uint8_t* data, std::uint32_t n, bool report) {
    // An earlier sequence did not arrive whole: whatever follows it could be
    // taken as the rest of a command cut short. (Its failure was said then.)
    if (dropped_) {
        WriteResult r;
        r.asked = n;
        r.message = "a command sequence before this one did not reach the module whole";
        return r;
    }
    const WriteResult w = report ? device_.Write(data, n) : device_.WriteUnreported(data, n);
    if (!w.complete())
        dropped_ = true;
    return w;
}

ReadResult CommandChannel::Read(std::uint32_t count) {
    count = std::min<std::uint32_t>(count, static_cast<std::uint32_t>(kInBufferSize));
    return device_.Read(in_.get(), count);
}

RunContext::RunContext(Device& d, RunClock c) : device(d), channel(d), clock(std::move(c)) {}

void RunContext::Report(const std::string& message) const {
    if (reporter)
        reporter(message);
}

void RunContext::Status(const std::string& text) const {
    if (status)
        status(text);
}

void RunContext::Progress(std::uint64_t sent, std::uint64_t total) const {
    if (progress)
        progress(sent, total);
}

bool RunContext::ShouldStop() const {
    return stopRequested.load() || (stopSignal != nullptr && stopSignal->load());
}

void RunContext::Tolerate(const CallResult& call) {
    if (!call.ok() && !tolerated_)
        tolerated_ = call.failure();
}

}  // namespace qv
