#pragma once

// The update manifest the update host serves:
//
//   {"version": "0.1.20", "notes": "...", "pub_date": "2025-06-01T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "...", "size": 123}}}
//
// "version" is SemVer 2.0; "notes" and "pub_date" are optional texts (null counts as absent);
// every platform's package has an https "url", the Base64 of its whole minisign signature file
// as "signature" and its exact length in bytes as "size". Other members are left alone, so a
// later host may add some; the manifest itself is not signed (what binds a package to its
// version and platform is its signature's trusted comment).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/json.h"
#include "update/plugin/semver.h"
#include "update/sodium/minisign.h"

namespace update::plugin {

// The most a manifest may hold, and the most a package may (it is kept in memory until installed).
inline constexpr std::uint64_t MAX_MANIFEST = 1024 * 1024;
inline constexpr std::uint64_t MAX_PACKAGE = std::uint64_t{512} * 1024 * 1024;

struct Manifest {
    std::string version;
    Version parsed;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    json::Value platforms;  // an object; read per platform by `package_for`
};

struct Package {
    std::string url;
    sodium::Signature signature;
    std::uint64_t size = 0;
};

// The manifest's own members; the platforms' entries are read only when one is chosen.
base::Result<Manifest> read_manifest(std::string_view text);

// The package for `platform`; none when the manifest lists no such platform.
base::Result<std::optional<Package>> package_for(const Manifest& manifest,
                                                 std::string_view platform);

}  // namespace update::plugin
