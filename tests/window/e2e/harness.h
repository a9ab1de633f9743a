// Drives tavlo-desktop-testable in a real window: a run of the app with its own folders, its
// control channel, and a WebKitWebDriver session on its main view. Each test process runs under
// tests/window/e2e/x-session.sh (Xvfb, openbox, a private session bus).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell_support/files.h"

namespace tavlo::e2e {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Polls pred every 50 ms until it holds or timeout passes; the last result. The limits are
// generous: they only bound a failing test, and CI runs these beside every other test.
bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s);
// Whether this process may make a private mount namespace (root), which hide_node needs.
bool can_hide_node();

using shell_test::read_file;
using shell_test::write_file;

struct Launch {
    bool webdriver = true;   // start through WebKitWebDriver (else the app directly)
    bool hide_node = false;  // each node the app may find answers as version 18
    std::map<std::string, std::string> env;  // extra environment
};

struct App {
    explicit App(Launch launch = {});
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The test's own folders.
    fs::path dir, home, workspace, opened_log, err_log;

    // The control channel: one command line, one JSON answer.
    json control(const std::string& line);
    json state() { return control("state"); }
    // Runs a function body in the page (awaited); its JSON result.
    json eval(const std::string& body);

    // WebDriver, on the main view.
    json wd(const std::string& method, const std::string& path, const json& body = json::object());
    json exec(const std::string& script);        // execute/sync, "return ..." in the page
    json exec_async(const std::string& script);  // execute/async: call arguments[0] with the result
    std::string element(const std::string& css);
    void click(const std::string& css);
    std::string text(const std::string& css);

    // Real input through the X server (xdotool): args follow "xdotool"; "%w" stands for the main
    // window's X id. Throws when xdotool fails.
    void xdo(const std::string& args);
    // A real click (button 1, or 3 for the context menu) on the middle of an element of the page.
    void click_at(const std::string& css, int button = 1);

    // Lines the app wrote to its standard error so far.
    std::string stderr_text() { return read_file(err_log); }
    std::vector<std::string> opened();  // URIs handed to the fake default handler

    // Waits for the Studio; its URL.
    std::string wait_for_studio(std::chrono::milliseconds timeout = 45s);
    // Starts a second launch of the app in the same session; its exit status.
    int second_launch();
    // Asks the app to quit and waits for it; false when it did not end in time.
    bool quit();
    pid_t app_pid();

    Launch launch;
    pid_t leader = -1;  // the driver, or the app when started directly
    int wd_port = 0;
    std::string session;
    fs::path control_socket;
    std::map<std::string, std::string> environment;

  private:
    void start();  // all but the folder: the constructor cleans up when this throws
};

bool process_alive(pid_t pid);
// "http://127.0.0.1:" + port + "/#token=" + 64 lower-case hexadecimal digits.
bool is_studio_url(const std::string& url);

}  // namespace tavlo::e2e
