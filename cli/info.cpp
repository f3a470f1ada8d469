// quorvane-cli info FILE: what the file looks like.
#include "commands.h"

namespace qv::cli {

int InfoCommand(const std::string& file, Console& console) {
    const app::FileInspection inspection = app::InspectFile(file);
    if (!inspection.error.empty()) {
        console.NoteFailure("bad_file");
        console.Error(inspection.error);
        return inspection.exitCode;
    }
    if (JsonReport* json = console.json()) {
        const Json fields = FileFactsJson(file, inspection.facts);
        for (const auto& [key, value] : fields.items()) json->doc()[key] = value;
    }
    console.Lines(inspection.description);
    return inspection.exitCode;
}

}  // namespace qv::cli
