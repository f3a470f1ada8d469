// Scripts written from a real conversation: the engine's runs against a module
// of the simulated bench, every answer of the module written down as the
// script driver reads it. Played back, such a script makes the engine do
// exactly what it did against the module (the same calls, the same outcome),
// which makes good seeds for the fuzzer and a check that the script driver
// reads what the writer writes.
//
// While recording, every driver call moves the run's clock by the setup's
// milliseconds per call, as playing back does, and the module's modelled
// clock with it.
#pragma once

#include <string>
#include <vector>

#include "script_driver.h"
#include "sim.h"

namespace qv::fuzz {

struct Scenario {
    std::string name;
    ScriptSetup setup;
    sim::ModuleConfig module;          // its description and serial are the script's
    std::vector<RunOutcome> expected;  // of each run
};

struct Recording {
    std::vector<std::uint8_t> script;
    ScriptOutcome outcome;  // of the runs against the module
};

// Runs the scenario's setup against its module, the only one of a simulated
// driver of its own. A module the simulated bench cannot take is a finding.
Recording Record(const Scenario& scenario);

// The conversations the committed seeds of fuzz_runs come from: passing runs
// of both policies and both chips, the reset run, and the ways a run fails.
std::vector<Scenario> SeedScenarios();

}  // namespace qv::fuzz
