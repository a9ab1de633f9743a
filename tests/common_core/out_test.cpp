#include "common/out.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Points standard output at the write end of a pipe whose reader is already gone.
void stdout_to_closed_pipe() {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
}

void stdout_to_dev_full() {
    const int fd = ::open("/dev/full", O_WRONLY);
    if (fd < 0) std::abort();
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
}

class OutDeathTest : public ::testing::Test {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(OutDeathTest, FailWritesOneLineAndExitsWithTheStatus) {
    EXPECT_EXIT(tv::fail("usage: mattecut <video> <from> <to> <select-json> <opts-json>", 2),
                ::testing::ExitedWithCode(2),
                "^usage: mattecut <video> <from> <to> <select-json> <opts-json>\n$");
    EXPECT_EXIT(tv::fail("no video track"), ::testing::ExitedWithCode(1), "^no video track\n$");
}

// A failure's step, time and library text reach standard error only when TV_DEBUG asks for them,
// on a line before the tool's own, which stays exactly as it is.
TEST_F(OutDeathTest, FailureDetailOnlyWhenDebugIsSet) {
    const tv::Error e{tv::Stage::decode, "Invalid data found when processing input", 5.96666667};
    const struct {
        const char* debug;  // nullptr: unset
        const char* expected;
    } cases[] = {
        {nullptr, "^read failed: Invalid data found when processing input\n$"},
        {"", "^read failed: Invalid data found when processing input\n$"},
        {"1",
         "^debug: decode at 5.9667 s: Invalid data found when processing input\n"
         "read failed: Invalid data found when processing input\n$"},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                if (c.debug)
                    ::setenv("TV_DEBUG", c.debug, 1);
                else
                    ::unsetenv("TV_DEBUG");
                tv::fail(e, "read failed: " + e.text, 1);
            },
            ::testing::ExitedWithCode(1), c.expected)
            << (c.debug ? c.debug : "unset");
    }
    // Before the first frame there is no time to give.
    EXPECT_EXIT(
        {
            ::setenv("TV_DEBUG", "1", 1);
            tv::fail(tv::Error{tv::Stage::open, "No such file or directory"}, "no video track");
        },
        ::testing::ExitedWithCode(1), "^debug: open: No such file or directory\nno video track\n$");
}

// A reader that went away ends the run with status 1 and a reason, not a silent SIGPIPE death.
TEST_F(OutDeathTest, ClosedOrFailingOutputEndsTheRunWithStatus1) {
    EXPECT_EXIT(
        {
            tv::init_tool_process();
            stdout_to_closed_pipe();
            tv::say("{\"t\":0.0}");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), "^output failed: Broken pipe\n$");
    EXPECT_EXIT(
        {
            tv::init_tool_process();
            stdout_to_closed_pipe();
            const std::vector<std::uint8_t> png(100000, 7);
            tv::emit(png);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), "^output failed: Broken pipe\n$");
    EXPECT_EXIT(
        {
            tv::init_tool_process();
            stdout_to_dev_full();
            tv::say("x");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), "^output failed: No space left on device\n$");
}

// Each line and each record leaves in exactly one write: a SOCK_SEQPACKET socket keeps write
// boundaries, so every message read back must be one whole line or one whole record.
TEST(Out, OneWritePerLineAndPerRecord) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    const std::string long_line(40000, 'x');
    std::vector<std::uint8_t> record(60000);
    for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<std::uint8_t>(i);

    const int saved_out = ::dup(STDOUT_FILENO), saved_err = ::dup(STDERR_FILENO);
    ::dup2(sv[0], STDOUT_FILENO);
    ::dup2(sv[0], STDERR_FILENO);
    tv::say("{\"t\":2.0,\"x\":0.5}");
    tv::note("1280x720");
    tv::say(long_line);
    tv::emit(record);
    tv::say("");
    ::dup2(saved_out, STDOUT_FILENO);
    ::dup2(saved_err, STDERR_FILENO);
    ::close(saved_out);
    ::close(saved_err);
    ::close(sv[0]);

    std::vector<std::string> got;
    std::vector<char> buf(1 << 17);
    for (ssize_t n; (n = ::recv(sv[1], buf.data(), buf.size(), 0)) > 0;)
        got.emplace_back(buf.data(), n);
    ::close(sv[1]);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], "{\"t\":2.0,\"x\":0.5}\n");
    EXPECT_EQ(got[1], "1280x720\n");
    EXPECT_EQ(got[2], long_line + "\n");
    EXPECT_EQ(got[3], std::string(record.begin(), record.end()));
    EXPECT_EQ(got[4], "\n");
}

void on_alarm(int) {}

// Reads everything from fd slowly, in small pieces, so the writer keeps blocking on a full pipe.
std::vector<std::uint8_t> drain_slowly(int fd) {
    // The alarms are meant for the writer.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    std::vector<std::uint8_t> got;
    std::uint8_t buf[4096];
    for (int i = 0;; ++i) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
        if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return got;
}

// Big records arrive whole and in order through a full pipe, whether writes are cut short by
// signals (no SA_RESTART) or the descriptor is non-blocking.
TEST(WriteAll, DeliversEverythingDespiteSignalsAndNonBlockingPipes) {
    std::vector<std::uint8_t> data(3 << 20);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));

    struct sigaction sa {
    }, old{};
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // interrupted writes return early instead of restarting
    ASSERT_EQ(::sigaction(SIGALRM, &sa, &old), 0);

    for (const bool nonblocking : {false, true}) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        if (nonblocking) {
            ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
        }
        std::vector<std::uint8_t> got;
        std::thread reader([&] { got = drain_slowly(fds[0]); });

        itimerval every{{0, 500}, {0, 500}};
        ::setitimer(ITIMER_REAL, &every, nullptr);
        const bool ok = tv::write_all(fds[1], data);
        itimerval off{};
        ::setitimer(ITIMER_REAL, &off, nullptr);

        ::close(fds[1]);
        reader.join();
        ::close(fds[0]);
        EXPECT_TRUE(ok) << "nonblocking " << nonblocking;
        EXPECT_TRUE(got == data) << "nonblocking " << nonblocking << ": got " << got.size();
    }
    ::sigaction(SIGALRM, &old, nullptr);
}

}  // namespace
