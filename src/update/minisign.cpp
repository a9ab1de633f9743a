/*
 * Parses minisign public-key and signature files that arrive as the Base64 text of the whole file,
 * checks a signature against a streamed BLAKE2b-512 digest, and reads the version named in the
 * trusted comment. Each parser decodes the whole file, splits it into lines, then decodes the
 * binary lines and copies fields out at fixed offsets. Prehash builds the digest that verify
 * checks. verify tests the algorithm tag, then the key id, then the digest's signature, and last
 * the global signature. The parsers, Prehash's constructor and verify call ensure_sodium before
 * touching libsodium.
 */
#include "update/minisign.h"

#include <cctype>
#include <cstring>
#include <vector>

namespace tavlo::update {
namespace {

// libsodium must be initialised once before use; sodium_init is safe to call repeatedly.
void ensure_sodium() {
    // A function-local static runs sodium_init once per process, even when several threads arrive
    // together.
    static const int ready = sodium_init();
    (void)ready;
}

// Decodes into a buffer of max bytes, skipping spaces, tabs and line breaks; nullopt when the text
// holds other non-Base64 characters or decodes to more than max bytes.
std::optional<std::string> decode_base64(std::string_view text, std::size_t max) {
    std::string out(max, '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), " \t\r\n", &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    // Shrinks to the decoded length so callers can demand exact sizes such as 42 or 74.
    out.resize(len);
    return out;
}

// The views point into text, so the decoded string must outlive them. A final newline adds no
// empty line: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

constexpr std::string_view UNTRUSTED = "untrusted comment: ";
constexpr std::string_view TRUSTED = "trusted comment: ";
// A whole file is a few hundred bytes; a trusted comment is one line of at most 8 KiB in minisign.
constexpr std::size_t MAX_FILE = 16 * 1024;

}  // namespace

Result<PublicKey> parse_public_key(std::string_view base64_file) {
    ensure_sodium();
    auto file = decode_base64(base64_file, MAX_FILE);
    if (!file) return Error{"key", "The update key is not Base64 text."};
    auto lines = lines_of(*file);
    if (lines.size() < 2 || !lines[0].starts_with(UNTRUSTED)) {
        return Error{"key", "The update key is not a minisign public-key file."};
    }
    // 42 bytes: "Ed" (2), key id (8) at offset 2, Ed25519 key (32) at offset 10.
    auto raw = decode_base64(lines[1], 64);
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
        return Error{"key", "The update key is not an Ed25519 minisign public key."};
    }
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

Result<Signature> parse_signature(std::string_view base64_file) {
    ensure_sodium();
    const Error bad{"signature", "The update's signature is not a minisign signature file."};
    auto file = decode_base64(base64_file, MAX_FILE);
    if (!file) return Error{"signature", "The update's signature is not Base64 text."};
    auto lines = lines_of(*file);
    // Lines beyond the fourth are ignored.
    if (lines.size() < 4 || !lines[0].starts_with(UNTRUSTED) || !lines[2].starts_with(TRUSTED)) {
        return bad;
    }
    auto raw = decode_base64(lines[1], 128);
    auto global = decode_base64(lines[3], 128);
    // 74 bytes: algorithm (2), key id (8), signature (64); the global signature alone is 64.
    if (!raw || raw->size() != 74 || !global || global->size() != 64) return bad;
    Signature sig;
    // The algorithm is copied unchecked; verify decides which tags it accepts.
    std::memcpy(sig.algorithm.data(), raw->data(), 2);
    std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
    std::memcpy(sig.signature.data(), raw->data() + 10, 64);
    sig.trusted_comment = std::string(lines[2].substr(TRUSTED.size()));
    std::memcpy(sig.global_signature.data(), global->data(), 64);
    return sig;
}

Prehash::Prehash() {
    ensure_sodium();
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void Prehash::update(const void* data, std::size_t size) {
    crypto_generichash_update(&state, static_cast<const unsigned char*>(data), size);
}

Digest Prehash::finish() {
    Digest d{};
    crypto_generichash_final(&state, d.data(), d.size());
    return d;
}

Result<void> verify(const PublicKey& key, const Signature& sig, const Digest& digest) {
    const auto failed = [](const char* text) { return Error{"verify", text}; };
    ensure_sodium();
    // The legacy "Ed" tag is refused before any key check, so such a signature is never tested
    // against the digest.
    if (sig.algorithm[0] == 'E' && sig.algorithm[1] == 'd') {
        return failed(
            "The update is signed in minisign's legacy format, which Tavlo doesn't accept.");
    }
    if (sig.algorithm[0] != 'E' || sig.algorithm[1] != 'D') {
        return failed("The update's signature uses an unknown algorithm.");
    }
    if (sig.key_id != key.key_id) {
        return failed("The update is signed by another key than Tavlo's update key.");
    }
    // The signed message is the 64-byte digest, not the archive itself.
    if (crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(),
                                    key.key.data()) != 0) {
        return failed("The update's signature doesn't match the downloaded archive.");
    }
    // The global signature covers the 64 signature bytes followed by the trusted comment's text,
    // so neither can be swapped without failing here.
    std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
    global += sig.trusted_comment;
    if (crypto_sign_verify_detached(sig.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(global.data()),
                                    global.size(), key.key.data()) != 0) {
        return failed("The update's trusted comment doesn't match its signature.");
    }
    return {};
}

// Splits on white space and takes the text after "version:". For "timestamp:1 version:1.2.3" it
// gives "1.2.3"; a bare "version:" gives an empty string; two such fields give nullopt.
std::optional<std::string> signed_version(const std::string& trusted_comment) {
    std::optional<std::string> found;
    std::size_t i = 0;
    while (i < trusted_comment.size()) {
        while (i < trusted_comment.size() &&
               std::isspace(static_cast<unsigned char>(trusted_comment[i])))
            ++i;
        std::size_t start = i;
        while (i < trusted_comment.size() &&
               !std::isspace(static_cast<unsigned char>(trusted_comment[i])))
            ++i;
        std::string_view field(trusted_comment.data() + start, i - start);
        if (field.starts_with("version:")) {
            if (found) return std::nullopt;
            found = std::string(field.substr(8));
        }
    }
    return found;
}

}  // namespace tavlo::update
