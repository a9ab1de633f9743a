/*
 * Keeps the shell's sidecar behind its lock and makes session tokens. Shell::stop takes the
 * sidecar out under sidecar_lock and ends it after the lock is released. new_token fills 32 bytes
 * from getrandom, and hex_token turns them into 64 lower-case digits.
 */
#include "shell.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "guards.h"
#include "sidecar.h"

namespace tavlo {

Shell::Shell(std::string session_token) : token(std::move(session_token)) {}
Shell::~Shell() = default;

// Because the pointer is moved out under the lock, a second or concurrent stop finds it null and
// does nothing. Only one caller ever destroys the Sidecar.
void Shell::stop() {
    std::unique_ptr<Sidecar> taken;
    {
        std::lock_guard l(sidecar_lock);
        taken = std::move(sidecar);
    }
    // Stopped outside the lock: a stop takes up to STOP_GRACE, and the lock guards only the field.
    taken.reset();
}

std::string hex_token(const unsigned char* bytes, std::size_t size) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // The high nibble comes first: a byte of 0xA7 becomes "a7", so the output is always twice
        // the size of the input.
        out.push_back(HEX[bytes[i] >> 4]);
        out.push_back(HEX[bytes[i] & 0x0F]);
    }
    return out;
}

std::string new_token() {
    unsigned char bytes[32];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may return fewer bytes than asked for. The loop resumes at bytes + got until
        // all 32 are filled.
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        // An interrupted call is retried. Any other failure, or a return of zero, ends the program
        // through fatal.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fatal("the OS random source failed");
        got += static_cast<std::size_t>(n);
    }
    return hex_token(bytes, sizeof bytes);
}

}  // namespace tavlo
