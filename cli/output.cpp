/*
 * Writes the command line's texts and draws run progress on the error stream. Console takes one
 * mutex for each write: it first ends an open bar through BreakLocked, then writes the text and
 * flushes. Progress goes under the same lock from Console::Progress to ProgressView::Update, which
 * drops updates that would show nothing new and otherwise redraws the terminal line or adds a
 * plain one. While a JSON document is set, error messages are also noted in it and lines for the
 * output stream are dropped. The first failed write to the output stream is kept as text for
 * OutputFailure.
 */
#include "output.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "json_report.h"
#include "printable.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace qv::cli {
namespace {

constexpr int kBarWidth = 30;
constexpr int kPercent = 100;
constexpr int kPlainSteps = 10;  // plain lines at each tenth of the file
constexpr int kShortestBar = 10;
constexpr std::size_t kDefaultColumns = 80;

int Percent(std::uint64_t sent, std::uint64_t total) {
    // An empty total counts as complete, which also keeps the division below from dividing by
    // zero.
    if (total == 0)
        return kPercent;
    if (sent >= total)
        return kPercent;
    // Rounds down, so 100 appears only once everything is sent: 999 of 1000 gives 99.
    return static_cast<int>(sent * kPercent / total);
}

// The terminal's width as COLUMNS gives it (digits only), or 0.
std::size_t ColumnsFromEnvironment() {
    const char* text = std::getenv("COLUMNS");
    // Five digits at most keep the value at 99999 or below, so the sum cannot overflow; a longer
    // text counts as not set.
    if (!text || !*text || std::strlen(text) > 5)
        return 0;
    std::size_t n = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9')
            return 0;
        n = n * 10 + static_cast<std::size_t>(*c - '0');
    }
    return n;
}

std::string Spaces(std::size_t n) {
    return std::string(n, ' ');
}

}  // namespace

std::size_t ErrorStreamColumns() {
#if defined(_WIN32)
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
        // Both edges of the window are inclusive, hence the one added.
        const int width = info.srWindow.Right - info.srWindow.Left + 1;
        if (width > 0)
            return static_cast<std::size_t>(width);
    }
#else
    winsize size{};
    // A terminal that does not know its size can report zero columns; that falls through to
    // COLUMNS just as a failed call does.
    if (ioctl(fileno(stderr), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
#endif
    const std::size_t fromEnvironment = ColumnsFromEnvironment();
    return fromEnvironment > 0 ? fromEnvironment : kDefaultColumns;
}

std::string ProgressView::BarLine(int percent, const std::string& counts, std::size_t width) const {
    std::string shown = std::to_string(percent);
    // Padded to three places so the end of the bar stays put as the number grows. The percentage
    // must lie in 0 to 100, as Percent gives it: a longer number would make the unsigned
    // subtraction wrap.
    const std::string pct = std::string(3 - shown.size(), ' ') + shown + "%";
    // As much as fits: the whole bar and the counts, a shorter bar, the bar
    // without the counts, the percentage alone.
    for (const bool withCounts : {true, false}) {
        const std::string tail = "] " + pct + (withCounts ? "  " + counts : std::string());
        // The 2 is the " [" before the bar. With the label "Programming" and no counts, 11 + 2 + 6
        // = 19 characters are fixed, so a width of 40 leaves 21 cells, 10 of them filled at 50
        // percent; below a width of 29 only the percentage is left.
        const std::size_t fixed = label_.size() + 2 + tail.size();
        if (fixed + kShortestBar > width)
            continue;
        const int bar = static_cast<int>(std::min<std::size_t>(kBarWidth, width - fixed));
        const int filled = percent * bar / kPercent;
        return label_ + " [" + std::string(static_cast<std::size_t>(filled), '#') +
               std::string(static_cast<std::size_t>(bar - filled), '-') + tail;
    }
    return app::FirstCharacters(label_ + " " + pct, width);
}

std::string ProgressView::ModulesLine(std::size_t width) const {
    // Each module's description and percentage; descriptions are shortened
    // alike until the line fits, and dropped when even that is not enough.
    std::size_t longest = 0;
    for (const std::string& m : modules_) longest = std::max(longest, app::CharacterCount(m));
    // The decrement sits in the condition, so the first pass keeps `longest` characters and cuts
    // nothing, and the last keeps 0, which leaves the names out, without the unsigned counter
    // wrapping inside the body.
    for (std::size_t keep = longest + 1; keep-- > 0;) {
        std::string line = label_;
        for (std::size_t i = 0; i < modules_.size(); ++i) {
            std::string name = app::FirstCharacters(modules_[i], keep);
            // The mark comes on top of the kept characters; the width check below counts it.
            if (keep > 0 && app::CharacterCount(modules_[i]) > keep)
                name += "~";
            line += "  " + (keep > 0 ? name + " " : std::string()) + Shown(i);
        }
        if (app::CharacterCount(line) <= width)
            return line;
    }
    // Last resort: single spaces between the percentages instead of double ones, then a plain cut.
    std::string line = label_;
    for (std::size_t i = 0; i < modules_.size(); ++i) line += " " + Shown(i);
    return app::FirstCharacters(line, width);
}

std::string ProgressView::Shown(std::size_t module) const {
    if (ended_[module])
        return ended_[module];
    // A module that has not reported yet still holds -1, which reads as 0%.
    return std::to_string(std::max(0, lastShown_[module])) + "%";
}

void ProgressView::End(std::size_t module, bool passed) {
    if (module < ended_.size())
        ended_[module] = passed ? "OK" : "FAIL";
}

bool ErrorStreamIsTerminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(fileno(stderr)) != 0;
#endif
}

// There is at least one slot, so a run without module names can use index 0. The -1 differs from
// every percentage, so even 0% is drawn the first time. `ended_` takes its size from `lastShown_`,
// and that from `modules_`, so the members must stay declared in this order.
ProgressView::ProgressView(std::ostream& err, std::function<std::size_t()> columns,
                           std::string label, bool terminal, std::vector<std::string> modules)
    : err_(err),
      columns_(std::move(columns)),
      label_(std::move(label)),
      terminal_(terminal),
      modules_(std::move(modules)),
      lastShown_(std::max<std::size_t>(1, modules_.size()), -1),
      ended_(lastShown_.size(), nullptr) {}

void ProgressView::Update(std::size_t module, std::uint64_t sent, std::uint64_t total) {
    if (module >= lastShown_.size())
        return;
    const int percent = Percent(sent, total);
    const std::string counts = std::to_string(sent) + " of " + std::to_string(total) + " bytes";
    const bool several = modules_.size() > 1;
    if (terminal_) {
        if (percent == lastShown_[module])
            return;
        // Stored before drawing, because ModulesLine reads it back through Shown.
        lastShown_[module] = percent;
        // One column short of the terminal's width (read afresh, the window
        // may have been resized), so the line never wraps.
        const std::size_t columns = columns_ ? columns_() : kDefaultColumns;
        const std::size_t width = columns > 1 ? columns - 1 : 1;
        std::string line = several ? ModulesLine(width) : BarLine(percent, counts, width);
        // A line shorter than the one before covers what is left of it.
        const std::size_t length = app::CharacterCount(line);
        // After a line of 60 characters, one of 50 gets 10 spaces. The limit to `width` keeps the
        // padding from wrapping when the window has become narrower.
        if (length < drawn_)
            line += Spaces(std::min(drawn_, width) - length);
        drawn_ = app::CharacterCount(line);
        const std::string bar = "\r" + line;
        err_ << bar << std::flush;
        lineOpen_ = true;
        return;
    }
    // 37 percent is step 3. A jump from 12 to 45 percent prints one line, for step 4, and nothing
    // is printed below 10 percent.
    const int step = percent * kPlainSteps / kPercent;
    if (step <= lastShown_[module] || step == 0)
        return;
    lastShown_[module] = step;
    std::string line = label_ + ": " + std::to_string(percent) + "% (" + counts + ")\n";
    if (several)
        line = modules_[module] + ": " + line;
    err_ << line << std::flush;
}

void ProgressView::Break() {
    if (!lineOpen_)
        return;
    err_ << '\n' << std::flush;
    lineOpen_ = false;
    // The cursor is on a fresh line now, so the next bar has nothing to cover.
    drawn_ = 0;
}

// ---- Console ----

namespace {
constexpr const char* kProgramName = "quorvane-cli";
}

Console::Console(std::ostream& out, std::ostream& err, bool errorsOnTerminal,
                 std::function<std::size_t()> columns)
    : out_(out), err_(err), terminal_(errorsOnTerminal), columns_(std::move(columns)) {}

void Console::NoteFailure(const char* word) {
    if (json_)
        json_->Failure(word);
}

void Console::Error(const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The mutex is not recursive, so code that holds it must call BreakLocked; Break would lock it
    // a second time.
    BreakLocked();
    err_ << (std::string(kProgramName) + ": " + app::Printable(message) + "\n") << std::flush;
    // The document is handed the message as it came, without the program's name or the escaping.
    if (json_)
        json_->Message(message);
}

void Console::Raw(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (json_)
        json_->Message(text);
    BreakLocked();
    err_ << (app::Printable(text) + "\n") << std::flush;
}

void Console::Line(const std::string& text) {
    PrintableLine(app::Printable(text));
}

void Console::PrintableLine(const std::string& text) {
    if (json_)
        return;  // the document says it
    std::lock_guard<std::mutex> lock(mutex_);
    BreakLocked();
    // Cleared so that a cause left by some earlier call is not taken for this write's.
    errno = 0;
    out_ << (text + "\n") << std::flush;
    NoteOutputLocked();
}

void Console::FlushOutput() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A write made straight to the stream (the parser's help) that failed
    // is noted first, with the cause its failure left.
    NoteOutputLocked();
    // Only cleared after the note above, which may still need the old value.
    errno = 0;
    out_ << std::flush;
    NoteOutputLocked();
}

std::string Console::OutputFailure() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outputFailure_;
}

void Console::NoteOutputLocked() {
    // The first failure is the one to say: errno still holds its cause.
    if (out_ || !outputFailure_.empty())
        return;
    // A stream can fail without setting errno, so zero gets a general text.
    const int cause = errno;
    outputFailure_ = cause != 0 ? std::strerror(cause) : "the write failed";
}

// The text after the last newline is a line too, even when empty: "a\n" gives "a" and then a blank
// line, and an empty text gives one blank line.
void Console::Lines(const std::string& text) {
    std::size_t at = 0;
    for (;;) {
        const std::size_t end = text.find('\n', at);
        Line(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
}

// The view is not owned. Later texts and progress reach it through this pointer, so it must stay
// alive until another view or null is set.
void Console::SetView(ProgressView* view) {
    std::lock_guard<std::mutex> lock(mutex_);
    view_ = view;
}

void Console::Progress(std::size_t module, std::uint64_t sent, std::uint64_t total) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (view_)
        view_->Update(module, sent, total);
}

// Draws nothing itself; the lock keeps the mark from changing while another thread's Update is
// reading it.
void Console::EndProgress(std::size_t module, bool passed) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (view_)
        view_->End(module, passed);
}

void Console::Break() {
    std::lock_guard<std::mutex> lock(mutex_);
    BreakLocked();
}

void Console::BreakLocked() {
    if (view_)
        view_->Break();
}

}  // namespace qv::cli
