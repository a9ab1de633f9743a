// Recording stand-ins for the desktop services, the pickers and the runtime (the window's is
// shared: shell_support/recording_window.h).
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/app.h"
#include "shell_support/recording_window.h"

namespace tavlo::test {

struct RecordingServices : Services {
    void open(const std::string& uri, std::function<void(Result<void>)> done) override {
        opened.push_back(uri);
        done(answer);
    }
    void reveal(const std::string& path, std::function<void(Result<void>)> done) override {
        revealed.push_back(path);
        done(answer);
    }
    void notify(const std::string& title, const std::string& body,
                std::function<void(Result<void>)> done) override {
        notified.emplace_back(title, body);
        done(answer);
    }
    std::vector<std::string> opened, revealed;
    std::vector<std::pair<std::string, std::string>> notified;
    Result<void> answer;  // what every service answers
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
