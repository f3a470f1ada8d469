// The summary file of the exported driver library: the file named by
// QUORVANE_SIM_SUMMARY receives the bench's summary after each close of a
// module, if the variable names a regular file (not a symbolic link) that may
// be written, or nothing: through platform::ReplaceFile, a new temporary
// file beside it renamed over it, so a reader never sees half a summary.
// Anything else at the path stays as it is. The first problem is reported
// on stderr; the rest are not.
#pragma once

#include <functional>
#include <mutex>
#include <string>

namespace qv::sim {

class SummaryFile {
  public:
    // Writes what `summary` gives, as described above.
    void Write(const std::function<std::string()>& summary);

  private:
    std::mutex mutex_;
    bool reported_ = false;  // a problem has been said
};

}  // namespace qv::sim
