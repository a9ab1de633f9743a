// Runs a program to its end as the tests' callers do: arguments, a working folder, variables laid
// over the test's environment, standard input closed, both outputs collected whole.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tv::test {

struct ProgramRun {
    int status = -1;  // exit status, or 128 + signal; -1 when it could not be started
    std::string out;
    std::string err;
    long peak_rss_kib = 0;  // the largest resident set it (or a child it waited for) reached
};

// argv[0] is the program's path. cwd: the working folder (empty: the test's). env: an empty value
// removes the variable.
ProgramRun run_program(const std::vector<std::string>& argv, const std::string& cwd = "",
                       const std::map<std::string, std::string>& env = {});

}  // namespace tv::test
