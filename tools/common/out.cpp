#include "common/out.h"

#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

namespace tv {

namespace {

std::string with_newline(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    return line;
}

bool write_line(int fd, std::string_view text) {
    const std::string line = with_newline(text);
    return write_all(fd, {reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
}

// Standard output is gone (closed pipe, full disk, ...): nothing more can reach the caller there,
// so the run ends with status 1 and one line saying why on standard error.
[[noreturn]] void output_failed(int err) {
    write_line(STDERR_FILENO, std::string("output failed: ") + std::strerror(err));
    std::exit(1);
}

}  // namespace

void init_tool_process() {
    // A closed reader then shows up as EPIPE from write, handled by say and emit.
    (void)std::signal(SIGPIPE, SIG_IGN);
    av_log_set_level(AV_LOG_QUIET);
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The caller handed us a non-blocking descriptor: wait until it takes more.
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
        } else {
            if (n == 0) errno = EIO;
            return false;
        }
    }
    return true;
}

void say(std::string_view text) {
    if (!write_line(STDOUT_FILENO, text)) output_failed(errno);
}

void note(std::string_view text) {
    write_line(STDERR_FILENO, text);
}

void fail(std::string_view message, int status) {
    write_line(STDERR_FILENO, message);
    std::exit(status);
}

void fail(const Error& e, std::string_view message, int status) {
    const char* debug = std::getenv("TV_DEBUG");
    if (debug != nullptr && *debug != '\0') write_line(STDERR_FILENO, "debug: " + describe(e));
    fail(message, status);
}

void emit(std::span<const std::uint8_t> bytes) {
    if (!write_all(STDOUT_FILENO, bytes)) output_failed(errno);
}

}  // namespace tv
