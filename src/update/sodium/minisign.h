#pragma once

// minisign public keys and signatures, and the check of a file against them.
//
// A public-key file is two lines: an untrusted comment (its wording differs between minisign
// versions, so it is not read) and the Base64 of "Ed", the 8-byte key id and the 32-byte Ed25519
// key. A signature file is four: an untrusted comment; the Base64 of the algorithm ("ED": the
// BLAKE2b-512 hash of the file is signed; "Ed": the file itself, minisign's legacy form), the key
// id and the 64-byte signature; "trusted comment: " and its text; the Base64 of the global
// signature over the signature and the trusted comment's text, which binds the comment.

#include <array>
#include <string>
#include <string_view>

#include "base/result.h"

namespace update::sodium {

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<unsigned char, 32> key{};
};

struct Signature {
    bool prehashed = true;  // "ED"; false for the legacy "Ed"
    KeyId key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;
    std::array<unsigned char, 64> global_signature{};
};

// The longest signature file read (minisign's comments are at most 1024 bytes each).
inline constexpr std::size_t MAX_SIGNATURE_FILE = 4096;

// The key of a public-key file's text.
base::Result<PublicKey> parse_public_key(std::string_view file);
// The signature of a signature file's text (at most MAX_SIGNATURE_FILE bytes).
base::Result<Signature> parse_signature(std::string_view file);

// Standard Base64 (with padding, no white space) to bytes.
base::Result<std::string> decode_base64(std::string_view text);

// Success when `signature` is `key`'s (same key id) and signs `data`, and its global signature
// signs its trusted comment; otherwise what failed.
base::Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view data);

// As minisign writes a key id: the 8 bytes as one little-endian number in uppercase hex, without
// leading zeros.
std::string key_id_text(const KeyId& id);

}  // namespace update::sodium
