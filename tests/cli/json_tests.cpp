// quorvane-cli --json: the command line runs in this process against the
// simulated module (an interrupted run: the built program, as a child
// process, signalled); every command, in every outcome, writes exactly one
// JSON document on stdout that carries its fields, with the exit code the
// program ends with (the same as without --json).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "in_process.h"

// Runs quorvane-cli with --json and compares the exit code, the standard output and the parsed
// document with expected values. The fixture writes its input files into a temporary directory
// before a test body starts. A test passes arguments to Run, which stays in this process, or to
// RunAndSignal, which spawns the built program so that a signal reaches a separate process. Both
// return a Ran, and Document turns its standard output into a Json value. ExpectFields then checks
// names and types against the field tables, and the tests compare chosen values. The environ
// variable declared here hands this process's environment to the spawned program.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// 65,536 configuration bits divided by 8, which matches the config_bits of the small benches
// written inline below. The interrupted run needs a longer transfer and writes its own bench and
// file of another size.
constexpr std::size_t kFpgaBytes = 8192;  // every module of the benches here

// The path is not checked here. A misspelt bench name surfaces later as exit code 2 with the
// failure bad_bench.
std::string Bench(const std::string& name) {
    return std::string(QV_CLI_BENCHES) + "/" + name;
}

// Opens the file anew at each call, so polling it while another process writes shows the text
// grown so far. A file that cannot be opened gives an empty string.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The code stays -1 when the program could not be spawned, and RunAndSignal also sets -1 when a
// signal ended the process, so -1 does not match an expected exit code.
struct Ran {
    int code = -1;
    std::string out, err;
};

// Lets an assertion append the whole run with << r, so a failure shows both streams and the exit
// code together.
std::ostream& operator<<(std::ostream& os, const Ran& r) {
    return os << "exit " << r.code << "\n--- stdout ---\n" << r.out << "--- stderr ---\n" << r.err;
}

// The kind of each field of a document, checked for presence and type.
enum class Kind { String, Number, Bool, Array, StringOrNull, NumberOrNull, BoolOrNull };

// Number accepts integers and fractions alike, so 8192 and 0.011 both pass. The switch has no
// default, which lets a compiler that warns about unhandled enumerators point here when a Kind is
// added.
bool Is(const Json& v, Kind k) {
    switch (k) {
        case Kind::String:
            return v.is_string();
        case Kind::Number:
            return v.is_number();
        case Kind::Bool:
            return v.is_boolean();
        case Kind::Array:
            return v.is_array();
        case Kind::StringOrNull:
            return v.is_string() || v.is_null();
        case Kind::NumberOrNull:
            return v.is_number() || v.is_null();
        case Kind::BoolOrNull:
            return v.is_boolean() || v.is_null();
    }
    return false;
}

// Fields beyond the list are not reported. The ASSERT must come before doc[name], because indexing
// a const Json with an absent key is undefined. It leaves only this function, so the calling test
// goes on after a missing field.
void ExpectFields(const Json& doc, const std::vector<std::pair<const char*, Kind>>& fields,
                  const std::string& where) {
    for (const auto& [name, kind] : fields) {
        ASSERT_TRUE(doc.contains(name)) << where << ": no \"" << name << "\" in " << doc.dump();
        EXPECT_TRUE(Is(doc[name], kind)) << where << ": \"" << name << "\" is " << doc[name].dump();
    }
}

// A null failure does not mean success: a run whose nSTATUS falls ends with exit code 1 and a null
// failure, and its trouble is told by the module's outcome.
const std::vector<std::pair<const char*, Kind>> kTopFields = {{"command", Kind::String},
                                                              {"exit_code", Kind::Number},
                                                              {"failure", Kind::StringOrNull},
                                                              {"messages", Kind::Array}};
const std::vector<std::pair<const char*, Kind>> kListedFields = {
    {"index", Kind::Number},         {"description", Kind::StringOrNull},
    {"serial", Kind::StringOrNull},  {"chip", Kind::StringOrNull},
    {"channel", Kind::StringOrNull}, {"port", Kind::StringOrNull}};
// Required of program, reset and status alike, so a reset entry also carries bytes_sent and
// file_bytes although the command takes no file. The exit_code here belongs to one module, beside
// the one of the whole document.
const std::vector<std::pair<const char*, Kind>> kRunFields = {
    {"description", Kind::StringOrNull}, {"serial", Kind::StringOrNull},
    {"port", Kind::StringOrNull},        {"chip", Kind::StringOrNull},
    {"channel", Kind::StringOrNull},     {"outcome", Kind::String},
    {"outcome_text", Kind::String},      {"result", Kind::String},
    {"exit_code", Kind::Number},         {"bytes_sent", Kind::Number},
    {"file_bytes", Kind::Number},        {"seconds", Kind::Number},
    {"dclk_hz", Kind::NumberOrNull},     {"notes", Kind::Array},
    {"warnings", Kind::Array},           {"errors", Kind::Array}};
// A look at the FPGA's state adds these to a run's fields.
const std::vector<std::pair<const char*, Kind>> kStateFields = {{"state", Kind::StringOrNull},
                                                                {"state_text", Kind::String},
                                                                {"nstatus", Kind::BoolOrNull},
                                                                {"conf_done", Kind::BoolOrNull}};
// Required whenever info could read the file, also for the text file that ends with exit code 1. A
// file that could not be read is excused from them.
const std::vector<std::pair<const char*, Kind>> kInfoFields = {
    {"file", Kind::String},
    {"size", Kind::Number},
    {"looks_like_raw_bitstream", Kind::Bool},
    {"starts_like_raw_bitstream", Kind::Bool},
    {"padding_bytes", Kind::Number},
    {"sync_offset", Kind::NumberOrNull},
    {"looks_like_text", Kind::Bool},
    {"parts_of_size", Kind::Array},
    {"possibly_compressed", Kind::Bool},
    {"possibly_compressed_from", Kind::Array},
    {"notes", Kind::Array}};

// GoogleTest builds a new fixture object for each test, so each test gets its own directory and
// files written by one test are not seen by another.
class JsonOutput : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::path(::testing::TempDir()) / "qv-json-XXXXXX").string();
        // mkdtemp replaces the six X characters in the buffer itself, so pattern must be writable
        // and holds the real name only after the call. A failed ASSERT in SetUp keeps the test
        // body from running without a directory.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        dir_ = pattern;
        // A raw bitstream of the benches' size, a short one, and a text file.
        file_ = Write("design.rbf", Raw(kFpgaBytes));
        // Half of what the FPGA expects, 4,096 of 8,192 bytes, so the file ends before
        // configuration does and the outcome is conf_done_low.
        short_ = Write("short.rbf", Raw(kFpgaBytes / 2));
        text_ = Write("notes.txt", "not a bitstream\n");
    }
    void TearDown() override {
        std::error_code ignored;
        // With the error_code overload a failed removal is not thrown out of TearDown, so
        // leftovers in the temporary directory do not fail a test.
        fs::remove_all(dir_, ignored);
    }

    // Fixed contents, the same at each run: indexes 0 to 31 hold 0xFF, index 32 holds 0x6A, and
    // later ones hold the low byte of seven times the index. Index 33 gives 231, and index 37
    // gives 259, which is cut to 3. The info test relies on the change at index 32 when it expects
    // a sync_offset of 32.
    static std::string Raw(std::size_t size) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>(i < 32 ? 0xFF : i == 32 ? 0x6A : (i * 7) & 0xFF);
        return bytes;
    }

    std::string Write(const std::string& name, const std::string& bytes) {
        const fs::path path = dir_ / name;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is returned. An empty string still creates the file, which the
        // tests of empty input need.
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }

    // quorvane-cli with these arguments, in this process (in_process.h).
    Ran Run(const std::vector<std::string>& args) {
        // Uses the defaults of RunInProcess: no terminal, 80 columns, no latch and nothing to wait
        // for. A simulated bench at the model pace is built anew at each call, so what one run did
        // to a module does not carry over to the next.
        const qvtest::InProcessRun run = qvtest::RunInProcess(args);
        Ran r;
        r.code = run.code;
        r.out = run.out;
        r.err = run.err;
        return r;
    }
    // As Run, but sends `signal` once the run has sent part of the file
    // (its first progress line on stderr).
    Ran RunAndSignal(const std::vector<std::string>& args, int signal) {
        // Files take the output instead of pipes, so the child cannot block on a full pipe while
        // nobody reads, and the loop below can look at stderr during the run.
        const fs::path outPath = dir_ / "stdout.txt", errPath = dir_ / "stderr.txt";
        // Owns the argument strings that argv points into. It must be complete before the pointers
        // are taken, since growing the vector could move the strings, and it must outlive the
        // spawn call.
        std::vector<std::string> texts{QV_CLI_PROGRAM};
        texts.insert(texts.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& t : texts) argv.push_back(t.data());
        // posix_spawn finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // These actions run in the child before the program starts. They make descriptor 0 an
        // empty input and send 1 and 2 to the two files, truncated so that they start empty.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        pid_t pid = 0;
        Ran r;
        const int spawned =
            posix_spawn(&pid, QV_CLI_PROGRAM, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns an error number directly. The result then keeps code -1 and empty
        // streams, and the caller's expectations report the failure.
        if (spawned != 0)
            return r;
        // A bound against a hang, not a measure of speed.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool sent = false;
        int status = 0;
        // With WNOHANG, waitpid gives 0 while the child still runs. Once the child has ended it
        // collects it and fills status, so the loop ends without another wait.
        while (waitpid(pid, &status, WNOHANG) == 0) {
            // Testing sent first means the signal goes out once and stderr is no longer read after
            // that. Until then the whole file is searched again at each pass, so a marker written
            // in pieces is still found.
            if (!sent && ReadAll(errPath).find("Programming: ") != std::string::npos) {
                // The child has not been collected yet, since waitpid has just returned 0, so pid
                // still names it even if it ended in the meantime.
                kill(pid, signal);
                sent = true;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                // This wait blocks, so the killed child is collected and status describes its end.
                // The code then becomes -1.
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "quorvane-cli did not end";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(sent) << "the run ended before its first progress line";
        // Only an exit by the program itself gives a code. A child that simply died of the signal
        // gives -1, so a test that expects 143 also proves that the program caught SIGTERM and
        // ended in its own way.
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // Read after the child has ended, so the files hold all it wrote.
        r.out = ReadAll(outPath);
        r.err = ReadAll(errPath);
        return r;
    }

    // The one document on stdout: a single line that parses.
    static Json Document(const Ran& r) {
        // Needed beside the next check, which an empty text would pass: find gives npos, and 0 - 1
        // wraps round to the same value. These are EXPECT checks because an ASSERT returns no
        // value and cannot stand in a function that returns Json.
        EXPECT_FALSE(r.out.empty()) << r;
        // The first newline must be the last character. For a text of three characters, {} and a
        // newline, find gives 2, which equals 3 - 1.
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "more than one line\n" << r;
        try {
            return Json::parse(r.out);
        } catch (const std::exception& e) {
            // Text that does not parse becomes a test failure that shows the run, and the
            // exception goes no further.
            ADD_FAILURE() << e.what() << "\n" << r;
            return Json::object();
        }
    }

    fs::path dir_;
    std::string file_, short_, text_;
};

// One row of the table test. The length of outcomes is also the number of modules the document
// must list, so an empty list for program, reset or status demands an empty modules array. For
// list, info and parts it is not looked at.
struct Case {
    const char* name;
    std::vector<std::string> args;  // after --json
    int code;
    const char* failure;  // null: none
    // program and reset: each module's outcome, in order
    std::vector<const char*> outcomes;
};

// Each command in each outcome; "FILE", "SHORT" and "TEXT" stand for the
// files of the fixture.
TEST_F(JsonOutput, EveryCommandInEveryOutcomeWritesOneDocumentWithItsFields) {
    const std::string one = "--simulate=" + Bench("one.json");
    // The module takes the same 65,536 bits as FILE holds, so the outcome lost_step comes from the
    // fault given here and not from a file of the wrong size.
    const std::string lost = "--simulate=" + Write("lost.json", R"({"modules": [
        {"description": "Bench Module A", "serial": "QVCLI001", "chip": "full-speed", "config_bits": 65536,
         "faults": {"lose_bytes": {"write": 2, "at": "start", "count": 3}}}]})");
    // In these rows a failure word goes with no module outcomes, while trouble on a module leaves
    // the failure null. Both kinds can share an exit code: --clock 7 reaches the module and ends
    // as clock_not_supported, --clock 99 is refused as usage, and both give 2. With two modules,
    // one ok and one nstatus_low give 1.
    const std::vector<Case> cases{
        {"program passes", {one, "program", "FILE"}, 0, nullptr, {"ok"}},
        {"program, nSTATUS falls",
         {"--simulate=" + Bench("nstatus.json"), "program", "FILE"},
         1,
         nullptr,
         {"nstatus_low"}},
        {"program, the file runs out", {one, "program", "SHORT"}, 1, nullptr, {"conf_done_low"}},
        {"program, engine silent",
         {"--simulate=" + Bench("no_answer.json"), "program", "FILE"},
         3,
         nullptr,
         {"engine_silent"}},
        {"program, out of step", {lost, "program", "--exact", "FILE"}, 3, nullptr, {"lost_step"}},
        {"program, writes fail",
         {"--simulate=" + Bench("write_fails.json"), "program", "FILE"},
         3,
         nullptr,
         {"driver_error"}},
        {"program, a rate the chip lacks",
         {one, "program", "--clock", "7", "FILE"},
         2,
         nullptr,
         {"clock_not_supported"}},
        {"program two modules",
         {"--simulate=" + Bench("two.json"), "program", "--all", "FILE"},
         1,
         nullptr,
         {"ok", "nstatus_low"}},
        {"program, no such file", {one, "program", "missing.rbf"}, 2, "bad_file", {}},
        {"program, no module attached",
         {"--simulate=" + Bench("none.json"), "program", "FILE"},
         3,
         "no_module",
         {}},
        {"program, module not found",
         {one, "program", "-d", "Nope", "FILE"},
         3,
         "module_not_found",
         {}},
        {"program, several and no choice",
         {"--simulate=" + Bench("two.json"), "program", "FILE"},
         2,
         "choice_refused",
         {}},
        {"program, a port with a driver that knows none",
         {one, "program", "-p", "1-1", "FILE"},
         2,
         "port_unknown",
         {}},
        {"program, driver missing",
         {"--driver", "/nonexistent/libdriver.so", "program", "FILE"},
         3,
         "driver_missing",
         {}},
        {"program, a value refused", {one, "program", "--clock", "99", "FILE"}, 2, "usage", {}},
        {"program, an option given twice", {one, "-q", "-q", "program", "FILE"}, 2, "usage", {}},
        {"program, a bench that cannot be used",
         {"--simulate=" + Write("bad.json", "{"), "program", "FILE"},
         2,
         "bad_bench",
         {}},
        {"reset passes", {"--simulate=" + Bench("configured.json"), "reset"}, 0, nullptr, {"ok"}},
        {"reset, nothing configured", {one, "reset"}, 1, nullptr, {"not_configured"}},
        {"reset, engine silent",
         {"--simulate=" + Bench("no_answer.json"), "reset"},
         3,
         nullptr,
         {"engine_silent"}},
        {"reset, module not found", {one, "reset", "-s", "NOPE"}, 3, "module_not_found", {}},
        {"status, configured",
         {"--simulate=" + Bench("configured.json"), "status"},
         0,
         nullptr,
         {"ok"}},
        {"status, waiting", {one, "status"}, 0, nullptr, {"ok"}},
        {"status, engine silent",
         {"--simulate=" + Bench("no_answer.json"), "status"},
         3,
         nullptr,
         {"engine_silent"}},
        {"status, module not found", {one, "status", "-s", "NOPE"}, 3, "module_not_found", {}},
        {"status, several and no choice",
         {"--simulate=" + Bench("two.json"), "status"},
         2,
         "choice_refused",
         {}},
        {"list", {"--simulate=" + Bench("two.json"), "list"}, 0, nullptr, {}},
        {"list, none attached", {"--simulate=" + Bench("none.json"), "list"}, 3, "no_module", {}},
        {"list, driver missing",
         {"--driver", "/nonexistent/libdriver.so", "list"},
         3,
         "driver_missing",
         {}},
        {"info, a raw bitstream", {"info", "FILE"}, 0, nullptr, {}},
        {"info, a text file", {"info", "TEXT"}, 1, nullptr, {}},
        {"info, no such file", {"info", "missing.rbf"}, 2, "bad_file", {}},
        {"parts", {"parts"}, 0, nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"--json"};
        // Only an argument that equals a placeholder as a whole is replaced. The paths are known
        // only once SetUp has made the directory.
        for (const std::string& a : c.args)
            args.push_back(a == "FILE" ? file_ : a == "SHORT" ? short_ : a == "TEXT" ? text_ : a);
        const Ran r = Run(args);
        EXPECT_EQ(r.code, c.code) << r;
        const Json doc = Document(r);
        ExpectFields(doc, kTopFields, c.name);
        EXPECT_EQ(doc["exit_code"], r.code);
        // The null pointer is turned into a JSON null by hand, since a JSON string cannot be built
        // from it.
        EXPECT_EQ(doc["failure"], c.failure ? Json(c.failure) : Json(nullptr)) << r;
        // The exit code is the one the program gives without --json.
        args.erase(args.begin());
        EXPECT_EQ(Run(args).code, c.code);

        // The document's own command word picks the checks below. For parts only the top fields
        // are checked here, as its families have a test of their own.
        const std::string command = doc.value("command", "");
        if (command == "program" || command == "reset" || command == "status") {
            ASSERT_TRUE(doc.contains("modules")) << r;
            // Must stop the test on a mismatch, because the loop indexes modules by the length of
            // outcomes.
            ASSERT_EQ(doc["modules"].size(), c.outcomes.size()) << r;
            for (std::size_t i = 0; i < c.outcomes.size(); ++i) {
                const Json& m = doc["modules"][i];
                ExpectFields(m, kRunFields, c.name);
                if (command == "status")
                    ExpectFields(m, kStateFields, c.name);
                EXPECT_EQ(m["outcome"], c.outcomes[i]) << r;
            }
            // Nothing on stderr is kept from the document.
            if (c.failure)
                EXPECT_FALSE(doc["messages"].empty()) << r;
        } else if (command == "list") {
            ASSERT_TRUE(doc.contains("modules")) << r;
            for (const Json& m : doc["modules"]) ExpectFields(m, kListedFields, c.name);
            ExpectFields(doc, {{"left_out", Kind::Array}, {"ports_known", Kind::Bool}}, c.name);
        } else if (command == "info" && !c.failure) {
            ExpectFields(doc, kInfoFields, c.name);
        }
    }
}

// One kind of input problem ends every command that meets it with one exit
// code and one failure word: a configuration file given to `info` or to
// `program`, a bench or a driver library given to any command that loads the
// driver.
TEST_F(JsonOutput, EachKindOfInputProblemEndsEveryCommandAlike) {
    const std::string folder = (dir_ / "folder.rbf").string();
    fs::create_directory(folder);
    // Nobody opens the writing end of this FIFO. A plain blocking open for reading would therefore
    // wait without end, so the program has to refuse the path without getting stuck.
    const std::string fifo = (dir_ / "fifo.rbf").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    const std::vector<std::pair<const char*, std::string>> files = {
        {"missing", (dir_ / "missing.rbf").string()},
        {"empty", Write("empty.rbf", "")},
        {"a folder", folder},
        {"a FIFO", fifo},
        {"of /proc", "/proc/version"},
    };
    const std::string one = "--simulate=" + Bench("one.json");
    for (const auto& [kind, path] : files) {
        // Systems without /proc skip this row. Wrapping the literal in std::string compares the
        // text, where two const char pointers would compare addresses.
        if (kind == std::string("of /proc") && !fs::exists(path))
            continue;
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"info", path},
              std::vector<std::string>{one, "program", path}}) {
            // The last but one argument is the command in both shapes: index 0 of info and the
            // path, index 1 of the bench option, program and the path.
            SCOPED_TRACE(std::string("a file ") + kind + ", " + args[args.size() - 2]);
            std::vector<std::string> withJson = args;
            withJson.insert(withJson.begin(), "--json");
            const Ran r = Run(withJson);
            EXPECT_EQ(r.code, 2) << r;
            EXPECT_EQ(Document(r)["failure"], "bad_file") << r;
        }
    }
    const std::vector<std::pair<const char*, std::string>> benches = {
        {"missing", (dir_ / "missing.json").string()},
        {"empty", Write("empty.json", "")},
        {"unreadable as JSON", Write("broken.json", "{")},
        {"a folder", dir_.string()},
    };
    for (const auto& [kind, bench] : benches) {
        // The file given to program is the fixture's good one, so the bench is the only thing
        // wrong in each of these runs.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"list"}, std::vector<std::string>{"program", file_},
              std::vector<std::string>{"reset"}}) {
            SCOPED_TRACE(std::string("a bench ") + kind + ", " + args[0]);
            std::vector<std::string> withJson{"--json", "--simulate=" + bench};
            withJson.insert(withJson.end(), args.begin(), args.end());
            const Ran r = Run(withJson);
            EXPECT_EQ(r.code, 2) << r;
            EXPECT_EQ(Document(r)["failure"], "bad_bench") << r;
        }
    }
    // The paths differ in what goes wrong: one does not exist, and the other two exist but are no
    // library. They must still end alike, with exit code 3 where an unusable bench gives 2.
    const std::vector<std::pair<const char*, std::string>> drivers = {
        {"missing", (dir_ / "missing.so").string()},
        {"a folder", dir_.string()},
        {"a device", "/dev/null"},
    };
    for (const auto& [kind, driver] : drivers) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"list"}, std::vector<std::string>{"program", file_},
              std::vector<std::string>{"reset"}}) {
            SCOPED_TRACE(std::string("a driver library ") + kind + ", " + args[0]);
            std::vector<std::string> withJson{"--json", "--driver", driver};
            withJson.insert(withJson.end(), args.begin(), args.end());
            const Ran r = Run(withJson);
            EXPECT_EQ(r.code, 3) << r;
            EXPECT_EQ(Document(r)["failure"], "driver_missing") << r;
        }
    }
}

// parts: every family of the catalogue with its timing, and every part with
// its size, in the text and in the document alike.
TEST_F(JsonOutput, PartsNamesEveryFamilyAndPartWithItsSize) {
    const Ran text = Run({"parts"});
    EXPECT_EQ(text.code, 0) << text;
    EXPECT_EQ(text.err, "");
    EXPECT_NE(text.out.find("Cyclone IV E: tCFG 2 µs*, tCF2ST1 3,000 µs*, tST2CK 10 µs*, DCLK up "
                            "to 66 MHz*, 8,576* clocks after CONF_DONE\n  EP4CE6, EP4CE10: "
                            "368,011 bytes (size from a secondary source)\n"),
              std::string::npos)
        << text;
    // Only the DCLK limit is starred in this family, while the family checked before it has a star
    // on all five numbers.
    EXPECT_NE(text.out.find("Cyclone 10 LP: tCFG 500 ns, tCF2ST1 230 µs, tST2CK 2 µs, DCLK up to "
                            "66 MHz*, 3,192 clocks after CONF_DONE\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.out.find("  Arria 10 GX 160, Arria 10 GX 220, Arria 10 SX 160, Arria 10 SX "
                            "220: 11,466,204 bytes (size from the maker's tables)\n"),
              std::string::npos)
        << text;

    const Ran json = Run({"--json", "parts"});
    EXPECT_EQ(json.code, 0) << json;
    const Json doc = Document(json);
    ASSERT_TRUE(doc["families"].is_array()) << json;
    std::size_t parts = 0;
    for (const Json& family : doc["families"]) {
        // The loop takes each name from the document and looks for it in the text, so an entry
        // present only in the document is caught here.
        const std::string name = family["family"];
        // Each family's line of the text, and each of its parts in it.
        EXPECT_NE(text.out.find(name + ": tCFG "), std::string::npos) << name;
        for (const Json& part : family["parts"]) {
            ++parts;
            EXPECT_GT(part["bytes"].get<std::uint64_t>(), 0u) << part.dump();
            EXPECT_NE(text.out.find(part["part"].get<std::string>()), std::string::npos)
                << part.dump();
        }
    }
    // These totals catch what the loop cannot, an entry lacking in both outputs. They have to be
    // changed together with the catalogue when a family or part is added.
    EXPECT_EQ(doc["families"].size(), 11u) << json;
    EXPECT_EQ(parts, 81u) << json;
    EXPECT_EQ(doc["families"][0]["family"], "Cyclone IV E");
    EXPECT_EQ(doc["families"][0]["tcfg_ns"], 2000);
    // The five names match the five starred numbers in the text line of this family.
    EXPECT_EQ(doc["families"][0]["safe_bounds"],
              Json({"tcfg", "tcf2st1", "tst2ck", "dclk_max", "init_clocks"}));
    // Compares the whole object, so an added field would fail too. The text puts EP4CE6 and
    // EP4CE10 on one line because they share a size, while the document gives EP4CE6 an entry of
    // its own.
    EXPECT_EQ(doc["families"][0]["parts"][0],
              Json({{"part", "EP4CE6"}, {"bytes", 368011}, {"size_from", "secondary"}}));
}

TEST_F(JsonOutput, FieldsSayWhatTheTextSays) {
    // Here --json comes after the command, where the table test puts it first. Both places must
    // work.
    const Ran list = Run({"--simulate=" + Bench("two.json"), "list", "--json"});
    const Json listed = Document(list);
    ASSERT_EQ(listed["modules"].size(), 2u) << list;
    EXPECT_EQ(listed["modules"][1]["description"], "Bench Module B");
    EXPECT_EQ(listed["modules"][1]["serial"], "QVCLI002");
    EXPECT_EQ(listed["modules"][1]["index"], 1);
    EXPECT_TRUE(listed["modules"][1]["port"].is_null());  // the simulated driver knows no ports
    EXPECT_EQ(list.err, "");

    // The run's numbers, its texts, and a file warning; progress stays on
    // stderr, the result lines go nowhere else.
    const Ran run =
        Run({"--json", "--simulate=" + Bench("one.json"), "program", "--clock", "0.5", text_});
    const Json doc = Document(run);
    EXPECT_EQ(doc["file"], text_);
    ASSERT_EQ(doc["modules"].size(), 1u) << run;
    const Json& m = doc["modules"][0];
    EXPECT_EQ(m["description"], "Bench Module A");
    // The length of the fixture's text file, 15 characters and a newline. Its contents only bring
    // a warning: the file is still sent, and the run fails because it is too short.
    EXPECT_EQ(m["file_bytes"], 16);
    // The option counts in MHz and the field in Hz, so 0.5 becomes 500000.
    EXPECT_EQ(m["dclk_hz"], 500000);
    EXPECT_EQ(m["outcome_text"], " Programming Failed - ran out of file");
    EXPECT_EQ(m["result"], "Programming FAIL");
    ASSERT_EQ(m["warnings"].size(), 1u) << run;
    EXPECT_NE(m["warnings"][0].get<std::string>().find("does not look like a raw bitstream"),
              std::string::npos);
    EXPECT_EQ(run.err.find("Programming FAIL"), std::string::npos) << run;

    const Ran passed = Run({"--json", "--simulate=" + Bench("one.json"), "program", file_});
    const Json ok = Document(passed)["modules"][0];
    EXPECT_EQ(ok["bytes_sent"], kFpgaBytes);
    EXPECT_EQ(ok["outcome_text"], " Programming Passed ");
    // 8,192 bytes are 65,536 bits; at 6 MHz, one bit per clock, that takes 0.0109 s, shown as
    // 0.011.
    EXPECT_EQ(ok["result"], "Programmed OK (simulated module: 0.011 s of DCLK at 6 MHz)") << passed;

    const Ran info = Run({"info", file_, "--json"});
    const Json facts = Document(info);
    EXPECT_EQ(facts["size"], kFpgaBytes);
    EXPECT_EQ(facts["sync_offset"], 32);
    EXPECT_EQ(facts["looks_like_raw_bitstream"], true);
    EXPECT_EQ(facts["notes"][0], "size: 8,192 bytes");
}

// The state as a word and the two pins it comes from; a state that could
// not be read is null, with why among the errors.
TEST_F(JsonOutput, StatusSaysTheStateAndBothPins) {
    // The fault is set at byte 0, so nSTATUS is already low for a status command, which sends
    // nothing.
    const std::string low = Write("low.json", R"({"modules": [
        {"description": "Bench Module A", "serial": "QVCLI001", "config_bits": 65536,
         "faults": {"nstatus_falls_after_byte": 0}}]})");
    // The expected values are Json so that one row can hold a word, a bool or a null and be
    // compared with the field directly. The result alone is text in each row.
    struct Row {
        std::string bench;
        Json state, nstatus, confDone;
        const char* result;
    };
    for (const Row& row :
         {Row{Bench("configured.json"), "configured", true, true, "Bench Module A: configured"},
          Row{Bench("one.json"), "waiting", true, false,
              "Bench Module A: waiting for configuration"},
          Row{low, "nstatus_low", false, false, "Bench Module A: error (nSTATUS low)"},
          Row{Bench("no_answer.json"), nullptr, nullptr, nullptr,
              "Bench Module A: state unknown"}}) {
        const Ran r = Run({"--json", "--simulate=" + row.bench, "status"});
        const Json doc = Document(r);
        EXPECT_EQ(doc["command"], "status");
        ASSERT_EQ(doc["modules"].size(), 1u) << r;
        const Json& m = doc["modules"][0];
        EXPECT_EQ(m["state"], row.state) << r;
        EXPECT_EQ(m["nstatus"], row.nstatus) << r;
        EXPECT_EQ(m["conf_done"], row.confDone) << r;
        EXPECT_EQ(m["result"], row.result) << r;
        EXPECT_EQ(m["description"], "Bench Module A");
        EXPECT_EQ(m["bytes_sent"], 0);
        // An unread state must come with exactly this one error, and a state that was read must
        // come with none, even when it is nstatus_low.
        if (row.state.is_null()) {
            EXPECT_EQ(m["errors"], Json::array({"the module's engine did not answer"})) << r;
        } else {
            EXPECT_TRUE(m["errors"].empty()) << r;
        }
    }
}

TEST_F(JsonOutput, AnInterruptedRunIsADocumentToo) {
    // At the module's real pace the file takes long enough to be stopped.
    const std::string bench = Write("real.json", R"({"pace": "real", "modules": [
        {"description": "Bench Module A", "serial": "QVCLI001", "chip": "full-speed", "config_bits": 2097152}]})");
    // 2,097,152 bits make a file of 262,144 bytes. At 6 MHz that is about 0.35 s of real time,
    // which leaves room for the 2 ms polling to see the first progress line and send the signal
    // before the run is over.
    const Ran r = RunAndSignal(
        {"--json", "--simulate=" + bench, "program", Write("long.rbf", Raw(2097152 / 8))}, SIGTERM);
    // 128 plus 15, the number of SIGTERM.
    EXPECT_EQ(r.code, 143) << r;
    const Json doc = Document(r);
    EXPECT_EQ(doc["exit_code"], 143);
    EXPECT_EQ(doc["failure"], "interrupted");
    // Unlike the failures of the table test, an interruption gives a failure word and still lists
    // the module it stopped.
    ASSERT_EQ(doc["modules"].size(), 1u) << r;
    EXPECT_EQ(doc["modules"][0]["outcome"], "interrupted");
    EXPECT_EQ(doc["modules"][0]["notes"].back(), "interrupted: the FPGA is not configured");
}

TEST_F(JsonOutput, UsageErrorsOfTheParserStayText) {
    // An option the parser does not know ends the run before any document: stdout stays empty and
    // the message goes to stderr. A bad value or a repeated option, as in the table test, does
    // write a document with the failure usage.
    const Ran r = Run({"--json", "program", "--no-such-option", file_});
    EXPECT_EQ(r.code, 2) << r;
    EXPECT_EQ(r.out, "") << r;
    EXPECT_NE(r.err.find("unknown option"), std::string::npos) << r;
}

}  // namespace

// The engine's silence is among the run's errors whenever it fell: from the
// start, or part way through the file (how far the file got); -q says the
// same line, once.
TEST_F(JsonOutput, AnEngineThatFallsSilentIsInTheRunsErrorsWheneverItFell) {
    // errorStart is only the beginning of the message, since the second bench's error goes on to
    // say how far the file got.
    struct Row {
        const char* bench;
        const char* errorStart;
    };
    for (const Row& row :
         {Row{"no_answer.json", "the module's engine did not answer"},
          Row{"goes_silent.json", "the module's engine stopped answering after "}}) {
        SCOPED_TRACE(row.bench);
        const std::string bench = "--simulate=" + Bench(row.bench);
        const Ran json = Run({"--json", bench, "program", file_});
        EXPECT_EQ(json.code, 3) << json;
        const Json doc = Document(json);
        ASSERT_EQ(doc["modules"].size(), 1u) << json;
        const Json& errors = doc["modules"][0]["errors"];
        ASSERT_EQ(errors.size(), 1u) << json;
        const std::string error = errors[0].get<std::string>();
        // rfind with position 0 can match only at the very start, so a result of 0 means that the
        // error begins with errorStart.
        EXPECT_EQ(error.rfind(row.errorStart, 0), 0u) << json;

        const Ran quiet = Run({"-q", bench, "program", file_});
        EXPECT_EQ(quiet.code, 3) << quiet;
        EXPECT_EQ(quiet.out, "") << quiet;
        // Compares the full message of a second run with that of the first. Each run has its own
        // bench, so the engine must fall silent at the same place in both for the texts to agree.
        EXPECT_EQ(quiet.err, "quorvane-cli: " + error + "\n") << quiet;
    }
}
