#pragma once

#include <map>
#include <string>
#include <vector>

namespace probe {

struct Outcome {
    int exit_code = -1;  // -1 when the process did not exit normally
    std::string out;     // everything written to fd 1
    std::string err;     // everything written to fd 2
};

// Runs the probe executable with `args` in a fresh process, under the tests' launcher if any. Its environment is this process's
// without any KAVLE_ variable, plus `env`.
Outcome run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});

// Runs this test executable with `args` the same way, under the tests' launcher if any.
Outcome run_self(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});

// The thread count that a probe reports when it has started `started` threads besides its main
// one: one more natively, and under an emulator also the emulator's own threads, counted once in
// a process that starts none.
std::string threads(int started);

// The value printed by the probe on the line "key=value", or "" when there is none.
std::string field(const std::string& out, const std::string& key);

}  // namespace probe
