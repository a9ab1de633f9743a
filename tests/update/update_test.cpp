// Update checks and installation against a real HTTPS server on 127.0.0.1.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "spawn.h"
#include "support.h"
#include "update/archive.h"
#include "update/minisign.h"
#include "update/relaunch.h"
#include "update/update.h"
#include "update/version.h"

namespace update_test {
namespace {

using namespace tavlo::update;

// What an Updater sent and asked for.
struct Seen {
    // lock guards every field, because the Updater's callbacks may run on other threads; changed
    // is notified on each event so a test can wait for a count.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<std::string, std::string>> events;  // event, payload as sent (text)
    std::vector<std::string> logs;
    int restarts = 0;

    // A copy taken under the lock, so the caller can inspect it while callbacks keep appending.
    std::vector<std::pair<std::string, std::string>> events_now() {
        std::lock_guard g(lock);
        return events;
    }
};

// Every callback records into seen by reference, so seen must outlive the Updater and any task it
// started; tasks given to run_blocking run on detached threads.
std::unique_ptr<Updater> make_updater(Seen& seen, const std::string& endpoint,
                                      const std::string& key, const fs::path& ca,
                                      const fs::path& installation) {
    auto u = std::make_unique<Updater>();
    u->settings.endpoint = endpoint;
    u->settings.public_key = key;
    u->settings.version = "0.1.0";
    // Tests pass an empty path here to leave the test certificate untrusted.
    u->settings.transport.ca_file = ca.string();
    u->settings.installation = installation;
    u->emit = [&seen](const std::string& event, const nlohmann::ordered_json& payload) {
        std::lock_guard g(seen.lock);
        seen.events.emplace_back(event, payload.dump());
        seen.changed.notify_all();
    };
    u->run_blocking = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
    u->log = [&seen](const std::string& line) {
        std::lock_guard g(seen.lock);
        seen.logs.push_back(line);
    };
    // restart only counts calls, so a successful install in this process leaves the test running.
    u->restart = [&seen] {
        std::lock_guard g(seen.lock);
        ++seen.restarts;
    };
    return u;
}

// Worker threads that the test joins: each task on a thread of its own.
struct Workers {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::thread> threads;  // guarded by lock
    int handed = 0;                    // guarded by lock: tasks given to a worker so far

    // Each task gets a thread kept for joining, and handed counts them, so wait_handed can tell
    // how far the Updater has got.
    void run(std::function<void()> task) {
        std::lock_guard g(lock);
        threads.emplace_back(std::move(task));
        ++handed;
        changed.notify_all();
    }
    bool wait_handed(int n) {
        std::unique_lock l(lock);
        // Returns false after 60 seconds, so a stuck Updater fails the test instead of hanging it.
        return changed.wait_for(l, std::chrono::seconds(60), [&] { return handed >= n; });
    }
    // Joined once nothing hands out tasks any more (the background thread is joined first).
    ~Workers() {
        for (auto& t : threads) t.join();
    }
};

// A port on 127.0.0.1 where nothing listens: bound, then closed.
int closed_port() {
    // Binding to port 0 lets the kernel pick a free port, which getsockname reads back; after
    // close nothing listens there.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// Entries of a hidden name beside the installation (a staging folder or a download left over).
std::vector<std::string> leftovers(const fs::path& parent) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(parent)) {
        std::string n = e.path().filename().string();
        // The tests expect staging and old-tree folders beside an installation to carry this
        // prefix.
        if (n.rfind(".inst", 0) == 0) names.push_back(n);
    }
    return names;
}

class Updates : public ::testing::Test {
  protected:
    // The server, keys and folder are made once per suite and shared by every test; each test
    // publishes under its own name so the feeds don't collide.
    static void SetUpTestSuite() {
        dir = new TempDir;
        fs::create_directories(dir->path / "www");
        server = new HttpsServer(dir->path / "www");
        ours = new Keys(dir->path / "ours");
        other = new Keys(dir->path / "other");
    }
    static void TearDownTestSuite() {
        // The server goes before the folder it serves, so it is stopped before its files
        // disappear.
        delete server;
        delete ours;
        delete other;
        delete dir;
    }

    static std::string endpoint(const std::string& name) {
        // The Updater fills {{target}} and {{arch}}; feed_file must predict the same file name
        // with platform_name().
        return server->url("/" + name + "/{{target}}-{{arch}}.json");
    }
    static fs::path feed_file(const std::string& name) {
        return server->root / name / (platform_name() + ".json");
    }

    // What one published release is made of; the defaults are a good update to 0.2.0.
    struct Release {
        // The defaults describe a valid release; each test case changes one field to make one kind
        // of bad release.
        std::string version = "0.2.0";
        std::vector<Entry> entries = tree_entries("0.2.0", "new");
        std::string comment = "version:0.2.0";
        const Keys* key = nullptr;  // ours when null
        bool legacy = false;
        bool chunked = false;         // served without a content length
        bool tamper_archive = false;  // a byte changed after signing
        bool tamper_comment = false;  // the trusted comment changed after signing
        bool wrong_file = false;      // a valid signature of another file
    };

    // Publishes release under /name/: the archive, the feed with its signature.
    static void publish(const std::string& name, const Release& r) {
        fs::path folder = server->root / name;
        fs::create_directories(folder);
        fs::path archive = folder / "tavlo.tar.gz";
        write_tar_gz(archive, r.entries);
        // A null key means ours, the key every Updater here is given as its public key.
        const Keys& key = r.key != nullptr ? *r.key : *ours;
        std::string signature;
        // The right key and comment sign a different file, so the signature is valid but not for
        // this archive.
        if (r.wrong_file) {
            write_file(folder / "other.bin", "something else");
            signature = sign(key, folder / "other.bin", r.comment, r.legacy);
        } else {
            signature = sign(key, archive, r.comment, r.legacy);
        }
        // Tampering comes after signing: the lowest bit of the middle byte flips, so the archive
        // no longer matches its signature.
        if (r.tamper_archive) {
            std::string bytes = read_file(archive);
            bytes[bytes.size() / 2] ^= 0x01;
            write_file(archive, bytes);
        }
        // Replaces as many characters as the comment has, from the first "version:", with
        // "version:9.9.9"; for the default "version:0.2.0" both are 13 characters. It needs a
        // comment containing "version:". The edited copy replaces the signature minisign wrote in
        // the feed.
        if (r.tamper_comment) {
            std::string file = read_file(archive.string() + ".minisig");
            auto at = file.find("version:");
            file.replace(at, r.comment.size(), "version:9.9.9");
            write_file(folder / "tampered.minisig", file);
            signature = base64_of_file(folder / "tampered.minisig");
        }
        // Only the URL in the feed differs for a chunked release; the archive file is the same.
        std::string url = server->url((r.chunked ? "/chunked/" : "/") + name + "/tavlo.tar.gz");
        nlohmann::json feed = {
            {"version", r.version},
            {"notes", "Faster exports."},
            {"pub_date", "2026-12-01T10:00:00Z"},
            {"platforms", {{platform_name(), {{"url", url}, {"signature", signature}}}}}};
        // The feed is written last, so it only ever refers to an archive and signature already in
        // place.
        write_file(feed_file(name), feed.dump());
    }

    static inline TempDir* dir = nullptr;
    static inline HttpsServer* server = nullptr;
    static inline Keys* ours = nullptr;
    static inline Keys* other = nullptr;
};

// The order follows SemVer precedence: numeric prerelease parts compare as numbers (beta.2 <
// beta.11), a numeric part sorts before an alphanumeric one (alpha.1 < alpha.beta), every
// prerelease sorts before its release, and a leading v is accepted.
TEST(UpdateVersions, OrderFollowsSemanticVersioning) {
    // Each is lower than the next.
    const char* ascending[] = {
        "0.1.0",        "0.1.1",         "0.2.0-alpha", "0.2.0-alpha.1", "0.2.0-alpha.beta",
        "0.2.0-beta.2", "0.2.0-beta.11", "0.2.0-rc.1",  "0.2.0",         "v0.10.0",
        "1.0.0"};
    // Only neighbours are compared, in both directions.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        auto a = parse_version(ascending[i]);
        auto b = parse_version(ascending[i + 1]);
        ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
        EXPECT_LT(compare_versions(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_GT(compare_versions(*b, *a), 0) << ascending[i + 1] << " > " << ascending[i];
    }
    // Build metadata after + takes no part in the order.
    EXPECT_EQ(compare_versions(*parse_version("1.2.3+build.5"), *parse_version("1.2.3")), 0);
    // Refused: too few or too many parts, leading zeros in a number or a numeric prerelease part,
    // a non-numeric part, an empty prerelease and an empty part.
    for (const char* bad :
         {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1..3"}) {
        EXPECT_FALSE(parse_version(bad)) << bad;
    }
}

// Absent optionals become JSON null rather than missing keys, and keys keep their declared order.
TEST(UpdatePayloads, KeysInTheirOrderWithNulls) {
    EXPECT_EQ(
        to_json(UpdateInfo{"available", "0.2.0", "0.1.0", "Notes", std::nullopt}).dump(),
        R"({"status":"available","version":"0.2.0","current":"0.1.0","notes":"Notes","error":null})");
    EXPECT_EQ(
        to_json(UpdateInfo{"failed", std::nullopt, "0.1.0", std::nullopt, "down"}).dump(),
        R"({"status":"failed","version":null,"current":"0.1.0","notes":null,"error":"down"})");
    EXPECT_EQ(to_json(Progress{10, 300, false}).dump(),
              R"({"downloaded":10,"total":300,"done":false})");
    EXPECT_EQ(to_json(Progress{0, std::nullopt, true}).dump(),
              R"({"downloaded":0,"total":null,"done":true})");
}

// Each case adds one entry to a valid tree and unpacks it beside inst; whatever the outcome, no
// staging folder may remain and nothing may appear outside.
TEST(UpdateArchive, LinkTargetsAndNamesThatLeaveTheTreeAreRefused) {
    TempDir t;
    fs::create_directories(t.path / "inst");
    struct Case {
        const char* what;
        Entry bad;
        const char* error;  // empty: accepted
    };
    // A link may climb with .. as long as it resolves inside the tree: share/tavlo/run's folder is
    // share/tavlo, two levels up is the tree's top, then bin; share/up instead climbs three levels
    // from share, two above the top.
    const Case cases[] = {
        {"dot-dot entry", {"../escaped", 'f', "x"}, "outside its folder"},
        {"dot-dot inside", {"bin/../../escaped", 'f', "x"}, "outside its folder"},
        {"absolute entry", {"/tmp/escaped", 'f', "x"}, "outside its folder"},
        {"link to an absolute path", {"bin/etc", 'l', "/etc"}, "link pointing outside"},
        {"link climbing out", {"share/up", 'l', "../../.."}, "link pointing outside"},
        {"hard link out", {"bin/h", 'h', "../../etc/passwd"}, "link pointing outside"},
        {"link within the tree", {"bin/tavlo", 'l', "tavlo-desktop"}, ""},
        {"link up and back in", {"share/tavlo/run", 'l', "../../bin/tavlo-desktop"}, ""},
    };
    for (const auto& c : cases) {
        auto entries = tree_entries("0.2.0", "new");
        entries.push_back(c.bad);
        fs::path archive = t.path / "a.tar.gz";
        write_tar_gz(archive, entries);
        auto s = unpack_beside(archive, t.path / "inst");
        // An empty error text marks a case that must be accepted.
        if (c.error[0] == '\0') {
            ASSERT_TRUE(s.ok()) << c.what << ": " << s.error().text;
            EXPECT_TRUE(fs::exists(*s / "bin/tavlo-desktop")) << c.what;
            // The staging folder is removed here so the leftover check below sees none.
            remove_tree(*s);
        } else {
            ASSERT_FALSE(s.ok()) << c.what;
            EXPECT_NE(s.error().text.find(c.error), std::string::npos)
                << c.what << ": " << s.error().text;
        }
        // Checked for every case, so an escaping entry must not be written even when the archive
        // is refused.
        EXPECT_FALSE(fs::exists(t.path / "escaped")) << c.what;
        EXPECT_FALSE(fs::exists("/tmp/escaped")) << c.what;
        EXPECT_EQ(leftovers(t.path), std::vector<std::string>{}) << c.what;
    }
}

TEST(UpdateArchive, TreeInsideOneTopFolderIsTakenFromIt) {
    TempDir t;
    fs::create_directories(t.path / "inst");
    std::vector<Entry> entries;
    // Every entry moves under one top folder; unpack_beside must return that folder's contents as
    // the tree.
    for (auto e : tree_entries("0.2.0", "new")) {
        e.name = "tavlo-0.2.0/" + e.name;
        entries.push_back(e);
    }
    write_tar_gz(t.path / "a.tar.gz", entries);
    auto s = unpack_beside(t.path / "a.tar.gz", t.path / "inst");
    ASSERT_TRUE(s.ok()) << s.error().text;
    EXPECT_EQ(read_file(*s / "share/tavlo/version"), "0.2.0\n");
}

TEST_F(Updates, ChecksAnswerAndAnnounceAsTheServerSays) {
    publish("available", {});
    // A .status file beside a feed holds the HTTP status the cases below expect the test server to
    // answer with.
    write_file(feed_file("no-update").string() + ".status", "204");
    write_file(feed_file("error-500").string() + ".status", "500");
    write_file(feed_file("malformed"), "{\"version\": \"0.2.0\", ");
    publish("lower", {.version = "0.0.9", .comment = "version:0.0.9"});
    publish("same", {.version = "0.1.0", .comment = "version:0.1.0"});
    write_file(
        feed_file("other-platform"),
        R"({"version":"0.2.0","platforms":{"linux-riscv64":{"url":"https://x/a","signature":"x"}}})");
    // An https address on a port where nothing listens, for the unreachable-server case.
    const std::string down =
        "https://127.0.0.1:" + std::to_string(closed_port()) + "/{{target}}-{{arch}}.json";
    // The same server and feed as "available", but over http, refused at the address step.
    const std::string plain_http =
        "http://127.0.0.1:" + std::to_string(server->port) + "/available/{{target}}-{{arch}}.json";

    struct Case {
        const char* what;
        std::string endpoint;
        bool trust_test_certificate;
        const char* status;
        const char* error;  // part of the failure text
        const char* step;   // the failing step, named on a debug line
    };
    const Case cases[] = {
        {"no update (204)", endpoint("no-update"), true, "current", "", ""},
        {"update available", endpoint("available"), true, "available", "", ""},
        {"server down", down, true, "failed", "couldn't be reached", "request"},
        {"status 500", endpoint("error-500"), true, "failed", "status 500", "check"},
        {"malformed JSON", endpoint("malformed"), true, "failed", "not a JSON object", "check"},
        {"lower version", endpoint("lower"), true, "current", "", ""},
        {"same version", endpoint("same"), true, "current", "", ""},
        {"no build for this machine", endpoint("other-platform"), true, "failed", "no build",
         "check"},
        {"certificate not trusted", endpoint("available"), false, "failed", "couldn't be reached",
         "request"},
        {"plain http", plain_http, true, "failed", "not an https address", "address"},
    };
    for (const auto& c : cases) {
        // Every case runs announced and silent: a failure or no update is announced only on
        // request, while an available update always gives one event.
        for (bool announce : {true, false}) {
            // TAVLO_DEBUG is set for the silent checks only: it changes the log lines alone and
            // announcing the events alone, so one pass each covers both.
            const bool debug = !announce;
            if (debug) {
                ::setenv("TAVLO_DEBUG", "1", 1);
            } else {
                ::unsetenv("TAVLO_DEBUG");
            }
            Seen seen;
            auto u =
                make_updater(seen, c.endpoint, ours->public_key,
                             c.trust_test_certificate ? server->cert : fs::path(), "/nonexistent");
            UpdateInfo info = check(*u, announce);
            std::string label = std::string(c.what) + (announce ? " (announced)" : " (silent)");
            EXPECT_EQ(info.status, c.status) << label << ": " << info.error.value_or("");
            EXPECT_EQ(info.current, "0.1.0") << label;
            if (info.status == std::string("failed")) {
                ASSERT_TRUE(info.error) << label;
                EXPECT_NE(info.error->find(c.error), std::string::npos)
                    << label << ": " << *info.error;
                // A failure logs exactly one line; with debug on, a line naming the failing step
                // precedes it, e.g. "debug: request: ..." then "update check failed: ...".
                std::vector<std::string> logs = {"update check failed: " + *info.error};
                if (debug) {
                    logs.insert(logs.begin(), "debug: " + std::string(c.step) + ": " + *info.error);
                }
                EXPECT_EQ(seen.logs, logs) << label;
            } else {
                EXPECT_FALSE(info.error) << label;
                EXPECT_TRUE(seen.logs.empty()) << label;
            }
            bool available = info.status == std::string("available");
            EXPECT_EQ(info.version.has_value(), available) << label;
            EXPECT_EQ(info.notes.has_value(), available) << label;
            {
                // Only an available update stays pending for a later install; pending is read
                // under its own lock.
                std::lock_guard g(u->pending.lock);
                EXPECT_EQ(u->pending.update.has_value(), available) << label;
            }
            auto events = seen.events_now();
            if (announce || available) {
                ASSERT_EQ(events.size(), 1u) << label;
                EXPECT_EQ(events[0].first, "tavlo://update");
                // The event's payload is exactly the JSON of the returned result.
                EXPECT_EQ(events[0].second, to_json(info).dump()) << label;
            } else {
                EXPECT_TRUE(events.empty()) << label;
            }
        }
    }
    ::unsetenv("TAVLO_DEBUG");
}

TEST_F(Updates, AvailableUpdateIsAnnouncedWithVersionAndNotes) {
    publish("notes", {});
    Seen seen;
    auto u = make_updater(seen, endpoint("notes"), ours->public_key, server->cert, "/nonexistent");
    // A silent check still announces an available update, with the feed's notes.
    check(*u, false);
    auto events = seen.events_now();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(
        events[0].second,
        R"({"status":"available","version":"0.2.0","current":"0.1.0","notes":"Faster exports.","error":null})");
}

TEST_F(Updates, InstallVerifiesBeforeSwappingAndLeavesTheInstallationAloneOnFailure) {
    struct Case {
        const char* what;
        Release release;
        const char* error;  // part of the rejection; empty: installed
    };
    // Each case publishes one release and installs over a fresh 0.1.0 tree: acceptance means the
    // tree equals a fresh 0.2.0 tree, refusal means it is unchanged.
    const Case cases[] = {
        {"good update", {}, ""},
        {"download without a content length", {.chunked = true}, ""},
        {"bad signature", {.wrong_file = true}, "doesn't match the downloaded archive"},
        {"signed by another key", {.key = other}, "signed by another key"},
        {"tampered archive", {.tamper_archive = true}, "doesn't match the downloaded archive"},
        {"tampered trusted comment", {.tamper_comment = true}, "trusted comment doesn't match"},
        {"legacy signature", {.legacy = true}, "legacy format"},
        {"signature names another version", {.comment = "version:0.3.0"}, "for version 0.3.0"},
        {"signature names no version",
         {.comment = "timestamp:1 file:tavlo.tar.gz"},
         "for version (none)"},
        {"archive with a ../ entry",
         {.entries =
              [] {
                  // The staging folder sits in t.path, so two levels up from it is t.path's
                  // parent, where the last check of each case looks for evil.
                  auto e = tree_entries("0.2.0", "new");
                  e.push_back({"../../evil", 'f', "x"});
                  return e;
              }()},
         "outside its folder"},
        {"archive without the program",
         {.entries = {{"share/", 'd', "", 0755}, {"share/x", 'f', "x"}}},
         "no bin/tavlo-desktop"},
    };
    TempDir expected;
    make_tree(expected.path, "0.2.0", "new");
    // A tree made on disk, so the installed one is compared by type and content; modes are not
    // compared.
    const std::string new_tree = describe_tree(expected.path);
    int n = 0;
    for (const auto& c : cases) {
        // Distinct folder names keep each case's feed and archive apart on the shared server.
        std::string name = "install-" + std::to_string(n++);
        publish(name, c.release);
        TempDir t;
        fs::path inst = t.path / "inst";
        make_tree(inst, "0.1.0", "old");
        const std::string before = describe_tree(inst);
        Seen seen;
        auto u = make_updater(seen, endpoint(name), ours->public_key, server->cert, inst);

        tavlo::Result<void> installed = install(*u);
        auto events = seen.events_now();
        if (c.error[0] == '\0') {
            EXPECT_TRUE(installed.ok()) << c.what << ": " << installed.error().text;
            EXPECT_EQ(describe_tree(inst), new_tree) << c.what;
            // The old tree waits beside it until the relaunch removes it.
            auto old = leftovers(t.path);
            ASSERT_EQ(old.size(), 1u) << c.what;
            EXPECT_EQ(read_file(t.path / old[0] / "share/tavlo/version"), "0.1.0\n") << c.what;
            remove_tree(t.path / old[0]);
            EXPECT_EQ(seen.restarts, 1) << c.what;
            EXPECT_EQ(seen.logs.back(), "updated to 0.2.0; relaunching") << c.what;
            // The progress: every part, then the final event with 0 and null.
            const auto size = fs::file_size(server->root / name / "tavlo.tar.gz");
            std::vector<nlohmann::json> progress;
            for (const auto& [event, text] : events) {
                if (event == "tavlo://update-progress")
                    progress.push_back(nlohmann::json::parse(text));
            }
            ASSERT_GE(progress.size(), 2u) << c.what;
            std::uint64_t last = 0;
            // Every event but the last must be unfinished and count strictly more bytes than the
            // one before.
            for (std::size_t i = 0; i + 1 < progress.size(); ++i) {
                EXPECT_FALSE(progress[i]["done"].get<bool>()) << c.what;
                EXPECT_GT(progress[i]["downloaded"].get<std::uint64_t>(), last) << c.what;
                last = progress[i]["downloaded"].get<std::uint64_t>();
                if (c.release.chunked) {
                    EXPECT_TRUE(progress[i]["total"].is_null()) << c.what;
                } else {
                    EXPECT_EQ(progress[i]["total"], size) << c.what;
                }
            }
            EXPECT_EQ(last, size) << c.what;
            // The final event resets the counter: downloaded 0, total null, done true.
            EXPECT_EQ(progress.back(),
                      nlohmann::json::parse(R"({"downloaded":0,"total":null,"done":true})"));
        } else {
            ASSERT_FALSE(installed.ok()) << c.what;
            const std::string& rejected = installed.error().text;
            EXPECT_NE(rejected.find(c.error), std::string::npos) << c.what << ": " << rejected;
            EXPECT_EQ(describe_tree(inst), before) << c.what;
            EXPECT_EQ(seen.restarts, 0) << c.what;
            std::lock_guard g(u->pending.lock);
            EXPECT_TRUE(u->pending.update) << c.what << ": the update stays pending";
        }
        // No staging or old folder remains in any case; after a success the old one was removed
        // above by hand.
        EXPECT_EQ(leftovers(t.path), std::vector<std::string>{}) << c.what;
        // Where the ../ case's escaping entry would land.
        EXPECT_FALSE(fs::exists(t.path.parent_path() / "evil")) << c.what;
    }
}

TEST_F(Updates, NothingToInstallWhenTheServerOffersNoHigherVersion) {
    publish("nothing-lower", {.version = "0.0.9", .comment = "version:0.0.9"});
    TempDir t;
    make_tree(t.path / "inst", "0.1.0", "old");
    Seen seen;
    auto u = make_updater(seen, endpoint("nothing-lower"), ours->public_key, server->cert,
                          t.path / "inst");
    // install runs its own check first; a lower version on the server makes it fail with this
    // text.
    EXPECT_EQ(install(*u).error().text, "No update to install");
    EXPECT_TRUE(seen.events_now().empty()) << "the install's own check is silent";
}

TEST_F(Updates, BackgroundChecksAnnounceAnAvailableUpdateEachTime) {
    publish("background", {});
    Workers workers;
    Seen seen;
    auto u =
        make_updater(seen, endpoint("background"), ours->public_key, server->cert, "/nonexistent");
    // Tasks go to Workers to be joined instead of to detached threads.
    u->run_blocking = [&workers](std::function<void()> task) { workers.run(std::move(task)); };
    // start_background_checks blocks until stopped, so it runs on a thread of its own, joined
    // after the stop.
    std::thread checks([&u] {
        // Judging by the next test's cases, the first interval is the wait before the first check
        // and the second the wait between checks; both are almost nothing here.
        start_background_checks(*u, {std::chrono::milliseconds(0), std::chrono::milliseconds(1)});
    });
    {
        std::unique_lock lock(seen.lock);
        EXPECT_TRUE(seen.changed.wait_for(lock, std::chrono::seconds(60),
                                          [&seen] { return seen.events.size() >= 3; }));
    }
    stop_background_checks(*u);
    checks.join();
    auto events = seen.events_now();
    ASSERT_GE(events.size(), 3u);
    for (const auto& [event, payload] : events) {
        EXPECT_EQ(event, "tavlo://update");
        EXPECT_EQ(nlohmann::json::parse(payload)["status"], "available");
    }
}

TEST_F(Updates, StopEndsTheBackgroundChecksDuringAWaitOrARequest) {
    publish("stop", {});
    // A server that takes the connection and never answers: a request to it stays under way.
    int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string silent_endpoint =
        "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/{{target}}-{{arch}}.json";

    constexpr auto HOUR = std::chrono::hours(1);
    struct Case {
        const char* what;
        std::string endpoint;
        Intervals intervals;
        int waits_begun;     // stopped once this many waits are handed to workers, or
        bool connected;      // once the request has reached the silent server
        std::size_t events;  // the announcements made before the stop
    };
    // First case: an hour before the first check, so that wait is the first task handed out.
    // Second: an immediate check announces once, then the hour-long wait is the second task.
    // Third: the check connects to the silent server and is stopped mid-request.
    const Case cases[] = {
        {"during the first wait", endpoint("stop"), {HOUR, HOUR}, 1, false, 0},
        {"during the wait after a check",
         endpoint("stop"),
         {std::chrono::milliseconds(0), HOUR},
         2,
         false,
         1},
        {"during a request", silent_endpoint, {std::chrono::milliseconds(0), HOUR}, 0, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Workers workers;
        Seen seen;
        auto u = make_updater(seen, c.endpoint, ours->public_key, server->cert, "/nonexistent");
        u->run_blocking = [&workers](std::function<void()> task) { workers.run(std::move(task)); };
        std::thread checks([&u, &c] { start_background_checks(*u, c.intervals); });
        int accepted = -1;
        if (c.connected) {
            // Returns once the Updater has connected, which shows the request is under way before
            // the stop.
            accepted = ::accept4(silent, nullptr, nullptr, SOCK_CLOEXEC);
            EXPECT_GE(accepted, 0);
        } else {
            EXPECT_TRUE(workers.wait_handed(c.waits_begun));
        }
        // The wait (an hour) or the request (never answered) ends at once: the join returns.
        stop_background_checks(*u);
        checks.join();
        // Closed only after the join, so the request ended because of the stop and not because the
        // peer went away.
        if (accepted >= 0) ::close(accepted);
        EXPECT_EQ(seen.events_now().size(), c.events);
        // A request given up for the exit is not reported as a failed check.
        std::lock_guard g(seen.lock);
        EXPECT_TRUE(seen.logs.empty()) << seen.logs.front();
    }
    ::close(silent);
}

// sleep_on_worker hands the wait to run_blocking and waits for it; when run_blocking throws or
// drops the task, it must return at once instead of waiting an hour.
TEST(UpdateSleep, WaitsOnAWorkerAndIgnoresAFailingOne) {
    Updater u;
    std::atomic<int> ran{0};
    u.run_blocking = [&ran](std::function<void()> task) {
        ++ran;
        std::thread(std::move(task)).detach();
    };
    const auto start = std::chrono::steady_clock::now();
    sleep_on_worker(u, std::chrono::milliseconds(50));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_EQ(ran.load(), 1);
    u.run_blocking = [](std::function<void()>) { throw std::runtime_error("no worker"); };
    sleep_on_worker(u, std::chrono::hours(1));      // returns at once
    u.run_blocking = [](std::function<void()>) {};  // the task is dropped unrun
    sleep_on_worker(u, std::chrono::hours(1));
}

// The running program, copied into an installation folder of its own; its events on stdout.
struct HostRun {
    int status = -1;
    std::string out;
};
void copy_host(const fs::path& inst) {
    // Placed in inst/bin so the host derives the installation folder from its own path.
    fs::copy_file(TAVLO_UPDATE_HOST, inst / "bin" / "update_host");
    ::chmod((inst / "bin" / "update_host").c_str(), 0755);
}
HostRun run_host(const fs::path& inst, const std::string& endpoint, const std::string& key,
                 const fs::path& ca, const fs::path& marker, bool unprivileged) {
    // The host takes its settings from these variables only; each value is in single quotes, so
    // none may contain one.
    std::string command = "UPDATE_TEST_ENDPOINT='" + endpoint + "' UPDATE_TEST_KEY='" + key +
                          "' UPDATE_TEST_CA='" + ca.string() + "' UPDATE_TEST_MARKER='" +
                          marker.string() + "' ";
    // Runs the host as another user with no extra groups, so even a root test run meets a folder
    // it cannot write.
    if (unprivileged) command += "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    command += "'" + (inst / "bin" / "update_host").string() + "'";
    HostRun r;
    FILE* p = ::popen(command.c_str(), "r");
    char buf[4096];
    // Reads the host's output to its end; pclose then gives the raw wait status, decoded by the
    // callers.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    r.status = ::pclose(p);
    return r;
}

TEST_F(Updates, SuccessfulInstallSwapsTheFolderAndRestartsIntoTheNewBuild) {
    publish("restart", {});
    TempDir t;
    fs::path inst = t.path / "inst";
    make_tree(inst, "0.1.0", "old");
    fs::path marker = t.path / "marker";
    copy_host(inst);
    // The host exits 3 when rejected, 5 without a restart and 4 when the relaunch returns, so exit
    // 0 can only come from the new program that replaced it.
    HostRun r = run_host(inst, endpoint("restart"), ours->public_key, server->cert, marker, false);
    // The host replaced itself with the new bin/tavlo-desktop, which wrote the marker and ended.
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.out;
    EXPECT_NE(r.out.find("leaving"), std::string::npos) << r.out;
    // The marker names the installation's path, not a staging folder's, so the new tree was in
    // place before it ran.
    EXPECT_EQ(read_file(marker), "new " + (inst / "bin" / "tavlo-desktop").string() + "\n");
    EXPECT_EQ(read_file(inst / "share/tavlo/version"), "0.2.0\n");
    // update_host existed only in the old tree, so its absence shows the whole folder was swapped.
    EXPECT_FALSE(fs::exists(inst / "bin" / "update_host")) << "the old tree is gone as a whole";
    EXPECT_EQ(leftovers(t.path), std::vector<std::string>{}) << "the old tree was removed";
}

TEST_F(Updates, ReadOnlyInstallationIsNotReplacedButTheUpdateIsStillAnnounced) {
    publish("read-only", {});
    TempDir t;
    fs::path inst = t.path / "inst";
    make_tree(inst, "0.1.0", "old");
    // As root only another user finds a folder not writable; others get a read-only folder.
    const bool root = ::geteuid() == 0;
    copy_host(inst);
    const std::string before = describe_tree(inst);
    if (!root) ::chmod(inst.c_str(), 0555);
    HostRun r = run_host(inst, endpoint("read-only"), ours->public_key, server->cert,
                         t.path / "marker", root);
    // The mode is restored after the run so the temporary folder can be removed and compared.
    if (!root) ::chmod(inst.c_str(), 0755);
    // Exit 3 is the host's rejection path: install refused after its check had found the update.
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 3) << r.out;
    EXPECT_NE(r.out.find("tavlo://update {\"status\":\"available\",\"version\":\"0.2.0\""),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("rejected: This copy of Tavlo is installed where it can't update itself; "
                         "update it through your system's package manager."),
              std::string::npos)
        << r.out;
    // The refusal comes before any download, so no progress event is printed.
    EXPECT_EQ(r.out.find("tavlo://update-progress"), std::string::npos) << "nothing downloaded";
    EXPECT_FALSE(fs::exists(t.path / "marker"));
    EXPECT_EQ(describe_tree(inst), before);
    EXPECT_EQ(leftovers(t.path), std::vector<std::string>{});
}

}  // namespace
}  // namespace update_test
