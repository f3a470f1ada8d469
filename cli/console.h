// What the command line needs from its surroundings: whether diagnostics go to
// a terminal, checking that a file can be read, and the rendering of a run's
// progress.
#pragma once

#include <cstdint>
#include <string>

namespace qv::cli {

// True when the standard error stream is a terminal (progress is drawn there).
bool ErrorStreamIsTerminal();

// Opens the file for reading and reads its first byte (an empty file is fine),
// so that a missing file, a folder or a file without read permission is found
// before any module is touched. On failure `reason` holds the system's reason.
bool FileIsReadable(const std::string& path, std::string* reason);

// A run's progress on the standard error stream: on a terminal, one bar line
// redrawn in place whenever the percentage changes; elsewhere (a log, a pipe)
// one plain line for each tenth of the file passed, so logs stay short.
class ProgressView {
  public:
    ProgressView(std::string label, bool terminal);

    void Update(std::uint64_t sent, std::uint64_t total);

    // Ends a bar that is being drawn, so that the next text starts on a line
    // of its own. Does nothing when no bar is open.
    void Break();

  private:
    std::string label_;
    bool terminal_;
    int lastShown_ = -1;  // percentage (terminal) or tenth (plain) last shown
    bool lineOpen_ = false;
};

}  // namespace qv::cli
