// How the command line's texts reach a person: escaped, on the right stream,
// never interleaved between runs' threads, with the progress of runs drawn on
// the error stream and the --json document noting every message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace qv::cli {

class JsonReport;

// True when the standard error stream is a terminal (progress is drawn there).
bool ErrorStreamIsTerminal();
// The width of that terminal in columns: as the terminal says, else as
// COLUMNS says, else 80.
std::size_t ErrorStreamColumns();

// Runs' progress on the error stream `err`: on a terminal, one bar line
// redrawn in place whenever a percentage changes; elsewhere (a log, a pipe)
// one plain line for each tenth of the file passed, so logs stay short. With
// several modules the terminal line shows each module's percentage and the
// plain lines start with the module's description. The terminal line always
// fits the terminal's width: the bar shrinks, then the counts go, then the
// descriptions are shortened. Descriptions are given escaped
// (app::Printable). Not thread-safe: callers serialise.
class ProgressView {
  public:
    // `modules`: the descriptions of the modules when there are several.
    // `columns` gives the terminal's width, read afresh for every line.
    ProgressView(std::ostream& err, std::function<std::size_t()> columns, std::string label,
                 bool terminal, std::vector<std::string> modules = {});

    void Update(std::uint64_t sent, std::uint64_t total) { Update(0, sent, total); }
    void Update(std::size_t module, std::uint64_t sent, std::uint64_t total);

    // Ends a bar that is being drawn, so that the next text starts on a line
    // of its own. Does nothing when no bar is open.
    void Break();

    // Module `module`'s run has ended: with several modules the terminal
    // line shows "OK" or "FAIL" in place of its percentage from its next
    // redraw on (another module's progress).
    void End(std::size_t module, bool passed);

  private:
    std::string BarLine(int percent, const std::string& counts, std::size_t width) const;
    std::string ModulesLine(std::size_t width) const;
    std::string Shown(std::size_t module) const;  // "42%", "OK", "FAIL"

    std::ostream& err_;
    std::function<std::size_t()> columns_;
    std::string label_;
    bool terminal_;
    std::vector<std::string> modules_;
    std::vector<int> lastShown_;      // percentage (terminal) or tenth (plain), per module
    std::vector<const char*> ended_;  // per module: "OK", "FAIL", or null while it runs
    bool lineOpen_ = false;
    std::size_t drawn_ = 0;  // characters of the line drawn last
};

// Where a command's texts go: the two streams, whether the error stream is a
// terminal and how wide it is, and the --json document (when there is one,
// every message is noted in it and nothing else reaches the output stream).
// Every text is escaped (app::Printable): descriptions, file names and the
// driver's texts reach the terminal as text, never as its commands. Safe to
// use from several threads.
class Console {
  public:
    Console(std::ostream& out, std::ostream& err, bool errorsOnTerminal,
            std::function<std::size_t()> columns);

    std::ostream& out() { return out_; }
    std::ostream& err() { return err_; }
    bool errorsOnTerminal() const { return terminal_; }
    const std::function<std::size_t()>& columns() const { return columns_; }

    void SetJson(JsonReport* json) { json_ = json; }
    JsonReport* json() const { return json_; }
    // Why the command stopped, as a stable word for the --json document.
    void NoteFailure(const char* word);

    // "quorvane-cli: MESSAGE" on the error stream.
    void Error(const std::string& message);
    // A text as given, on a line of its own on the error stream.
    void Raw(const std::string& text);
    // A line on the output stream; PrintableLine: one made of escaped parts.
    void Line(const std::string& text);
    void PrintableLine(const std::string& text);
    // Each line of a text of several lines.
    void Lines(const std::string& text);

    // Flushes the output stream and notes whether a write to it failed (a
    // full disk, a closed pipe). Empty while every write went, else why the
    // first one failed ("No space left on device").
    void FlushOutput();
    std::string OutputFailure();

    // Runs' progress, while a view is set; the open bar is ended before any
    // other text.
    void SetView(ProgressView* view);
    void Progress(std::size_t module, std::uint64_t sent, std::uint64_t total);
    void EndProgress(std::size_t module, bool passed);
    void Break();

  private:
    void BreakLocked();
    void NoteOutputLocked();

    std::ostream& out_;
    std::ostream& err_;
    bool terminal_;
    std::function<std::size_t()> columns_;
    JsonReport* json_ = nullptr;
    std::mutex mutex_;
    ProgressView* view_ = nullptr;
    std::string outputFailure_;
};

}  // namespace qv::cli
