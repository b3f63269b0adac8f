/*
 * Reads the manifest in two stages. read_manifest checks the version, the optional texts and that
 * "platforms" is an object, and package_for later validates just the one entry that is asked for,
 * so an entry of the wrong shape for another platform does not fail the call. Errors from both
 * stages pass through bad(), which gives them one prefix. The signature is only parsed at this
 * point; matching it against a key and the package is left to the updater.
 */
#include "update/plugin/manifest.h"

#include "base/text.h"
#include "url/url.h"

namespace update::plugin {
namespace {

base::Error bad(std::string_view what) {
    return base::err("the update manifest is not valid: " + std::string(what));
}

// An optional text member: absent or null is none.
base::Result<std::optional<std::string>> optional_text(const json::Value& object,
                                                       std::string_view key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::optional<std::string>();
    // Only absent and null count as none: a member that is not a text rejects the whole manifest.
    auto text = json::as_string(*found);
    if (!text) return bad("\"" + std::string(key) + "\": " + text.error());
    return std::optional<std::string>(std::move(text).value());
}

}  // namespace

base::Result<Manifest> read_manifest(std::string_view text) {
    auto parsed = json::parse_object(text);
    if (!parsed) return bad(parsed.error());
    const json::Value& object = *parsed;
    Manifest manifest;
    auto version = json::field<std::string>(object, "version");
    if (!version) return bad(version.error());
    auto semver = parse_version(*version);
    if (!semver) {
        return bad("the version " + base::quoted(*version) +
                   " is not a SemVer version: " + semver.error());
    }
    // The text is kept beside its parsed form because both are needed later: precedence compares
    // the parts, while Update::verify puts the exact text into the trusted comment it expects.
    manifest.version = std::move(version).value();
    manifest.parsed = std::move(semver).value();
    auto notes = optional_text(object, "notes");
    if (!notes) return std::move(notes).take_error();
    manifest.notes = std::move(notes).value();
    auto date = optional_text(object, "pub_date");
    if (!date) return std::move(date).take_error();
    manifest.pub_date = std::move(date).value();
    auto platforms = json::member(object, "platforms");
    if (!platforms) return bad(platforms.error());
    if (!(*platforms)->is_object())
        return bad("\"platforms\": " + json::invalid_type(**platforms, "a map").text);
    manifest.platforms = **platforms;
    return manifest;
}

base::Result<std::optional<Package>> package_for(const Manifest& manifest,
                                                 std::string_view platform) {
    auto found = manifest.platforms.find(platform);
    // An unlisted platform is an empty optional, not an error, so that the caller can word that
    // case itself.
    if (found == manifest.platforms.end()) return std::optional<Package>();
    const std::string where = "the package for " + std::string(platform);
    if (!found->is_object()) return bad(where + ": " + json::invalid_type(*found, "a map").text);

    Package package;
    auto address = json::field<std::string>(*found, "url");
    if (!address) return bad(where + ": " + address.error());
    auto parsed = url::parse(*address);
    if (!parsed || parsed->scheme != "https")
        return bad(where + " is not at an https URL: " + base::quoted(*address));
    package.url = parsed->href();

    auto size = json::field<std::uint64_t>(*found, "size");
    if (!size) return bad(where + ": \"size\": " + size.error());
    // The size becomes the download's max_body and the basis of the unpack limit, so it is bounded
    // before use. MAX_PACKAGE itself, 536870912, still passes.
    if (*size == 0 || *size > MAX_PACKAGE) {
        return bad(where + " has the size " + std::to_string(*size) + ", not 1 to " +
                   std::to_string(MAX_PACKAGE) + " bytes");
    }
    package.size = *size;

    auto signature = json::field<std::string>(*found, "signature");
    if (!signature) return bad(where + ": " + signature.error());
    // The Base64 of a whole signature file, which is at most MAX_SIGNATURE_FILE bytes.
    if (signature->size() > (sodium::MAX_SIGNATURE_FILE + 2) / 3 * 4)
        return bad(where + " has a signature that is too long");
    // The cap just tested rounds up to whole groups of four characters: for 10 bytes it would be
    // (10 + 2) / 3 * 4 = 16, which can decode to 12. It only bounds the work done here;
    // parse_signature tests the decoded size exactly.
    auto file = sodium::decode_base64(*signature);
    if (!file) return bad(where + " has a signature that is not Base64");
    auto read = sodium::parse_signature(*file);
    if (!read) return bad(where + " has a signature that cannot be read: " + read.error());
    package.signature = std::move(read).value();
    return std::optional<Package>(std::move(package));
}

}  // namespace update::plugin
