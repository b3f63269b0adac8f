/*
 * Settles how web content is confined by testing mechanisms in a fixed order and stopping at the
 * first that holds. The inputs arrive through Probes, so the same decision can run against this
 * machine or against a substitute root directory. An unpackaged build leaves before the machine is
 * looked at; the namespace test, which forks, comes after the file checks. When nothing holds and
 * the user has not opted out, the result is an error whose text quotes the kernel limits found
 * under that root.
 */
#include "host/cef/sandbox/sandbox.h"

#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "base/env.h"
#include "base/text.h"

namespace host::cef::sandbox {
namespace {

constexpr base::Switch ALLOW_NO_SANDBOX{"MIRN_DESKTOP_ALLOW_NO_SANDBOX"};
constexpr char kHelperName[] = "chrome-sandbox";
constexpr int kCoreDumpFlag = 0x80;

// One kernel setting that the refusal text quotes, with a hint on how to read its value.
struct Limit {
    const char* path;
    const char* hint;
};
constexpr Limit kLimits[] = {
    {"/proc/sys/user/max_user_namespaces", "0 means disabled"},
    {"/proc/sys/kernel/unprivileged_userns_clone", "0 means disabled (Debian)"},
    {"/proc/sys/kernel/apparmor_restrict_unprivileged_userns",
     "1 means an AppArmor profile is required (Ubuntu 23.10+)"},
};

// Joining with an absolute right-hand side would discard root, so the leading slash is dropped
// first: "/tmp/t" and "/proc/sys/x" give "/tmp/t/proc/sys/x".
std::filesystem::path under(const std::filesystem::path& root, std::string_view absolute) {
    return root / std::filesystem::path(absolute).relative_path();
}

// None when the file cannot be opened or the read breaks off; an empty file gives an empty string.
std::optional<std::string> read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

// A root-owned regular file with the set-user-ID bit and some execute bit.
bool usable_helper(const std::filesystem::path& helper) {
    // stat follows symbolic links, so a link is judged by its target.
    struct stat st {};
    if (stat(helper.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_ISUID) != 0 &&
           (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::string refusal(const std::filesystem::path& helper, const std::filesystem::path& root) {
    std::string text =
        "mirn desktop player refuses to start: the browser engine cannot be sandboxed.\n"
        "\n"
        "Neither mechanism is available on this system:\n";
    text += "  - no setuid helper at " + base::to_utf8_lossy(helper.native()) +
            " (expected root-owned, mode 4755)\n";
    text += "  - unprivileged user namespaces are refused by the kernel\n";
    for (const Limit& limit : kLimits) {
        auto content = read_file(under(root, limit.path));
        // A kernel without this setting has no such file, and the line is left out.
        if (!content) continue;
        text += std::string("      ") + limit.path + " = " +
                std::string(base::trim_unicode(base::to_utf8_lossy(*content))) + " (" + limit.hint +
                ")\n";
    }
    text +=
        "\n"
        "This build renders remote web content, so running it without a\n"
        "sandbox would put the whole machine behind one browser bug.\n"
        "\n"
        "How to fix it, in order of preference:\n"
        "  - install the .deb or .rpm instead of the AppImage: they ship both\n"
        "    the setuid helper and an AppArmor profile that permits namespaces\n"
        "  - or re-enable unprivileged user namespaces on this system\n";
    text += std::string("  - or, understanding the risk, set ") + ALLOW_NO_SANDBOX.name() + "=1\n";
    return text;
}

}  // namespace

std::string Sandbox::describe() const {
    switch (kind) {
        case UserNamespaces:
            return "user namespaces";
        case Flatpak:
            return "flatpak (bubblewrap + zypak)";
        case AllowedOff:
            return "DISABLED (MIRN_DESKTOP_ALLOW_NO_SANDBOX is set)";
        case DevBuild:
            return "disabled (unpackaged dev build)";
        case SetuidHelper:
            return "setuid helper at " + base::to_utf8_lossy(helper.native());
    }
    // Reached only with a kind outside the enumerators.
    return {};
}

Probes Probes::system() {
    Probes probes;
    if (auto value = ALLOW_NO_SANDBOX.value()) probes.allow_no_sandbox = std::string(*value);
    probes.user_namespaces = user_namespaces_work;
    return probes;
}

base::Result<Sandbox> resolve(const std::filesystem::path& payload, bool packaged) {
    return resolve(payload, packaged, Probes::system());
}

base::Result<Sandbox> resolve(const std::filesystem::path& payload, bool packaged,
                              const Probes& probes) {
    // Any value other than exactly "0" accepts running without a sandbox; an unset variable does
    // not.
    bool allowed_off = probes.allow_no_sandbox && *probes.allow_no_sandbox != "0";
    // Both outcomes leave the engine's sandbox off; the opt-out only changes the posture that is
    // reported.
    if (!packaged) return Sandbox{allowed_off ? Sandbox::AllowedOff : Sandbox::DevBuild, {}};

    // With an error code, exists reports a failed lookup as false instead of throwing.
    std::error_code ec;
    if (std::filesystem::exists(under(probes.root, "/.flatpak-info"), ec))
        return Sandbox{Sandbox::Flatpak, {}};

    std::filesystem::path helper = payload / kHelperName;
    if (usable_helper(helper)) return Sandbox{Sandbox::SetuidHelper, helper};

    // An empty probe counts as a refusal, since calling an empty std::function throws.
    if (probes.user_namespaces && probes.user_namespaces())
        return Sandbox{Sandbox::UserNamespaces, {}};
    // Asked last, so a packaged build on a machine with a working mechanism stays sandboxed even
    // with the variable set.
    if (allowed_off) return Sandbox{Sandbox::AllowedOff, {}};
    return base::err(refusal(helper, probes.root));
}

std::string banner() {
    const std::string rule(60, '=');
    return "\n" + rule + "\n" + "mirn desktop: BROWSER SANDBOX DISABLED\n" + rule + "\n" +
           "The browser engine sandbox is off because MIRN_DESKTOP_ALLOW_NO_SANDBOX\n"
           "is set in this environment. Unset it to restore the sandbox, or to find\n"
           "out whether this machine can provide one at all.\n" +
           rule + "\n";
}

bool user_namespaces_work() {
    pid_t child = fork();
    if (child < 0) return false;
    // Other threads may exist: the child makes one system call and leaves without exit handlers.
    if (child == 0) _exit(unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
    int status = 0;
    // A signal can interrupt the wait before the child has ended; only that failure is worth
    // another try.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    // Zero means a normal exit with code 0. An exit code of 1 gives 0x100, and death by a signal
    // leaves its number in the low seven bits.
    return (status & ~kCoreDumpFlag) == 0;
}

}  // namespace host::cef::sandbox
