// An update manifest as any host (or anyone between it and us) may serve it: reading it never
// fails in other ways than a one-line error, and a package it yields is at an https URL, within
// the size cap, with a readable signature.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "update/plugin/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto manifest = update::plugin::read_manifest(input);
    if (!manifest) {
        fuzz::check_error(manifest.error());
        return 0;
    }
    auto again = update::plugin::parse_version(manifest->version);
    if (!again) fuzz::fail("a manifest's version does not parse again", manifest->version);
    if (update::plugin::precedence(*again, manifest->parsed) != std::strong_ordering::equal)
        fuzz::fail("a version does not equal itself", manifest->version);
    for (const auto& [platform, entry] : manifest->platforms.items()) {
        (void)entry;
        // The program asks only for its own platform's key, which names the package in errors.
        if (std::any_of(platform.begin(), platform.end(),
                        [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
            continue;
        auto package = update::plugin::package_for(*manifest, platform);
        if (!package) {
            fuzz::check_error(package.error());
            continue;
        }
        if (!*package) fuzz::fail("a listed platform has no package", platform);
        if (!(*package)->url.starts_with("https://"))
            fuzz::fail("a package not over https", (*package)->url);
        if ((*package)->size == 0 || (*package)->size > update::plugin::MAX_PACKAGE)
            fuzz::fail("a package size out of bounds");
        if ((*package)->signature.trusted_comment.find('\n') != std::string::npos)
            fuzz::fail("a trusted comment with a line feed");
    }
    return 0;
}
