// A main window that records what the shell asks of it. Every member may be called from any
// thread; tests that read while the shell still works on other threads take the snapshots.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app.h"

namespace shell_test {

struct RecordingWindow : tavlo::Window {
    void navigate(const std::string& to) override {
        std::lock_guard g(lock);
        navigations.push_back(to);
        changed.notify_all();
    }
    std::optional<std::string> current_url() override {
        std::lock_guard g(lock);
        return url;
    }
    void emit(const std::string& event, const nlohmann::json& payload) override {
        std::lock_guard g(lock);
        events.emplace_back(event, payload);
        changed.notify_all();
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
    tavlo::Result<void> set_title(const std::string& t) override {
        std::lock_guard g(lock);
        title = t;
        return title_answer;
    }
    void eval(const std::string& script) override {
        std::lock_guard g(lock);
        scripts.push_back(script);
    }
    // Both waits are kept for the test to end: it plays the window manager and the clock.
    void when_windowed(std::chrono::milliseconds at_most, std::function<void()> done) override {
        std::lock_guard g(lock);
        windowed_waits.push_back({at_most, std::move(done)});
    }
    void after(std::chrono::milliseconds delay, std::function<void()> task) override {
        std::lock_guard g(lock);
        timers.push_back({delay, std::move(task)});
    }

    std::vector<std::string> navigations_now() {
        std::lock_guard g(lock);
        return navigations;
    }
    std::vector<std::string> requests_now() {
        std::lock_guard g(lock);
        return requests;
    }
    // The payloads of the "boot-step" events, in order.
    std::vector<nlohmann::json> steps() {
        std::lock_guard g(lock);
        std::vector<nlohmann::json> out;
        for (const auto& [event, payload] : events) {
            if (event == "boot-step") out.push_back(payload);
        }
        return out;
    }
    // Waits until at least n navigations were asked for; false when the time ran out first.
    bool wait_navigations(std::size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock g(lock);
        return changed.wait_for(g, timeout, [&] { return navigations.size() >= n; });
    }

    std::mutex lock;
    std::condition_variable changed;
    std::optional<std::string> url;
    std::vector<std::string> navigations;
    std::vector<std::pair<std::string, nlohmann::json>> events;
    std::vector<std::string> requests;
    std::vector<std::string> scripts;
    struct Wait {
        std::chrono::milliseconds time;
        std::function<void()> then;
    };
    std::vector<Wait> windowed_waits, timers;
    std::string title;
    tavlo::Result<void> title_answer;
    std::atomic<bool> fullscreen{false};
    std::atomic<bool> minimized{false};
    bool can_ask = true;
};

}  // namespace shell_test
