// What the command line needs from its surroundings: whether diagnostics go to
// a terminal, and the rendering of runs' progress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qv::cli {

// True when the standard error stream is a terminal (progress is drawn there).
bool ErrorStreamIsTerminal();
// The width of that terminal in columns: as the terminal says, else as
// COLUMNS says, else 80.
std::size_t ErrorStreamColumns();

// Runs' progress on the standard error stream: on a terminal, one bar line
// redrawn in place whenever a percentage changes; elsewhere (a log, a pipe)
// one plain line for each tenth of the file passed, so logs stay short. With
// several modules the terminal line shows each module's percentage and the
// plain lines start with the module's description. The terminal line always
// fits the terminal's width: the bar shrinks, then the counts go, then the
// descriptions are shortened. Descriptions are given escaped
// (front::Printable). Not thread-safe: callers serialise.
class ProgressView {
  public:
    // `modules`: the descriptions of the modules when there are several.
    ProgressView(std::string label, bool terminal, std::vector<std::string> modules = {});

    void Update(std::uint64_t sent, std::uint64_t total) { Update(0, sent, total); }
    void Update(std::size_t module, std::uint64_t sent, std::uint64_t total);

    // Ends a bar that is being drawn, so that the next text starts on a line
    // of its own. Does nothing when no bar is open.
    void Break();

  private:
    std::string BarLine(int percent, const std::string& counts, std::size_t width) const;
    std::string ModulesLine(std::size_t width) const;

    std::string label_;
    bool terminal_;
    std::vector<std::string> modules_;
    std::vector<int> lastShown_;  // percentage (terminal) or tenth (plain), per module
    bool lineOpen_ = false;
    std::size_t drawn_ = 0;  // characters of the line drawn last
};

}  // namespace qv::cli
