#include "update/update.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>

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

struct Found {
    std::optional<Release> release;  // set: a newer version
    std::string error;               // set: the check failed
};

// The check itself, without announcing: the updater service's "check".
Found ask(Updater& u) {
    auto current = parse_version(u.settings.version);
    if (!current) {
        return {std::nullopt,
                "The running version \"" + u.settings.version + "\" is not a semantic version."};
    }
    if (u.settings.public_key.empty()) {
        return {std::nullopt,
                "Updates are not set up in this build of Tavlo (it has no update key)."};
    }
    if (auto key = parse_public_key(u.settings.public_key); !key.key)
        return {std::nullopt, key.error};
    std::string platform = platform_name();
    std::string target = platform.substr(0, platform.find('-'));
    std::string arch = platform.substr(platform.find('-') + 1);
    std::string url = endpoint_for(u.settings.endpoint, target, arch);
    Response r = get_text(url, transport_of(u), MAX_DESCRIPTION);
    if (!r.error.empty()) return {std::nullopt, r.error};
    if (r.status == 204) return {};
    if (r.status < 200 || r.status > 299) {
        return {std::nullopt,
                "The update server answered with status " + std::to_string(r.status) + "."};
    }
    ReleaseOrError parsed = parse_release(r.body, platform);
    if (!parsed.release) return {std::nullopt, parsed.error};
    auto offered = parse_version(parsed.release->version);
    if (!offered) {
        return {std::nullopt, "The update server's version \"" + parsed.release->version +
                                  "\" is not a semantic version."};
    }
    // Only a strictly higher version is an update: an older or equal one is never offered, so a
    // replayed old release description cannot roll the application back.
    if (compare_versions(*offered, *current) <= 0) return {};
    return {parsed.release, {}};
}

std::optional<std::string> take_pending(Updater& u, std::optional<Release>& out) {
    {
        std::lock_guard guard(u.pending.lock);
        out = u.pending.update;
    }
    if (out) return std::nullopt;
    if (check(u, false).status != "available") return "No update to install";
    std::lock_guard guard(u.pending.lock);
    out = u.pending.update;
    if (!out) return "no update to install";
    return std::nullopt;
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
    Found found;
    try {
        found = ask(u);
    } catch (const std::exception& e) {
        found = {std::nullopt, e.what()};
    }
    if (!found.error.empty()) {
        // A request given up because the application is leaving is no failure to report.
        if (!stopping(u)) say(u, "update check failed: " + found.error);
        info.status = "failed";
        info.error = found.error;
    } else if (found.release) {
        info.status = "available";
        info.version = found.release->version;
        info.notes = found.release->notes;
        std::lock_guard guard(u.pending.lock);
        u.pending.update = found.release;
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

std::optional<std::string> fetch_verified(Updater& u, const Release& release,
                                          const fs::path& archive_file) {
    // Key and signature are read before anything is downloaded.
    KeyOrError key = parse_public_key(u.settings.public_key);
    if (!key.key) return key.error;
    SignatureOrError sig = parse_signature(release.signature);
    if (!sig.signature) return sig.error;

    UniqueFd out(::open(archive_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out) {
        return "The update couldn't be saved to " + archive_file.string() + ": " +
               std::strerror(errno) + ".";
    }
    Prehash hash;
    Progress progress;
    std::optional<std::string> write_error;
    auto failure = download(
        release.url, transport_of(u),
        [&](const char* data, std::size_t size, std::optional<std::uint64_t> total) {
            if (progress.downloaded + size > MAX_ARCHIVE || total.value_or(0) > MAX_ARCHIVE) {
                write_error = "The update archive is larger than 4 GiB.";
                return false;
            }
            if (const int error = write_all(out.get(), std::string_view(data, size))) {
                write_error =
                    "The update couldn't be saved: " + std::string(std::strerror(error)) + ".";
                return false;
            }
            hash.update(data, size);
            progress.downloaded += size;
            progress.total = total;
            send(u, PROGRESS_EVENT, to_json(progress));
            return true;
        });
    if (write_error) return write_error;
    if (failure) return failure;
    send(u, PROGRESS_EVENT, to_json(Progress{0, std::nullopt, true}));
    if (::fsync(out.get()) != 0) {
        return "The update couldn't be saved: " + std::string(std::strerror(errno)) + ".";
    }

    if (auto bad = verify(*key.key, *sig.signature, hash.finish())) return bad;
    // The release description is not signed; the trusted comment is. Naming the same version
    // binds the one to the other, so a description cannot pass off an old signed archive as new.
    auto named = signed_version(sig.signature->trusted_comment);
    auto named_version = named ? parse_version(*named) : std::nullopt;
    auto offered = parse_version(release.version);
    if (!named_version || !offered || compare_versions(*named_version, *offered) != 0) {
        return "The update's signature is for version " + named.value_or("(none)") +
               ", not for the offered version " + release.version + ".";
    }
    return std::nullopt;
}

std::optional<std::string> install(Updater& u) {
    std::optional<Release> release;
    if (auto none = take_pending(u, release)) return none;
    const fs::path dir = u.settings.installation;
    if (auto refused = refuse_replacing(dir)) return refused;
    if (u.installing.exchange(true)) return "An update is being installed already.";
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
        return "The update couldn't be saved beside " + dir.string() + ": " + std::strerror(errno) +
               ".";
    }
    const fs::path archive_file(tmpl);
    std::optional<std::string> failure = fetch_verified(u, *release, archive_file);
    Staged staged;
    if (!failure) {
        staged = unpack_beside(archive_file, dir);
        if (!staged.error.empty()) failure = staged.error;
    }
    std::error_code ec;
    fs::remove(archive_file, ec);
    if (failure) return failure;

    fs::path old_tree;
    if (auto bad = swap_in(staged.folder, dir, old_tree)) {
        remove_tree(staged.folder);
        return bad;
    }
    clear.keep = true;
    say(u, "updated to " + release->version + "; relaunching");
    request_relaunch(dir / "bin" / "tavlo-desktop", old_tree);
    if (u.restart) u.restart();
    return std::nullopt;
}

}  // namespace tavlo::update
