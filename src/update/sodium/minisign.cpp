/*
 * Parses minisign's public key and signature files and checks data against them with libsodium.
 * Both parsers split the file into lines, decode Base64 lines of a fixed length and cut the bytes
 * by position: two for the algorithm, eight for the key id, the rest for the key or signature.
 * verify then compares the key ids and checks two signatures, one over the data and one over the
 * first signature together with the trusted comment. libsodium must be initialised before use, so
 * decode_base64 and verify each call started first.
 */
#include "update/sodium/minisign.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "update/sodium/libsodium.h"

namespace update::sodium {
namespace {

// Both prefixes include the blank after the colon. What follows kTrusted is later compared whole,
// so a second blank would count as part of the comment.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::size_t kKeyBytes = 2 + 8 + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSignatureBytes = 2 + 8 + crypto_sign_BYTES;

static_assert(crypto_sign_PUBLICKEYBYTES == 32 && crypto_sign_BYTES == 64);

// sodium_init returns 1 when it has already run, so only a negative result is a failure.
base::Result<void> started() {
    // Safe to call from any thread, any number of times.
    if (sodium_init() < 0) return base::err("libsodium cannot start");
    return {};
}

// The file's lines without their line ends (LF, or CR LF); a final line end adds no empty line.
std::vector<std::string_view> lines_of(std::string_view file) {
    // The views point into `file`, which must outlive them. Empty lines inside the file are kept:
    // "a\r\n\nb\n" gives "a", "" and "b", so a stray blank line breaks the parsers' line counts.
    std::vector<std::string_view> lines;
    while (!file.empty()) {
        auto end = file.find('\n');
        std::string_view line = file.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // Needed for a last line without a line end: npos + 1 wraps to 0, nothing would be removed
        // and the loop would not end.
        if (end == std::string_view::npos) break;
        file.remove_prefix(end + 1);
    }
    return lines;
}

// A Base64 line holding exactly `size` bytes.
base::Result<std::string> fixed_base64(std::string_view line, std::size_t size,
                                       std::string_view what) {
    // The exact length tested here is what lets the parsers cut and copy by fixed offsets without
    // further checks.
    auto bytes = decode_base64(line);
    if (!bytes || bytes->size() != size) return base::err(std::string(what) + " is not valid");
    return bytes;
}

// Reads N bytes without a check, so `bytes` must hold at least that many.
template <std::size_t N>
void copy_to(std::array<unsigned char, N>& out, std::string_view bytes) {
    for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<unsigned char>(bytes[i]);
}

}  // namespace

base::Result<std::string> decode_base64(std::string_view text) {
    if (auto ready = started(); !ready) return std::move(ready).take_error();
    // Four characters give at most three bytes, and the extra three cover an incomplete last
    // group: 8 characters get 9 bytes of room for at most 6.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // No characters are set to be ignored, so blanks and line ends are refused, and this variant
    // requires the "=" padding. Given an end pointer, libsodium can stop early and still report
    // success: "QUJD!" would decode to "ABC", and the test of `end` rejects it.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return base::err("not Base64");
    }
    out.resize(length);
    return out;
}

base::Result<PublicKey> parse_public_key(std::string_view file) {
    auto lines = lines_of(file);
    // Only the second line is read for the key; the first is a comment whose text has no bearing
    // on it.
    if (lines.size() != 2) return base::err("a minisign public key file has two lines");
    auto bytes = fixed_base64(lines[1], kKeyBytes, "the public key line");
    if (!bytes) return std::move(bytes).take_error();
    if (bytes->compare(0, 2, "Ed") != 0) return base::err("the public key is not an Ed25519 key");
    PublicKey key;
    copy_to(key.key_id, std::string_view(*bytes).substr(2, 8));
    copy_to(key.key, std::string_view(*bytes).substr(10));
    return key;
}

base::Result<Signature> parse_signature(std::string_view file) {
    if (file.size() > MAX_SIGNATURE_FILE) {
        return base::err("the signature file is larger than " + std::to_string(MAX_SIGNATURE_FILE) +
                         " bytes");
    }
    auto lines = lines_of(file);
    if (lines.size() != 4) return base::err("a minisign signature file has four lines");
    if (!lines[0].starts_with(kUntrusted))
        return base::err("the signature file does not begin with an untrusted comment");
    auto bytes = fixed_base64(lines[1], kSignatureBytes, "the signature line");
    if (!bytes) return std::move(bytes).take_error();
    Signature signature;
    std::string_view algorithm = std::string_view(*bytes).substr(0, 2);
    // The case of the second letter decides what was signed: "ED" the hash of the data, "Ed" the
    // data itself.
    if (algorithm == "ED") {
        signature.prehashed = true;
    } else if (algorithm == "Ed") {
        signature.prehashed = false;
    } else {
        return base::err("the signature algorithm " + base::quoted(algorithm) + " is not known");
    }
    copy_to(signature.key_id, std::string_view(*bytes).substr(2, 8));
    copy_to(signature.signature, std::string_view(*bytes).substr(10));
    if (!lines[2].starts_with(kTrusted))
        return base::err("the signature file has no trusted comment");
    // Kept without its prefix, which is the form the global signature covers.
    signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    auto global = fixed_base64(lines[3], crypto_sign_BYTES, "the global signature line");
    if (!global) return std::move(global).take_error();
    copy_to(signature.global_signature, *global);
    return signature;
}

base::Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view data) {
    if (auto ready = started(); !ready) return ready;
    // A matching id proves nothing by itself; the test gives a wrong key a clear message before
    // the signature check would fail.
    if (signature.key_id != key.key_id) {
        return base::err("it is signed with the key " + key_id_text(signature.key_id) +
                         ", not with the key " + key_id_text(key.key_id));
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    const unsigned char* message = bytes;
    unsigned long long length = data.size();
    if (signature.prehashed) {
        // minisign prehashes with unkeyed BLAKE2b at its full 64 bytes, hence the null key and
        // BYTES_MAX; another length would give a different message, and valid signatures would
        // fail.
        crypto_generichash(hash.data(), hash.size(), bytes, data.size(), nullptr, 0);
        message = hash.data();
        length = hash.size();
    }
    if (crypto_sign_verify_detached(signature.signature.data(), message, length, key.key.data()) !=
        0) {
        return base::err("its signature does not match its content");
    }
    // The global signature covers the 64 raw signature bytes followed directly by the comment, so
    // a comment cannot be carried over to another signature.
    std::string global(reinterpret_cast<const char*>(signature.signature.data()),
                       signature.signature.size());
    global += signature.trusted_comment;
    if (crypto_sign_verify_detached(signature.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(global.data()),
                                    global.size(), key.key.data()) != 0) {
        return base::err("the signature of its trusted comment does not match");
    }
    return {};
}

std::string key_id_text(const KeyId& id) {
    // Room for 16 digits and a null. Each snprintf writes two digits and a null that the next one
    // overwrites, reading the id from its last byte to its first, as a little-endian number: the
    // bytes 01 to 08 give "0807060504030201", returned as "807060504030201".
    char text[17];
    for (std::size_t i = 0; i < id.size(); ++i)
        std::snprintf(text + 2 * i, 3, "%02X", id[id.size() - 1 - i]);
    // minisign prints the number as it is, so an id of a leading zero digit has 15 or fewer.
    std::string_view digits(text, 16);
    // For an id of zeros find_first_not_of returns npos, and min brings that down to 15, so one
    // "0" is left instead of substr throwing.
    const std::size_t first = std::min(digits.find_first_not_of('0'), digits.size() - 1);
    return std::string(digits.substr(first));
}

}  // namespace update::sodium
