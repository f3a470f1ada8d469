// quorvane-cli list: the attached modules, one a line: description, serial
// number and (with a driver that knows it) USB port; with -1 one serial
// number a line, for a script to hand back to -s.
#include <CLI/CLI.hpp>

#include "command.h"

namespace qv::cli {
namespace {

class ListCommand : public Command {
  public:
    const char* name() const override { return "list"; }
    const char* description() const override { return "Print the attached modules, one a line"; }
    void AddOptions(CLI::App& command) override {
        serialsOption_ = command.add_flag("-1,--serials", serials_,
                                          "One serial number a line, each one module's own: pass "
                                          "it\nback with -s SERIAL (program, reset)");
    }
    int Check(Options&, Console& console) override {
        return GivenOnce({{serialsOption_, "-1"}}, console);
    }
    // What the document says if the command stops before Execute has a listing: count stays null,
    // for unknown, and the arrays are empty.
    void StartJson(Json& doc) const override {
        doc["count"] = nullptr;
        doc["ports_known"] = false;
        doc["modules"] = Json::array();
        doc["left_out"] = Json::array();
    }
    bool isListing() const override { return true; }
    int Execute(const CommandContext& context) const override;

  private:
    bool serials_ = false;
    // Kept to count how often -1 was given, which the bool cannot tell. The parser owns the
    // object.
    CLI::Option* serialsOption_ = nullptr;
};

// Asks the core once, records the answer in the document, then prints. It ends in one of three
// ways: no listing at all, a listing with a failure, or success with either serials or description
// lines.
int ListCommand::Execute(const CommandContext& context) const {
    Console& console = context.console;
    const app::ModuleListing listing = app::ListModules(context.driver, SinksFor(context));
    const app::AttachedModules& list = listing.attached;
    // Filled in before the failure checks below, so a listing that fails still reports what it
    // found.
    if (JsonReport* json = console.json()) {
        // Every module, described or not, past the twentieth too.
        Json modules = Json::array();
        for (const app::AttachedModule& m : list.modules) modules.push_back(ModuleJson(m));
        Json leftOut = Json::array();
        for (const app::LeftOutChannel& c : listing.leftOut) {
            // Goes through ModuleJson so that a left-out channel has the same fields as a module.
            // Its index is never set here, so that field is removed again.
            app::AttachedModule m;
            m.described = !c.description.empty();
            m.description = c.description;
            m.hasSerial = !c.serial.empty();
            m.serial = c.serial;
            m.chip = c.chip;
            m.channel = c.channel;
            m.port = c.port;
            Json j = ModuleJson(m);
            j.erase("index");
            j["reason"] = "no MPSSE engine: cannot configure an FPGA";
            leftOut.push_back(j);
        }
        // Null tells an unknown count from a count of 0.
        json->doc()["count"] = list.listed ? Json(list.count) : Json(nullptr);
        json->doc()["ports_known"] = list.portsKnown;
        json->doc()["modules"] = modules;
        json->doc()["left_out"] = leftOut;
    }
    if (!list.listed) {
        console.NoteFailure(listing.failure);
        console.Error(listing.error);
        return listing.exitCode;
    }
    const bool none = list.modules.empty();
    // Channels that cannot configure an FPGA are left out of the list.
    if (!context.options.quiet)
        for (const std::string& note : listing.leftOutNotes) console.Error("left out: " + note);
    // A failure can come with a listing. The module lines are then not printed, and the hint is
    // given only when no module was found.
    if (listing.failure) {
        console.NoteFailure(listing.failure);
        console.Error(listing.error);
        if (none)
            PrintNoModuleHint(context);
        return listing.exitCode;
    }
    // Returns before the description lines, so a script reading the serials does not get those as
    // well. A note about the serials leaves the exit code at success.
    if (serials_) {
        for (const std::string& serial : listing.serials) console.PrintableLine(serial);
        if (!listing.serialsNote.empty())
            console.Error(listing.serialsNote);
        return app::kExitSuccess;
    }
    for (const std::string& line : listing.lines) console.PrintableLine(line);
    for (const std::string& note : listing.notes) console.Error(note);
    return app::kExitSuccess;
}

}  // namespace

// ListCommand is local to this file, so other code can create the command only through this
// function.
std::unique_ptr<Command> MakeListCommand() {
    return std::make_unique<ListCommand>();
}

}  // namespace qv::cli
