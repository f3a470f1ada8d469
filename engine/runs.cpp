#include "runs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "device.h"
#include "device_list.h"
#include "mpsse.h"
#include "reporter.h"

namespace qv {

DriverHandle SavedHandle = nullptr;

namespace {

StatusSink& Status() {
    static StatusSink sink;
    return sink;
}

ProgressSink& Progress() {
    static ProgressSink sink;
    return sink;
}

void ReportProgress(std::uint64_t sent, std::uint64_t total) {
    const ProgressSink& sink = Progress();
    if (sink) sink(sent, total);
}

// Reports a failed operation on the configuration file with the system's
// reason, read from errno right after the failing call.
void ReportFileError(const char* what, const std::string& fileName, int error) {
    std::string message = std::string("Cannot ") + what + " configuration file \"" + fileName + "\"";
    if (error != 0) message += std::string(": ") + std::strerror(error);
    ReportError(message);
}

// Releases everything a run holds after a file operation failed and gives
// the run's result.
bool AbandonRun(std::FILE* file) {
    if (file) std::fclose(file);
    CloseDeviceIfOpen();
    DeviceHandle = SavedHandle;
    return false;
}

// The file's size in bytes, or -1 with errno set.
long FileSize(std::FILE* file) {
    if (std::fseek(file, 0, SEEK_END) != 0) return -1;
    const long size = std::ftell(file);
    if (size < 0) return -1;
    if (std::fseek(file, 0, SEEK_SET) != 0) return -1;
    return size;
}

}  // namespace

StatusSink SetStatusSink(StatusSink sink) { return std::exchange(Status(), std::move(sink)); }

ProgressSink SetProgressSink(ProgressSink sink) {
    return std::exchange(Progress(), std::move(sink));
}

void ReportStatusText(const std::string& text) {
    // A copy, so a sink that installs another sink stays alive.
    StatusSink sink = Status();
    if (sink) sink(text);
}

bool ProgramDevice(const std::string& deviceName, const std::string& fileName) {
    SavedHandle = DeviceHandle;
    bool result = false;
    if (fileName.empty()) {
        ReportStatusText(kOutcomeNoFile);
        DeviceHandle = SavedHandle;
        return result;
    }

    if (OpenDeviceByName(deviceName)) {
        ResetDeviceTwice();
        EnterMpsseMode();
    }
    // Synchronised even when the open failed: the first queue query then
    // fails, reports, and ends the run.
    if (!SynchroniseMpsse()) {
        CloseDeviceIfOpen();
        DeviceHandle = SavedHandle;
        return result;
    }
    SetClockAndPins();

    errno = 0;
    std::FILE* file = std::fopen(fileName.c_str(), "rb");
    if (!file) {
        ReportFileError("open", fileName, errno);
        return AbandonRun(nullptr);
    }
    errno = 0;
    const long size = FileSize(file);
    if (size < 0) {
        ReportFileError("find the size of", fileName, errno);
        return AbandonRun(file);
    }
    const std::uint64_t total = static_cast<std::uint64_t>(size);

    ResetDevice();
    BaudRate = kConfigurationBaudRate;
    SetDeviceBaudRate();

    bool done = false;
    bool pinsGood = true;
    if (total > 0) {
        // Nothing is waited for between the nCONFIG pulse, its check and the
        // first block: the FPGA is ready long before the first byte arrives.
        done = StartConfiguration();
        if (!LastPinReadOk) pinsGood = false;
        std::uint64_t sent = 0;
        for (bool more = done; more;) {
            errno = 0;
            const std::size_t got = std::fread(ChunkBuffer, 1, kChunkSize, file);
            if (got < kChunkSize && std::ferror(file)) {
                ReportFileError("read", fileName, errno);
                return AbandonRun(file);
            }
            if (got > 0) {
                ClockOutChunk(static_cast<std::uint32_t>(got));
                sent += got;
                ReportProgress(sent, total);
            }
            // Both pins after every block, and once more after the read that
            // finds the end of the file. A module that does not answer ends
            // the stream as a failed nSTATUS would.
            done = ReadConfDone();
            if (!LastPinReadOk) {
                pinsGood = false;
                break;
            }
            pinsGood = ReadNStatus();
            more = got > 0 && !done && pinsGood;
        }
    }

    if (done) {
        SendExtraClocks();
        ReportStatusText(kOutcomePassed);
        result = true;
    } else if (!pinsGood) {
        ReportStatusText(kOutcomeNStatus);
    } else {
        // The file ended with nSTATUS good, the file was empty, or CONF_DONE
        // did not go low after the nCONFIG pulse.
        ReportStatusText(kOutcomeRanOut);
        SendExtraClocks();
    }

    errno = 0;
    if (std::fclose(file) != 0) {
        ReportFileError("close", fileName, errno);
        return AbandonRun(nullptr);
    }
    PulseUserReset();
    CloseDeviceIfOpen();
    DeviceHandle = SavedHandle;
    return result;
}

bool ResetUserDesign(const std::string& deviceName) {
    SavedHandle = DeviceHandle;
    bool result = false;
    if (OpenDeviceByName(deviceName)) {
        ResetDeviceTwice();
        EnterMpsseMode();
        // An FPGA without CONF_DONE high is not synchronised with at all.
        bool ok = ReadConfDone();
        if (ok) ok = SynchroniseMpsse();
        if (ok) {
            result = true;
            PulseUserReset();
        }
        CloseDeviceIfOpen();
    }
    DeviceHandle = SavedHandle;
    return result;
}

}  // namespace qv
