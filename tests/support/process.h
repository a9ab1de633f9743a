// Runs a program to its end as the tests' callers do: arguments, a working folder, variables laid
// over the test's environment, standard input closed, both outputs collected (standard output up
// to a limit, as a caller that stops reading early).
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tv::test {

struct ProgramRun {
    int status = -1;  // exit status, or 128 + signal; -1 when it could not be started
    std::string out;
    std::string err;
    long peak_rss_kib = 0;  // the largest resident set it (or a child it waited for) reached
};

// Variables laid over the test's environment: a value sets the variable (an empty one too),
// nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// argv[0] is the program's path. cwd: the working folder (empty: the test's). Once read_at_most
// bytes of standard output have arrived, its reading end is closed (the program then meets a
// broken pipe); standard error is read to its end either way.
ProgramRun run_program(const std::vector<std::string>& argv, const std::string& cwd = "",
                       const EnvChanges& env = {}, std::size_t read_at_most = std::string::npos);

}  // namespace tv::test
