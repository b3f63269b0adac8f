// Where the engine payload and the engine's cache lie.

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "base/env.h"
#include "base/text.h"
#include "host/cef/bootstrap/bootstrap.h"

namespace host::cef::bootstrap {
namespace {

namespace fs = std::filesystem;

constexpr base::Switch CEF_DIR{"MIRN_DESKTOP_CEF_DIR"};
// Taken relative to the executable's directory: a program in /usr/bin gets
// /usr/bin/../lib/mirn-desktop/cef, which is /usr/lib/mirn-desktop/cef.
constexpr char kInstalledPayload[] = "../lib/mirn-desktop/cef";

std::string path_text(const fs::path& path) {
    return base::to_utf8_lossy(path.native());
}

}  // namespace

// Follows the kernel's link to the running executable, so the answer depends neither on the
// working directory nor on how the program was called.
base::Result<fs::path> exe_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return base::err("current_exe: " + ec.message());
    fs::path dir = exe.parent_path();
    if (dir.empty()) return base::err("current_exe has no parent");
    return dir;
}

std::optional<Layout> Layout::at(const fs::path& dir, bool packaged) {
    // An empty directory name is the working directory.
    fs::path where = dir.empty() ? fs::path(".") : dir;
    std::error_code ec;
    // Canonicalising fails when the directory does not exist. The path then stays as given and the
    // icudtl.dat check below turns it down.
    fs::path canonical = fs::canonical(where, ec);
    if (!ec) where = canonical;
    if (!fs::is_regular_file(where / "icudtl.dat", ec)) return std::nullopt;
    return Layout{where, where / "locales", packaged};
}

base::Result<Layout> Layout::resolve() {
    auto dir = exe_dir();
    if (!dir) return std::move(dir).take_error();
    return resolve_in(*dir, CEF_DIR.value());
}

base::Result<Layout> Layout::resolve_in(const fs::path& exe_dir,
                                        std::optional<std::string_view> cef_dir) {
    // A directory named by the switch is final: without icudtl.dat there it is an error, and the
    // usual places are not tried.
    if (cef_dir) {
        if (auto layout = at(fs::path(std::string(*cef_dir)), true)) return *layout;
        return base::err("MIRN_DESKTOP_CEF_DIR does not contain icudtl.dat");
    }
    // The installed place goes first, so it wins when the executable's own directory holds a
    // payload too.
    fs::path installed = exe_dir / kInstalledPayload;
    if (auto layout = at(installed, true)) return *layout;
    if (auto layout = at(exe_dir, false)) return *layout;
    return base::err("no CEF payload found: looked for icudtl.dat in " + path_text(installed) +
                     " and " + path_text(exe_dir) +
                     ". A packaged build is missing /usr/lib/mirn-desktop/cef and needs the engine "
                     "payload staged before bundling; a development build needs the engine "
                     "distribution staged into its build output directory.");
}

base::Result<CacheDirs> cache_dirs(std::optional<std::string_view> xdg_cache_home,
                                   std::optional<std::string_view> home,
                                   std::string_view app_identifier) {
    fs::path base;
    // An empty XDG_CACHE_HOME counts as unset. With home "/home/u" and identifier "app" the root
    // is then /home/u/.cache/app/cef.
    if (xdg_cache_home && !xdg_cache_home->empty()) {
        base = std::string(*xdg_cache_home);
    } else if (home) {
        base = fs::path(std::string(*home)) / ".cache";
    } else {
        return base::err("no HOME");
    }
    fs::path root = base / std::string(app_identifier) / "cef";
    return CacheDirs{root, root / "default"};
}

// Makes each missing level in turn: "/a/b" tries /a, then /a/b. Mode 0700 goes only to levels
// created here; existing ones keep theirs.
base::Result<void> create_private_dirs(const fs::path& dir) {
    fs::path prefix;
    for (const fs::path& part : dir) {
        prefix /= part;
        if (part.empty() || part == prefix.root_path()) continue;
        if (mkdir(prefix.c_str(), 0700) == 0) continue;
        // Saved at once, because the stat below may overwrite errno.
        int code = errno;
        struct stat st {};
        // An existing level is fine when it is a directory, or a link to one, since stat follows
        // links.
        if (code == EEXIST && stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (code == EEXIST) code = ENOTDIR;
        return base::err("cef cache dir: " + std::system_category().message(code));
    }
    return {};
}

}  // namespace host::cef::bootstrap
