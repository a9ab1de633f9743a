/*
 * Runs the server as a Node.js child in its own process group and watches it until it stops.
 * Sidecar::start writes the token to the child's standard input, starts one reader thread for
 * standard output and one for standard error, then waits. The wait ends when handle_line reports a
 * ready line through ready_lock_ and ready_wake_, when the child exits, or when the deadline
 * passes. The optional watcher thread polls for the child's exit and reports the last lines of
 * output. stop ends the whole group with SIGTERM and then SIGKILL; the destructor stops, cancels
 * the readers and joins every thread. LIVE_GROUP publishes the running group so that
 * stop_live_group can end it without a Sidecar.
 */
#include "sidecar.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "guards.h"
#include "log.h"
#include "text.h"

namespace tavlo {

namespace {

using Clock = std::chrono::steady_clock;

std::string last_lines(const std::deque<std::string>& lines) {
    std::string text;
    const std::size_t first = lines.size() > SHOWN_LINES ? lines.size() - SHOWN_LINES : 0;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) text += '\n';
        text += lines[i];
    }
    return text;
}

// A port the system considers free on 127.0.0.1 right now, or the fallback.
std::uint16_t pick_port() {
    // Binding to port 0 makes the kernel choose a free port, and getsockname reads which one it
    // chose. The socket is closed on return.
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) return FALLBACK_PORT;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    // A failure at any step gives FALLBACK_PORT instead of an error.
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return FALLBACK_PORT;
    socklen_t len = sizeof addr;
    if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return FALLBACK_PORT;
    return ntohs(addr.sin_port);
}

// The search folders as one PATH value: Node.js's own folder first.
Result<std::string> path_value(const ServerLaunch& launch) {
    // Node.js's folder comes first, and later entries that same_path finds equal to it are
    // dropped; other duplicates are kept. With node at /opt/n/bin/node and path_dirs [/usr/bin,
    // /opt/n/bin], the result is "/opt/n/bin:/usr/bin".
    std::vector<fs::path> dirs;
    const auto node_dir = launch.node.path.parent_path();
    if (!node_dir.empty()) dirs.push_back(node_dir);
    for (const auto& d : launch.path_dirs) {
        if (node_dir.empty() || !same_path(d, node_dir)) dirs.push_back(d);
    }
    std::string joined;
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        const auto& text = dirs[i].native();
        // A ':' inside a folder would split it into two PATH entries, so the whole launch fails
        // with the step "spawn".
        if (text.find(':') != std::string::npos)
            return Error{"spawn", "path segment contains separator `:`"};
        if (i > 0) joined += ':';
        joined += text;
    }
    return joined;
}

// The privacy hint for a workspace under one of the folders the system guards.
std::string privacy_hint(const fs::path& workspace) {
    // The returned text begins with a space so it can be appended straight after the timeout
    // sentence. It is empty when the workspace lies under none of the three folders.
    const char* home_env = std::getenv("HOME");
    const fs::path home = home_env != nullptr ? home_env : "";
    for (const char* guarded : {"Documents", "Desktop", "Downloads"}) {
        if (path_within(workspace, home / guarded)) {
            return " macOS may be asking whether Tavlo can read " + workspace.string() +
                   ": allow it, then Retry.";
        }
    }
    return "";
}

// Splits a byte stream into lines (without their line feeds), cutting lines longer than MAX_LINE.
// A cut never falls inside an occurrence of keep_whole (the token): each piece is redacted on its
// own, so a token split across two pieces would escape.
template <class OnLine>
void for_each_line(int fd, const Cancel& cancel, std::string_view keep_whole, OnLine on_line) {
    // A write to a closed standard error must not end the shell.
    sigset_t pipe_set;
    // pthread_sigmask acts on the calling thread only, so SIGPIPE is blocked just for this reader
    // thread.
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    std::string pending;
    char buf[8192];
    for (;;) {
        // A count of zero or less ends reading, and whatever is still pending is flushed after the
        // loop.
        const long n = read_some(fd, buf, sizeof buf, &cancel);
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (;;) {
            const std::size_t lf = pending.find('\n', start);
            if (lf == std::string::npos) {
                // A piece is cut only when the unterminated rest holds at least MAX_LINE plus the
                // token's length. That margin leaves room to move the cut back in front of a token
                // that straddles the limit.
                if (pending.size() - start >= MAX_LINE + keep_whole.size()) {
                    std::size_t cut = MAX_LINE;
                    // The search starts (length - 1) bytes before the limit, so it finds only a
                    // token that would be split. With a limit of 100, a 10-byte token and start 0,
                    // the search begins at 91; a token at 95 gives a cut of 95. Because the token
                    // is shorter than MAX_LINE, the cut is always above zero, so the loop always
                    // moves forward.
                    if (!keep_whole.empty() && keep_whole.size() < MAX_LINE) {
                        const std::size_t hit =
                            pending.find(keep_whole, start + MAX_LINE - (keep_whole.size() - 1));
                        if (hit != std::string::npos && hit < start + MAX_LINE) cut = hit - start;
                    }
                    // The flag false marks a piece that has no line feed of its own. The next
                    // piece continues the same line.
                    on_line(std::string_view(pending).substr(start, cut), false);
                    start += cut;
                    continue;
                }
                break;
            }
            // A complete line is passed on with its line feed and the flag true.
            on_line(std::string_view(pending).substr(start, lf + 1 - start), true);
            start = lf + 1;
        }
        // Consumed bytes are dropped; a partial line waits for the next read to complete it.
        pending.erase(0, start);
    }
    // Output that ends without a line feed is still delivered, as a final piece flagged false.
    if (!pending.empty()) on_line(pending, false);
}

}  // namespace

// Appends one line and trims the oldest ones, so the tail never holds more than TAIL_LINES.
void remember(Tail& tail, std::string line) {
    std::lock_guard l(tail.lock);
    tail.lines.push_back(std::move(line));
    while (tail.lines.size() > TAIL_LINES) tail.lines.pop_front();
}

// The tail is separated from the first sentence by a blank line, even when the tail is empty.
std::string stopped_message(const std::string& description, const std::deque<std::string>& tail) {
    return "The Tavlo server stopped (" + description + ").\n\n" + last_lines(tail);
}

// On success the caller owns a running Sidecar whose url and ports are set. On failure the child,
// if one was started, has already been stopped.
Result<std::unique_ptr<Sidecar>> Sidecar::start(ServerLaunch launch) {
    std::error_code ec;
    // An empty workspace counts as a missing folder rather than creating anything relative to the
    // current directory. Both cases report the step "workspace".
    if (launch.workspace.empty())
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
    else
        fs::create_directories(launch.workspace, ec);
    if (ec) {
        return Error{"workspace", "Couldn't create " + launch.workspace.string() + ": " +
                                      describe_errno(ec.value())};
    }

    const auto script = launch.server_dir / "bin/tavlo-mcp.mjs";
    auto path = path_value(launch);
    if (!path.ok()) return path.error();

    auto env = environment();
    set_env(env, "PATH", path.value());
    // The port is only a proposal; the address actually used comes back later in the ready line.
    set_env(env, "TAVLO_PORT", std::to_string(pick_port()));
    // The token travels over standard input (written below) rather than through the environment.
    set_env(env, "TAVLO_TOKEN_STDIN", "1");
    set_env(env, "TAVLO_AGENTS", "1");
    set_env(env, "TAVLO_WORKSPACE", launch.workspace.string());
    set_env(env, "TAVLO_PARENT_PID", std::to_string(::getpid()));
    set_env(env, "TAVLO_TOKEN", std::nullopt);
    if (launch.tools) set_env(env, "TAVLO_BIN", launch.tools->string());
    if (launch.runtime) set_env(env, "TAVLO_RUNTIME", launch.runtime->string());

    auto in = make_pipe();
    auto out = make_pipe();
    auto errs = make_pipe();
    // The failing step is kept, and the text is prefixed with the program's path.
    const auto cannot_start = [&](const Error& e) {
        return Error{e.step, "Couldn't start " + launch.node.path.string() + ": " + e.text};
    };
    if (!in.ok()) return cannot_start(in.error());
    if (!out.ok()) return cannot_start(out.error());
    if (!errs.ok()) return cannot_start(errs.error());

    SpawnSpec spec;
    spec.program = launch.node.path.string();
    spec.args = {script.string(), "studio"};
    spec.env = std::move(env);
    spec.cwd = launch.workspace;
    // The child gets the read end of its standard input and the write ends of its output and error
    // pipes.
    spec.in = in.value().read.get();
    spec.out = out.value().write.get();
    spec.err = errs.value().write.get();
    spec.new_group = true;
    spec.parent_death_signal = SIGTERM;
    const auto spawned = spawn(spec);
    // The parent's copies of the child's ends are closed whether or not spawn succeeded. While the
    // parent held a write end, the readers would never see the end of the stream.
    in.value().read.reset();
    out.value().write.reset();
    errs.value().write.reset();
    if (!spawned.ok()) return cannot_start(spawned.error());

    std::unique_ptr<Sidecar> s(new Sidecar);
    s->pid = spawned.value();
    s->token_ = launch.token;
    write_all(in.value().write.get(), launch.token + "\n");  // a server that never reads is fine
    // Closing the write end after the token gives the server end-of-file on its standard input.
    in.value().write.reset();
    // spec.new_group makes the pid the group id as well, which is what kill(-g) in stop and
    // stop_live_group address.
    LIVE_GROUP.store(s->pid, std::memory_order_release);

    // The readers hold a raw pointer to the Sidecar. The destructor joins them before the object
    // goes away.
    s->out_reader_ = start_thread(
        [sp = s.get(), fd = std::move(out.value().read), log = launch.on_log]() mutable {
            sp->read_output(std::move(fd), std::move(log));
        });
    s->err_reader_ = start_thread([sp = s.get(), fd = std::move(errs.value().read)]() mutable {
        sp->read_errors(std::move(fd));
    });

    const auto deadline = Clock::now() + launch.ready_within;
    for (;;) {
        bool output_ended = false;
        {
            std::unique_lock l(s->ready_lock_);
            // The wait wakes at least every 100 ms even without a notification, so that the exit
            // and the deadline are checked.
            s->ready_wake_.wait_for(l, std::chrono::milliseconds(100),
                                    [&] { return s->ready_.has_value() || s->output_ended_; });
            if (s->ready_) {
                // Setting receiving_ to false under the lock makes any later ready line change
                // nothing. The url, port and preview port are copied while the lock is still held.
                s->receiving_ = false;
                s->url = s->ready_->first;
                // A URL without a parsable port leaves port at 0.
                s->port = port_of(s->url).value_or(0);
                s->preview_port = s->ready_->second;
                return s;
            }
            output_ended = s->output_ended_;
        }
        // With the output closed only an exit can come; wait for it rather than spin.
        if (output_ended) wait_exit_for(s->pid, std::chrono::milliseconds(100));
        const auto exited = s->exited();
        const bool late = !exited && Clock::now() > deadline;
        if (!exited && !late) continue;
        {
            std::lock_guard l(s->ready_lock_);
            // Receiving stops before the group is stopped, so a ready line that arrives during the
            // stop is ignored.
            s->receiving_ = false;
        }
        s->stop();
        // The last lines may still be in the pipe; the stopped group no longer holds it open.
        s->wait_output_end(std::chrono::milliseconds(500));
        // Both failures use the step "ready"; an exit takes precedence over a timeout.
        if (exited)
            return Error{"ready", "The Tavlo server stopped (" + *exited + ")." + s->tail_text()};
        return Error{"ready", "The Tavlo server didn't start within " +
                                  std::to_string(launch.ready_within.count()) + " s." +
                                  privacy_hint(launch.workspace) + s->tail_text()};
    }
}

// stop runs first so the group is gone. cancel_ then ends the readers, and the watcher returns
// because stopping_ is set. Only after that are the threads joined.
Sidecar::~Sidecar() {
    stop();
    cancel_.fire();
    if (watcher_.joinable()) watcher_.join();
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
}

void Sidecar::handle_line(std::string_view raw,
                          const std::function<void(const std::string&)>& on_log) {
    // Every line is redacted, stripped of any trailing mix of CR and LF ("ready\r\n" becomes
    // "ready"), echoed to standard error and kept in the tail. Only lines up to the first ready
    // line also reach on_log and the ready parser.
    std::string line = redact(lossy_utf8(raw), token_);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    write_stderr_line(line);
    remember(tail_, line);
    {
        std::lock_guard l(ready_lock_);
        if (handed_) return;
    }
    if (on_log) {
        // Any exception from on_log is swallowed so that the reader thread keeps draining the
        // pipe.
        try {
            on_log(line);
        } catch (...) {
            // A failure to pass a line on is ignored, like any failed event to the window.
        }
    }
    const auto address = parse_ready_line(line);
    if (!address) return;
    // A ready line with no preview port gives 0.
    const auto preview = parse_preview_port(line).value_or(0);
    std::lock_guard l(ready_lock_);
    if (!receiving_) return;  // nobody waits any more: the send fails and changes nothing
    ready_.emplace(*address, preview);
    // handed_ makes every later line skip on_log and parsing.
    handed_ = true;
    ready_wake_.notify_all();
}

// After the stream ends, output_ended_ is set and waiters are woken. start then waits for the exit
// instead of the line, and wait_output_end returns.
void Sidecar::read_output(UniqueFd fd, std::function<void(const std::string&)> on_log) {
    for_each_line(fd.get(), cancel_, token_,
                  [&](std::string_view raw, bool) { handle_line(raw, on_log); });
    fd.reset();
    std::lock_guard l(ready_lock_);
    output_ended_ = true;
    ready_wake_.notify_all();
}

void Sidecar::read_errors(UniqueFd fd) {
    // Copied line by line so that the token can be kept out even when split across reads.
    for_each_line(fd.get(), cancel_, token_, [&](std::string_view raw, bool) {
        // Pieces are written as they come, line feeds included. Unlike standard output they are
        // neither stripped nor kept in the tail.
        write_all(STDERR_FILENO, redact(std::string(raw), token_));
    });
}

// Returns true when the output ended within time and false on timeout.
bool Sidecar::wait_output_end(std::chrono::milliseconds time) {
    std::unique_lock l(ready_lock_);
    return ready_wake_.wait_for(l, time, [&] { return output_ended_; });
}

// The first call that reaps the child caches its status. Later calls return the same description
// without waiting again, and nullopt means the child is still running.
std::optional<std::string> Sidecar::exited() {
    std::lock_guard l(child_lock_);
    if (!child_status_) {
        const auto st = try_wait(pid);
        if (!st.ended) return std::nullopt;
        child_status_ = st.status;
    }
    return exit_description(*child_status_);
}

std::string Sidecar::tail_text() {
    std::lock_guard l(tail_.lock);
    if (tail_.lines.empty()) return "";
    return "\n\n" + last_lines(tail_.lines);
}

// Returns false once the leader is reaped, and also when try_wait fails, so that stop's loop never
// waits on a pid it cannot query.
bool Sidecar::leader_running() {
    std::lock_guard l(child_lock_);
    if (child_status_) return false;
    const auto st = try_wait(pid);
    if (st.ended) child_status_ = st.status;
    return !st.ended && !st.failed;
}

void Sidecar::stop() {
    // stop runs once: later or concurrent calls, including the one in the destructor, return at
    // once.
    if (stopping_.exchange(true)) return;
    {
        // Notifying under watch_lock_ wakes the watcher, which sees stopping_ and returns.
        std::lock_guard l(watch_lock_);
        watch_wake_.notify_all();
    }
    // child_lock_ is taken for each reap only, never across the waits below: a stop takes up to
    // twice STOP_GRACE, and exited() and the watcher must not wait for it.
    const pid_t g = pid;
    // A pid of zero or less (nothing spawned) skips signalling, but LIVE_GROUP is still checked
    // below.
    if (g > 0) {
        ::kill(-g, SIGTERM);
        const auto deadline = Clock::now() + STOP_GRACE;
        for (;;) {
            const bool running = leader_running();
            // The loop ends only when the leader is reaped and no member of the group remains.
            if (!running && !group_alive(g)) break;
            // Past STOP_GRACE, the whole group is killed and the leader is waited for until
            // reaped. Members are then polled for at most one more STOP_GRACE.
            if (Clock::now() > deadline) {
                ::kill(-g, SIGKILL);
                while (leader_running()) wait_exit_for(g, STOP_STEP);
                // Killed members orphaned by the leader linger until init reaps them; wait for
                // that (bounded) so a returned stop means the group is gone.
                const auto reaped_by = Clock::now() + STOP_GRACE;
                while (group_alive(g) && Clock::now() < reaped_by)
                    std::this_thread::sleep_for(STOP_STEP);
                break;
            }
            // An exit wakes us at once; members left in the group are polled.
            if (running)
                wait_exit_for(g, STOP_STEP);
            else
                std::this_thread::sleep_for(STOP_STEP);
        }
    }
    // LIVE_GROUP is cleared only if it still names this group, so a newer sidecar's group is not
    // lost.
    std::int32_t expected = g;
    LIVE_GROUP.compare_exchange_strong(expected, 0);
}

void Sidecar::watch(std::function<void(const std::string& message)> on_exit) {
    // A second call keeps the first watcher and drops the new callback.
    if (watcher_.joinable()) return;
    watcher_ = start_thread([this, on_exit = std::move(on_exit)] { run_watcher(on_exit); });
}

// Polls every WATCH_EVERY, or sooner when stop wakes it, and returns silently once stopping_ is
// set. It reports at most once.
void Sidecar::run_watcher(const std::function<void(const std::string&)>& on_exit) {
    for (;;) {
        {
            std::unique_lock l(watch_lock_);
            watch_wake_.wait_for(l, WATCH_EVERY, [&] { return stopping_.load(); });
        }
        if (stopping_) return;
        std::optional<int> status;
        {
            std::lock_guard l(child_lock_);
            if (!child_status_) {
                const auto st = try_wait(pid);
                if (st.ended) child_status_ = st.status;
            }
            status = child_status_;
        }
        // Without a status it keeps polling. A status seen during a stop is not reported, because
        // the next wait returns at once on stopping_.
        if (!status || stopping_) continue;
        // Let the reader take in the server's last words before they are quoted.
        wait_output_end(std::chrono::milliseconds(250));
        std::string message;
        {
            std::lock_guard l(tail_.lock);
            message = stopped_message(exit_description(*status), tail_.lines);
        }
        log_line(message);
        // on_exit runs on the watcher thread, after the message has been logged.
        if (on_exit) on_exit(message);
        return;
    }
}

// The exchange claims the group, so a second call finds 0 and does nothing. Unlike Sidecar::stop
// it reaps nothing, and it returns right after SIGKILL without waiting.
void stop_live_group() {
    const std::int32_t g = LIVE_GROUP.exchange(0);
    if (g <= 0) return;
    ::kill(-g, SIGTERM);
    const auto deadline = Clock::now() + STOP_GRACE;
    for (;;) {
        if (!group_alive(g)) return;
        // Members are polled every STOP_STEP until none remain or STOP_GRACE has passed.
        if (Clock::now() > deadline) {
            ::kill(-g, SIGKILL);
            return;
        }
        std::this_thread::sleep_for(STOP_STEP);
    }
}

// Returns the status code of the first response line, e.g. 200. Failures to connect, send or read,
// and replies that are not HTTP, use the step "probe".
Result<std::uint16_t> http_status(std::uint16_t port, const std::string& path,
                                  const std::vector<std::pair<std::string, std::string>>& headers) {
    // The non-blocking connect lets poll bound the connection attempt to 5 s.
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s) return Error{"probe", describe_errno(errno)};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // EINPROGRESS is the expected answer of a non-blocking connect; any other errno fails at
        // once.
        if (errno != EINPROGRESS) return Error{"probe", describe_errno(errno)};
        pollfd fd{s.get(), POLLOUT, 0};
        int n;
        do {
            // Interrupted polls are retried with a fresh 5 s, and a zero return is reported as
            // ETIMEDOUT.
            n = ::poll(&fd, 1, 5000);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return Error{"probe", describe_errno(errno)};
        if (n == 0) return Error{"probe", describe_errno(ETIMEDOUT)};
        int so_error = 0;
        socklen_t len = sizeof so_error;
        if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0)
            return Error{"probe", describe_errno(errno)};
        // SO_ERROR holds the outcome of the connect, e.g. ECONNREFUSED when nothing listens on the
        // port.
        if (so_error != 0) return Error{"probe", describe_errno(so_error)};
    }
    ::fcntl(s.get(), F_SETFL, ::fcntl(s.get(), F_GETFL) & ~O_NONBLOCK);
    // The socket is blocking again, and each recv is bounded to 15 s. A timeout makes recv fail,
    // which ends the probe with an error.
    const timeval read_timeout{15, 0};
    ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &read_timeout, sizeof read_timeout);

    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers)
        request.append(name).append(": ").append(value).append("\r\n");
    request += "\r\n";
    std::string_view rest = request;
    while (!rest.empty()) {
        // MSG_NOSIGNAL turns a peer that went away into EPIPE instead of a signal. Partial sends
        // resume where they stopped.
        const ssize_t n = ::send(s.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error{"probe", describe_errno(errno)};
        rest.remove_prefix(static_cast<std::size_t>(n));
    }

    std::string line;
    char buf[8192];
    // Reading stops at the first line feed, at MAX_LINE bytes, or when the peer closes.
    while (line.find('\n') == std::string::npos && line.size() < MAX_LINE) {
        const ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error{"probe", describe_errno(errno)};
        if (n == 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    // Only the status line is kept; everything after its line feed is dropped.
    if (const auto lf = line.find('\n'); lf != std::string::npos) line.resize(lf + 1);
    line = lossy_utf8(line);
    const std::string_view text = line;
    // For "HTTP/1.1 200 OK" the first word is "HTTP/1.1" and the second is "200", which parse_u16
    // turns into 200. The first word itself is not checked.
    const auto first = first_word(text);
    const auto second = first_word(
        text.substr(static_cast<std::size_t>(first.data() - text.data()) + first.size()));
    if (!second.empty()) {
        if (const auto code = parse_u16(second)) return *code;
    }
    // An empty reply, or one whose second word is not a number, ends here with the line quoted.
    return Error{"probe", "not an HTTP response: " + tavlo::quoted(line)};
}

}  // namespace tavlo
