// The shell's one shared state and the token.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace tavlo {

struct Sidecar;

// Shared by the main thread, the boot worker and the exit watcher; lives as long as the process.
// Each lock guards only the field declared right after it.
struct Shell {
    explicit Shell(std::string session_token);
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;
    ~Shell();

    const std::string token;

    std::mutex sidecar_lock;
    std::unique_ptr<Sidecar> sidecar;

    std::mutex boot_lock;  // held by boot for its whole run

    std::mutex boot_url_lock;
    std::optional<std::string> boot_url;

    std::mutex granted_ports_lock;
    std::set<std::uint16_t> granted_ports;

    std::mutex last_reload_lock;
    std::optional<std::chrono::steady_clock::time_point> last_reload;

    std::atomic<std::uint16_t> port{0};
    std::atomic<std::uint16_t> preview_port{0};

    // Takes the sidecar out and stops it; nothing when there is none.
    void stop();
};

// 32 bytes from the system's entropy source as 64 lower-case hexadecimal digits. Ends the program
// with "the OS random source failed" when the source fails.
std::string new_token();
// The same encoding for given bytes.
std::string hex_token(const unsigned char* bytes, std::size_t size);

}  // namespace tavlo
