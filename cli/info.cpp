// quorvane-cli info FILE: what the file looks like.
#include "command.h"

#include <CLI/CLI.hpp>

namespace qv::cli {
namespace {

// The parser writes the argument straight into file_, so the object must outlive parsing. Check
// then copies it into the options, where Execute reads it.
class InfoCommand : public Command {
  public:
    const char* name() const override { return "info"; }
    const char* description() const override {
        return "Say what FILE looks like: a raw bitstream (and for which parts) or not";
    }
    void AddOptions(CLI::App& command) override {
        command.add_option("FILE", file_, "The file to look at")->required();
    }
    int Check(Options& options, Console&) override {
        options.file = file_;
        return -1;
    }
    // Parse calls this before Check, so the name comes from file_; the options do not hold it yet.
    void StartJson(Json& doc) const override { doc["file"] = file_; }
    bool needsDriver() const override { return false; }
    bool takesFile() const override { return true; }
    int Execute(const CommandContext& context) const override;

  private:
    std::string file_;
};

int InfoCommand::Execute(const CommandContext& context) const {
    Console& console = context.console;
    const std::string& file = context.options.file;
    const Expected<app::FileInspection> inspected = app::InspectFile(file);
    if (!inspected) {
        console.NoteFailure("bad_file");
        console.Error(inspected.failure().text);
        return app::ExitCodeOf(inspected.failure());
    }
    const app::FileInspection& inspection = *inspected;
    if (JsonReport* json = console.json()) {
        // Held in a variable because items() only refers to the object it walks. Copying key by
        // key keeps the fields the report already has, such as command and messages.
        const Json fields = FileFactsJson(file, inspection.facts);
        for (const auto& [key, value] : fields.items()) json->doc()[key] = value;
    }
    console.Lines(inspection.description);
    // Not always success: a file that was read can still fail to look like a raw bitstream.
    return inspection.exitCode;
}

}  // namespace

std::unique_ptr<Command> MakeInfoCommand() {
    return std::make_unique<InfoCommand>();
}

}  // namespace qv::cli
