// minisign public keys and signatures, verified with libsodium in minisign's own order.
//
// Public-key file: an untrusted comment line, then Base64 of "Ed" + key id (8) + Ed25519 key (32).
// Signature file: an untrusted comment line; Base64 of the algorithm (2) + key id (8) + the
// Ed25519 signature (64) of the file's BLAKE2b-512 digest; "trusted comment: " + text; Base64 of
// the global signature (64) over the signature and the trusted comment's text.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace tavlo::update {

struct PublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};
};

struct Signature {
    std::array<unsigned char, 2> algorithm{};
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;
    std::array<unsigned char, 64> global_signature{};
};

using Digest = std::array<unsigned char, 64>;

// Both parsers take the Base64 text of the whole file (as the build setting and the release
// description carry it) and answer the value, or an error whose sentence says what is wrong.
Result<PublicKey> parse_public_key(std::string_view base64_file);
Result<Signature> parse_signature(std::string_view base64_file);

// BLAKE2b-512 of a stream, fed in parts.
struct Prehash {
    Prehash();
    void update(const void* data, std::size_t size);
    Digest finish();
    crypto_generichash_state state;
};

// Checks, in this order: the prehashed algorithm "ED" (the legacy "Ed" is refused), the key id,
// the signature of digest, the global signature over the signature and the trusted comment.
// Succeeds when all hold, else the error's sentence names the first that failed.
Result<void> verify(const PublicKey& key, const Signature& sig, const Digest& digest);

// The value of the trusted comment's "version:" field (fields are separated by white space);
// nullopt when there is none or there are several.
std::optional<std::string> signed_version(const std::string& trusted_comment);

}  // namespace tavlo::update
