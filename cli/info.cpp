// quorvane-cli info FILE: what the file looks like.
#include "bitstream.h"
#include "commands.h"
#include "config_file.h"

namespace qv::cli {

// Its size, whether it starts like a raw bitstream, whether it looks like
// text, the parts whose size it has. Exit 0 for a file that looks like a raw
// bitstream, 1 otherwise, 2 when it cannot be read (also a FIFO, a device or
// a file of /proc or /sys: nothing is read from those).
int InfoCommand(const std::string& file, Console& console) {
    if (const std::string problem = ConfigurationFileProblem(file, false); !problem.empty()) {
        console.NoteFailure("bad_file");
        console.Error(problem);
        return front::kExitUsage;
    }
    bitstream::FileFacts facts;
    std::string error;
    if (!front::ReadFileFacts(file, &facts, &error)) {
        console.NoteFailure("bad_file");
        console.Error(error);
        return front::kExitUsage;
    }
    if (JsonReport* json = console.json()) {
        const Json fields = FileFactsJson(file, facts);
        for (const auto& [key, value] : fields.items()) json->doc()[key] = value;
    }
    console.Lines(bitstream::Describe(facts));
    return bitstream::LooksLikeRawBitstream(facts) ? front::kExitSuccess : front::kExitRunFailed;
}

}  // namespace qv::cli
