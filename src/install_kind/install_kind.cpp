/*
 * Sorts the running process into an install kind in two steps: current() gathers facts from the
 * environment and the file system, and decide() ranks them without touching either.
 */
#include "install_kind/install_kind.h"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

namespace commands {
namespace {

// `path` begins with `prefix`, component by component.
bool under(const std::filesystem::path& path, const std::filesystem::path& prefix) {
    auto p = path.begin();
    for (const auto& part : prefix) {
        // Components are compared whole: "/usr/bin/app" passes for "/usr/bin", while "/usr/binary"
        // fails at its third component, "binary".
        if (p == path.end() || *p != part) return false;
        ++p;
    }
    return true;
}

}  // namespace

InstallKind InstallKind::current() {
    Facts facts;
    facts.appimage = std::getenv("APPIMAGE") != nullptr;
    struct stat info {};
    facts.flatpak_info = stat("/.flatpak-info", &info) == 0;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // An unreadable link leaves this empty, and then only the two flags can keep the answer from
    // being Other.
    if (!ec) facts.executable = exe;
    return decide(facts);
}

InstallKind InstallKind::decide(const Facts& facts) {
    if (facts.appimage) return AppImage;
    if (facts.flatpak_info) return Flatpak;
    if (facts.executable &&
        (under(*facts.executable, "/usr/bin") || under(*facts.executable, "/usr/local/bin"))) {
        return SystemPackage;
    }
    return Other;
}

}  // namespace commands
