// Test entry. With "--host MODE" the binary instead plays a small shell process for the tests
// that kill or crash it (see host_main); otherwise it runs the tests as a subreaper, so that
// orphans of the servers come back here and can be checked and reaped.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "support.h"

int host_main(const std::string& mode);

namespace {

// Every test must leave no process behind: children still running at its end fail it.
class NoLeftovers : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo&) override {
        for (pid_t pid : shell_test::reap_children()) {
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string name;
            std::getline(comm, name);
            ADD_FAILURE() << "process left behind: " << pid << " (" << name << ")";
            ::kill(pid, SIGKILL);
        }
        shell_test::reap_children();
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--host") == 0) return host_main(argv[2]);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new NoLeftovers);
    return RUN_ALL_TESTS();
}
