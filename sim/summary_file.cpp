// The summary file of the exported driver library (QUORVANE_SIM_SUMMARY).
//
// The variable names a path that anyone may set, to anything: the summary
// takes the place of a regular file or of nothing, and of nothing else,
// through platform::ReplaceFile (a temporary file beside it, renamed over
// it, so a reader never sees half a summary and the target itself is never
// opened). A device, a FIFO, a folder, a symbolic link (whatever it points
// to) or a read-only file stays as it is, and one line on stderr says why no
// summary is written.
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "summary_file.h"

#include "replace_file.h"
#include "sim.h"
#include "unicode.h"

namespace qv::sim {

void SummaryFile::Write(const std::function<std::string()>& summary) {
    const std::optional<std::string> variable = platform::EnvironmentValue(kSummaryVariable);
    if (!variable || variable->empty())
        return;
    const std::string path = *variable;
    std::lock_guard<std::mutex> lock(mutex_);
    std::string problem = platform::ReplaceRefusal(path);
    if (problem.empty()) {
        problem = platform::ReplaceFile(path, summary());
        if (problem.empty())
            return;
    }
    if (reported_)
        return;
    reported_ = true;
    std::fprintf(stderr, "quorvane-sim: %s: %s %s; no summary is written\n", kSummaryVariable,
                 path.c_str(), problem.c_str());
    std::fflush(stderr);
}

}  // namespace qv::sim
