#pragma once

// The updater plug-in: finds the update the update host offers for this platform, downloads and
// verifies its package, and puts it in place of the running installation.
//
// - The check reads the manifest (manifest.h) and offers its version only when it is strictly
//   newer (SemVer precedence) than the running one, and only with a package for the platform.
// - Every request gets `Settings::timeout` for connecting and the response headers; a body may
//   then take as long as it needs (the update service watches a download's progress itself).
//   Redirects are not followed. A package's body is capped at its announced size.
// - A package is verified with the configured minisign key: the key id, the signature of the
//   package, the global signature of the trusted comment, and the trusted comment itself, which
//   must be exactly "mirn-desktop <version> <platform>" of the offer. The manifest is not signed;
//   the comment is what stops an old signed package being offered as a new version or for
//   another platform. Verified once when downloaded and again before it is installed.
// - An AppImage is replaced by a file written beside it (same mode) and renamed over it; any other
//   installation is an install tree (<root>/bin/<program>, <root>/lib/mirn-desktop) replaced by
//   the package's tree, unpacked beside it and swapped in by rename.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "runtime/runtime.h"
#include "update/plugin/manifest.h"

namespace update::plugin {

struct Settings {
    // The manifest's URL.
    std::string endpoint;
    // The Base64 of a minisign public-key file.
    std::string pubkey;
    // The roots trusted for HTTPS; none: the system's.
    std::optional<std::string> ca_file;
    // The running program's version (SemVer).
    std::string current_version;
    // `platform_key` of this installation.
    std::string platform;
    // Connecting and the response headers, for the manifest and for each package download.
    runtime::Clock::duration timeout = std::chrono::seconds(8);
};

// Whether a failure text of `Updater::check` or `Update::download` says that no answer came from
// the host: the request could not be sent, or no response headers came (DNS, connection, TLS,
// the time-out). A refusal, a bad manifest or a bad package is not one.
bool unreachable(std::string_view failure);

// "linux-" and the kernel's machine name ("linux-x86_64"), "-appimage" after it for an AppImage.
std::string platform_key(bool appimage);

// What an install replaces.
struct Target {
    enum class Kind { AppImage, Tree };
    Kind kind = Kind::Tree;
    // The AppImage file, or the program inside the install tree's "bin".
    std::filesystem::path program;
};

// Called for each piece of a download with its length and the total the server announced.
using ProgressFn = std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)>;

struct Context;

// One offer: copies share their updater's settings.
class Update {
  public:
    const std::string& version() const { return version_; }
    const std::optional<std::string>& notes() const { return notes_; }
    const std::optional<std::string>& pub_date() const { return pub_date_; }
    const Package& package() const { return package_; }

    // The package, verified. Cancelling the awaiting task abandons it.
    asio::awaitable<base::Result<std::string>> download(ProgressFn on_progress) const;
    // The package's signature, key and trusted comment (see above).
    base::Result<void> verify(std::string_view bytes) const;
    // Verifies `bytes` again and puts them in place of `target`.
    base::Result<void> install(std::string_view bytes, const Target& target) const;

  private:
    friend class Updater;
    std::shared_ptr<const Context> context_;
    std::string version_;
    std::optional<std::string> notes_;
    std::optional<std::string> pub_date_;
    Package package_;
};

class Updater {
  public:
    // Fails when the key or the running version cannot be read or the HTTP client cannot start.
    static base::Result<Updater> build(Settings settings);

    // The newer version's offer; none when the host offers nothing newer.
    asio::awaitable<base::Result<std::optional<Update>>> check() const;

  private:
    explicit Updater(std::shared_ptr<const Context> context) : context_(std::move(context)) {}
    std::shared_ptr<const Context> context_;
};

// The most a package of `size` bytes may unpack to. A real install tree compresses by about three
// to one; the bound leaves room to spare, while a small package cannot fill the disk.
inline constexpr std::uint64_t UNPACK_RATIO = 16;
inline constexpr std::uint64_t MIN_UNPACK_LIMIT = 1024 * 1024;
std::uint64_t unpack_limit(std::uint64_t size);

// The installation replaced in place: the AppImage file written beside it and renamed over it, or
// the install tree swapped for the package's, which may unpack to at most `max_unpacked` bytes
// (install.cpp). Each ends by removing what killed installs of other runs left (below).
base::Result<void> replace_appimage(const std::filesystem::path& appimage, std::string_view bytes);
base::Result<void> replace_tree(const std::filesystem::path& program, std::string_view bytes,
                                std::uint64_t max_unpacked);

// Removes what installs of runs that no longer run left beside `target` when they were killed
// midway: an AppImage's unfinished copies, an install tree's unpacked and set-aside trees. Only
// those names and only there; a live run's, this one's among them, stay. At start and after each
// install.
void remove_leftovers(const Target& target);

}  // namespace update::plugin
