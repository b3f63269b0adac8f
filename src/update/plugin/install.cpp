// Putting a verified package in place of the running installation. Whatever fails, the
// installation that runs stays whole: an AppImage is replaced by one rename, an install tree by
// one exchange of two directories (or, where the file system cannot exchange, two renames that
// are undone when the second fails).
//
// An install killed midway leaves what it was writing beside the installation, under names that
// carry its pid: the AppImage's "<name>.tmp-<pid>-<n>" (base::write_file_atomic), an install
// tree's ".<root>.update-<pid>" and ".<root>.old-<pid>". Each install, and each start, removes
// those of runs that no longer run.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "base/file.h"
#include "base/io.h"
#include "base/text.h"
#include "update/archive/extract.h"
#include "update/plugin/updater.h"

namespace update::plugin {
namespace {

namespace fs = std::filesystem;

std::string path_text(const fs::path& path) {
    return base::quoted(path.string());
}

base::Error system_failure(std::string what, int error) {
    return base::err(std::move(what) + ": " + base::system_error_text(error));
}

void sync_directory(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// Everything written under `dir` reaches the disk before the tree is swapped in.
base::Result<void> sync_tree(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return system_failure("could not open " + path_text(dir), errno);
    int error = ::syncfs(fd) == 0 ? 0 : errno;
    ::close(fd);
    if (error != 0) return system_failure("could not flush " + path_text(dir), error);
    return {};
}

void remove_quietly(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) {
        base::log_line("mirn-update: could not remove ", path_text(dir), ": ",
                       base::escaped(ec.message()));
    }
}

// Beside the install tree `root`, named for the run `pid`: the package unpacked ("update"), or
// the old tree set aside ("old").
fs::path beside(const fs::path& root, std::string_view what, pid_t pid) {
    return root.parent_path() /
           ("." + root.filename().string() + "." + std::string(what) + "-" + std::to_string(pid));
}

constexpr std::string_view kBesideKinds[] = {"update", "old"};

// The install tree's root when `program` lies in its "bin" beside "lib/mirn-desktop".
std::optional<fs::path> tree_root(const fs::path& program) {
    const fs::path bin = program.parent_path();
    const fs::path root = bin.parent_path();
    std::error_code ec;
    if (!program.is_absolute() || bin.filename() != "bin" || root == root.root_path() ||
        !fs::is_directory(root / "lib" / "mirn-desktop", ec)) {
        return std::nullopt;
    }
    return root;
}

// The trees that installs of dead runs left beside `root`.
void remove_tree_leftovers(const fs::path& root) {
    const std::string prefix = "." + root.filename().string() + ".";
    std::error_code ec;
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(root.parent_path(), ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        std::string_view rest = std::string_view(name).substr(prefix.size());
        for (std::string_view kind : kBesideKinds) {
            if (!rest.starts_with(kind) || rest.substr(kind.size(), 1) != "-") continue;
            auto pid = base::pid_in_name(rest.substr(kind.size() + 1));
            struct stat info {};
            if (pid && !base::pid_alive(*pid) && ::lstat(it->path().c_str(), &info) == 0 &&
                S_ISDIR(info.st_mode)) {
                stale.push_back(it->path());
            }
        }
    }
    for (const auto& dir : stale) remove_quietly(dir);
}

// `staged` takes the place of `root`; the tree that was there ends up under `staged`'s name.
base::Result<void> swap_in(const fs::path& staged, const fs::path& root) {
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) == 0)
        return {};
    if (errno != EINVAL && errno != ENOSYS)
        return system_failure("could not swap in the new install tree", errno);
    // No exchange on this file system: the old tree steps aside first.
    fs::path aside = beside(root, "old", ::getpid());
    remove_quietly(aside);
    if (::rename(root.c_str(), aside.c_str()) != 0)
        return system_failure("could not move the old install tree aside", errno);
    if (::rename(staged.c_str(), root.c_str()) != 0) {
        int error = errno;
        (void)::rename(aside.c_str(), root.c_str());
        return system_failure("could not move the new install tree in place", error);
    }
    if (::rename(aside.c_str(), staged.c_str()) != 0) remove_quietly(aside);
    return {};
}

}  // namespace

base::Result<void> replace_appimage(const fs::path& appimage, std::string_view bytes) {
    std::error_code ec;
    // Through a link to the file itself, so the link the user made stays as it is.
    fs::path file = fs::canonical(appimage, ec);
    if (ec)
        return base::err("the AppImage " + path_text(appimage) +
                         " cannot be found: " + base::escaped(ec.message()));
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0)
        return system_failure("the AppImage " + path_text(file), errno);
    if (!S_ISREG(info.st_mode))
        return base::err("the AppImage " + path_text(file) + " is not a file");
    auto written = base::write_file_atomic(file, bytes, info.st_mode & 07777, true);
    (void)base::remove_stale_temps(file);
    if (!written)
        return base::err("could not replace the AppImage " + path_text(file) + ": " +
                         written.error());
    return {};
}

base::Result<void> replace_tree(const fs::path& program, std::string_view bytes,
                                std::uint64_t max_unpacked) {
    const auto found = tree_root(program);
    if (!found) {
        return base::err("this installation cannot be updated in place: " + path_text(program) +
                         " does not lie in the \"bin\" folder of an install tree beside "
                         "\"lib/mirn-desktop\"; install the new version by hand");
    }
    const fs::path& root = *found;
    struct stat info {};
    if (::stat(root.c_str(), &info) != 0)
        return system_failure("the install tree " + path_text(root), errno);

    const fs::path staged = beside(root, "update", ::getpid());
    remove_quietly(staged);
    // Whatever the install comes to, nothing of a dead run's stays either.
    struct Sweep {
        const fs::path& root;
        ~Sweep() { remove_tree_leftovers(root); }
    } sweep{root};
    if (::mkdir(staged.c_str(), 0700) != 0)
        return system_failure("could not create " + path_text(staged), errno);
    auto fail = [&](base::Error error) {
        remove_quietly(staged);
        return error;
    };
    if (auto unpacked = archive::extract_tar_gz(bytes, staged, max_unpacked); !unpacked)
        return fail(base::err("the update package cannot be unpacked: " + unpacked.error()));
    struct stat new_program {};
    const fs::path inside = staged / "bin" / program.filename();
    if (::lstat(inside.c_str(), &new_program) != 0 || !S_ISREG(new_program.st_mode) ||
        (new_program.st_mode & 0111) == 0) {
        return fail(base::err("the update package holds no program \"bin/" +
                              base::escaped(program.filename().string()) + "\""));
    }
    if (::chmod(staged.c_str(), info.st_mode & 07777) != 0)
        return fail(system_failure("could not set the mode of " + path_text(staged), errno));
    if (auto synced = sync_tree(staged); !synced) return fail(std::move(synced).take_error());
    if (auto swapped = swap_in(staged, root); !swapped)
        return fail(std::move(swapped).take_error());
    sync_directory(root.parent_path());
    // The running program keeps what it has open of the old tree; nothing opens it by name again.
    remove_quietly(staged);
    return {};
}

void remove_leftovers(const Target& target) {
    if (target.kind == Target::Kind::AppImage) {
        std::error_code ec;
        fs::path file = fs::canonical(target.program, ec);
        if (!ec) (void)base::remove_stale_temps(file);
        return;
    }
    if (auto root = tree_root(target.program)) remove_tree_leftovers(*root);
}

}  // namespace update::plugin
