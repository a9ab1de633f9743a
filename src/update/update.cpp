#include "update/update.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>

#include "log.h"
#include "spawn.h"
#include "update/archive.h"
#include "update/minisign.h"
#include "update/relaunch.h"
#include "update/version.h"

namespace tavlo::update {
namespace fs = std::filesystem;
namespace {

// A release description is a few kilobytes; anything past 1 MiB is not one.
constexpr std::size_t MAX_DESCRIPTION = 1 << 20;
// The archive is verified only once it is whole, so its size is bounded before that: the
// installation tree is some tens of megabytes, 4 GiB leaves room for any growth while keeping a
// hostile address from filling the disk.
constexpr std::uint64_t MAX_ARCHIVE = std::uint64_t(4) << 30;

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

void say(Updater& u, const std::string& line) {
    if (u.log) u.log(line);
}

bool stopping(const Updater& u) {
    return u.stop->requested.load();
}

// The settings' transport, given up on once the checks are stopped (the application is leaving).
Transport transport_of(const Updater& u) {
    Transport t = u.settings.transport;
    t.cancelled = &u.stop->requested;
    return t;
}

void send(Updater& u, const char* event, const nlohmann::ordered_json& payload) {
    if (!u.emit) return;
    try {
        u.emit(event, payload);
    } catch (...) {
        // An event that cannot be sent is ignored.
    }
}

// The check itself, without announcing: the updater service's "check". A newer release, or none.
Result<std::optional<Release>> ask(Updater& u) {
    const auto failed = [](std::string text) { return Error{"check", std::move(text)}; };
    auto current = parse_version(u.settings.version);
    if (!current) {
        return failed("The running version \"" + u.settings.version +
                      "\" is not a semantic version.");
    }
    if (u.settings.public_key.empty())
        return failed("Updates are not set up in this build of Tavlo (it has no update key).");
    if (auto key = parse_public_key(u.settings.public_key); !key.ok()) return key.error();
    std::string platform = platform_name();
    std::string target = platform.substr(0, platform.find('-'));
    std::string arch = platform.substr(platform.find('-') + 1);
    std::string url = endpoint_for(u.settings.endpoint, target, arch);
    auto r = get_text(url, transport_of(u), MAX_DESCRIPTION);
    if (!r.ok()) return r.error();
    if (r->status == 204) return std::nullopt;
    if (r->status < 200 || r->status > 299)
        return failed("The update server answered with status " + std::to_string(r->status) + ".");
    auto parsed = parse_release(r->body, platform);
    if (!parsed.ok()) return parsed.error();
    auto offered = parse_version(parsed->version);
    if (!offered) {
        return failed("The update server's version \"" + parsed->version +
                      "\" is not a semantic version.");
    }
    // Only a strictly higher version is an update: an older or equal one is never offered, so a
    // replayed old release description cannot roll the application back.
    if (compare_versions(*offered, *current) <= 0) return std::nullopt;
    return std::optional<Release>(std::move(*parsed));
}

Result<Release> take_pending(Updater& u) {
    {
        std::lock_guard guard(u.pending.lock);
        if (u.pending.update) return *u.pending.update;
    }
    if (check(u, false).status != "available") return Error{"check", "No update to install"};
    std::lock_guard guard(u.pending.lock);
    if (!u.pending.update) return Error{"check", "no update to install"};
    return *u.pending.update;
}

}  // namespace

Settings built_settings() {
    Settings s;
    s.endpoint = TAVLO_UPDATE_ENDPOINT;
    s.public_key = TAVLO_UPDATE_PUBLIC_KEY;
    s.version = TAVLO_VERSION;
    s.installation = running_installation();
    return s;
}

nlohmann::ordered_json to_json(const UpdateInfo& info) {
    nlohmann::ordered_json j;
    j["status"] = info.status;
    j["version"] = or_null(info.version);
    j["current"] = info.current;
    j["notes"] = or_null(info.notes);
    j["error"] = or_null(info.error);
    return j;
}

nlohmann::ordered_json to_json(const Progress& progress) {
    nlohmann::ordered_json j;
    j["downloaded"] = progress.downloaded;
    j["total"] = or_null(progress.total);
    j["done"] = progress.done;
    return j;
}

UpdateInfo check(Updater& u, bool announce) {
    UpdateInfo info{"current", std::nullopt, u.settings.version, std::nullopt, std::nullopt};
    Result<std::optional<Release>> found = std::nullopt;
    try {
        found = ask(u);
    } catch (const std::exception& e) {
        found = Error{"check", e.what()};
    }
    if (!found.ok()) {
        // A request given up because the application is leaving is no failure to report.
        if (!stopping(u)) {
            if (auto line = debug_line(found.error())) say(u, *line);
            say(u, "update check failed: " + found.error().text);
        }
        info.status = "failed";
        info.error = found.error().text;
    } else if (*found) {
        info.status = "available";
        info.version = (*found)->version;
        info.notes = (*found)->notes;
        std::lock_guard guard(u.pending.lock);
        u.pending.update = *found;
    }
    if (announce || info.status == "available") send(u, UPDATE_EVENT, to_json(info));
    return info;
}

void sleep_on_worker(Updater& u, std::chrono::milliseconds duration) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    try {
        // Only the task holds the promise: a task dropped unrun breaks it and ends the wait. The
        // sleep is a wait on the stop, so the exit wakes it instead of waiting it out.
        u.run_blocking([done = std::move(done), stop = u.stop, duration] {
            {
                std::unique_lock lock(stop->lock);
                stop->changed.wait_for(lock, duration, [&stop] { return stop->requested.load(); });
            }
            done->set_value();
        });
        finished.get();
    } catch (...) {
        // A worker that could not run the wait is ignored.
    }
}

void start_background_checks(Updater& u, Intervals intervals) {
    sleep_on_worker(u, intervals.first);
    while (!stopping(u)) {
        check(u, false);
        if (stopping(u)) break;
        sleep_on_worker(u, intervals.every);
    }
}

void stop_background_checks(Updater& u) {
    {
        std::lock_guard guard(u.stop->lock);
        u.stop->requested = true;
    }
    u.stop->changed.notify_all();
}

Result<void> fetch_verified(Updater& u, const Release& release, const fs::path& archive_file) {
    // Key and signature are read before anything is downloaded.
    auto key = parse_public_key(u.settings.public_key);
    if (!key.ok()) return key.error();
    auto sig = parse_signature(release.signature);
    if (!sig.ok()) return sig.error();

    UniqueFd out(::open(archive_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out) {
        return Error{"save", "The update couldn't be saved to " + archive_file.string() + ": " +
                                 std::strerror(errno) + "."};
    }
    Prehash hash;
    Progress progress;
    std::optional<Error> write_error;
    Result<void> downloaded = download(
        release.url, transport_of(u),
        [&](const char* data, std::size_t size, std::optional<std::uint64_t> total) {
            if (progress.downloaded + size > MAX_ARCHIVE || total.value_or(0) > MAX_ARCHIVE) {
                write_error = Error{"download", "The update archive is larger than 4 GiB."};
                return false;
            }
            if (const int error = write_all(out.get(), std::string_view(data, size))) {
                write_error = Error{"save", "The update couldn't be saved: " +
                                                std::string(std::strerror(error)) + "."};
                return false;
            }
            hash.update(data, size);
            progress.downloaded += size;
            progress.total = total;
            send(u, PROGRESS_EVENT, to_json(progress));
            return true;
        });
    if (write_error) return *write_error;
    if (!downloaded.ok()) return downloaded;
    send(u, PROGRESS_EVENT, to_json(Progress{0, std::nullopt, true}));
    if (::fsync(out.get()) != 0) {
        return Error{"save",
                     "The update couldn't be saved: " + std::string(std::strerror(errno)) + "."};
    }

    if (auto verified = verify(*key, *sig, hash.finish()); !verified.ok()) return verified;
    // The release description is not signed; the trusted comment is. Naming the same version
    // binds the one to the other, so a description cannot pass off an old signed archive as new.
    auto named = signed_version(sig->trusted_comment);
    auto named_version = named ? parse_version(*named) : std::nullopt;
    auto offered = parse_version(release.version);
    if (!named_version || !offered || compare_versions(*named_version, *offered) != 0) {
        return Error{"verify", "The update's signature is for version " + named.value_or("(none)") +
                                   ", not for the offered version " + release.version + "."};
    }
    return {};
}

Result<void> install(Updater& u) {
    auto release = take_pending(u);
    if (!release.ok()) return release.error();
    const fs::path dir = u.settings.installation;
    if (auto allowed = replaceable(dir); !allowed.ok()) return allowed;
    if (u.installing.exchange(true))
        return Error{"install", "An update is being installed already."};
    // Cleared again unless the update is in place (the restart is then under way).
    struct Clear {
        std::atomic<bool>* flag;
        bool keep = false;
        ~Clear() {
            if (!keep) *flag = false;
        }
    } clear{&u.installing};

    std::string tmpl = beside(dir, ".download-XXXXXX").string();
    const UniqueFd made(::mkstemp(tmpl.data()));
    if (!made) {
        return Error{"save", "The update couldn't be saved beside " + dir.string() + ": " +
                                 std::strerror(errno) + "."};
    }
    const fs::path archive_file(tmpl);
    Result<void> fetched = fetch_verified(u, *release, archive_file);
    Result<fs::path> staged = fetched.ok() ? unpack_beside(archive_file, dir) : fetched.error();
    std::error_code ec;
    fs::remove(archive_file, ec);
    if (!staged.ok()) return staged.error();

    auto old_tree = swap_in(*staged, dir);
    if (!old_tree.ok()) {
        remove_tree(*staged);
        return old_tree.error();
    }
    clear.keep = true;
    say(u, "updated to " + release->version + "; relaunching");
    request_relaunch(dir / "bin" / "tavlo-desktop", *old_tree);
    if (u.restart) u.restart();
    return {};
}

}  // namespace tavlo::update
