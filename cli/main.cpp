// quorvane-cli: loads a configuration file into a module's FPGA, resets the
// configured design, or lists the attached modules, from scripts and benches.
#include "command_line.h"

int main(int argc, char** argv) {
    return qv::cli::Run(argc, argv);
}
