// Recording stand-ins for the window, the desktop services, the pickers and the runtime.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/app.h"

namespace tavlo::test {

struct RecordingWindow : Window {
    void navigate(const std::string& to) override {
        std::lock_guard g(lock);
        navigations.push_back(to);
    }
    std::optional<std::string> current_url() override { return url; }
    void emit(const std::string& event, const nlohmann::json& payload) override {
        std::lock_guard g(lock);
        events.emplace_back(event, payload);
    }
    std::optional<bool> is_fullscreen() override {
        return can_ask ? std::optional<bool>(fullscreen.load()) : std::nullopt;
    }
    std::optional<bool> is_minimized() override {
        return can_ask ? std::optional<bool>(minimized.load()) : std::nullopt;
    }
    void set_fullscreen(bool on) override {
        std::lock_guard g(lock);
        requests.push_back(on ? "fullscreen" : "leave-fullscreen");
    }
    void hide() override {
        std::lock_guard g(lock);
        requests.push_back("hide");
    }
    Failure set_title(const std::string& t) override {
        title = t;
        return title_failure;
    }
    void eval(const std::string& script) override {
        std::lock_guard g(lock);
        scripts.push_back(script);
    }
    std::vector<std::string> requests_now() {
        std::lock_guard g(lock);
        return requests;
    }

    std::mutex lock;
    std::optional<std::string> url;
    std::vector<std::string> navigations;
    std::vector<std::pair<std::string, nlohmann::json>> events;
    std::vector<std::string> requests;
    std::vector<std::string> scripts;
    std::string title;
    Failure title_failure;
    std::atomic<bool> fullscreen{false};
    std::atomic<bool> minimized{false};
    bool can_ask = true;
};

struct RecordingServices : Services {
    void open(const std::string& uri, std::function<void(Failure)> done) override {
        opened.push_back(uri);
        done(failure);
    }
    void reveal(const std::string& path, std::function<void(Failure)> done) override {
        revealed.push_back(path);
        done(failure);
    }
    void notify(const std::string& title, const std::string& body,
                std::function<void(Failure)> done) override {
        notified.emplace_back(title, body);
        done(failure);
    }
    std::vector<std::string> opened, revealed;
    std::vector<std::pair<std::string, std::string>> notified;
    Failure failure;
};

struct ScriptedPickers : Pickers {
    std::optional<std::vector<std::string>> pick_files(const FileFilter& filter) override {
        seen_filter = filter;
        if (throws) throw std::runtime_error("dialog failed");
        return files;
    }
    std::optional<std::string> pick_folder() override {
        if (throws) throw std::runtime_error("dialog failed");
        return folder;
    }
    std::optional<std::vector<std::string>> files;
    std::optional<std::string> folder;
    FileFilter seen_filter;
    bool throws = false;
};

// Runs every task at once on the calling thread, counting where it was meant to run.
struct InlineRuntime : Runtime {
    void run_blocking(std::function<void()> task) override {
        ++blocking;
        task();
    }
    void run_on_main(std::function<void()> task) override {
        ++on_main;
        task();
    }
    int blocking = 0, on_main = 0;
};

}  // namespace tavlo::test
