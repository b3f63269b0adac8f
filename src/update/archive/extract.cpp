#include "update/archive/extract.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "update/archive/libarchive.h"

namespace update::archive {
namespace {

// libarchive refuses ".." and writes through links itself. Its flag against absolute paths cannot
// be used: the entries are written under `dir` by putting its (absolute) path in front, since
// changing the working directory would change it for every thread. Entry paths are therefore
// checked here before that, as are the targets of links, which libarchive leaves alone.
constexpr int kFlags =
    ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_TIME;

using Reader = std::unique_ptr<struct archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<struct archive, decltype(&archive_write_free)>;

std::string error_of(struct archive* a, std::string_view what) {
    const char* text = archive_error_string(a);
    return std::string(what) + (text ? ": " + base::escaped(text) : std::string());
}

// The entry's path inside the tree, without leading "./"; an empty path is the root itself.
base::Result<std::filesystem::path> inside(const char* raw, std::string_view what) {
    if (!raw) return base::err("the package has an entry without a " + std::string(what));
    std::string_view text(raw);
    if (text.starts_with('/'))
        return base::err("the package has an absolute path: " + base::quoted(text));
    std::filesystem::path path;
    for (const auto& part : std::filesystem::path(text)) {
        if (part == "..")
            return base::err("the package has a path with \"..\": " + base::quoted(text));
        if (part == "." || part.empty()) continue;
        path /= part;
    }
    return path;
}

// How many links one walk follows before it counts as a loop (the kernel's limit).
constexpr int kMaxLinks = 40;

enum class Walk { Inside, Leaves, Loops };

// Walks `path`, relative to the tree's root, as the kernel would, following the tree's own links
// (the last component's only when `follow_last`): it leaves the tree when it climbs above the root
// or meets an absolute link. A name lexically inside can still leave through a link ("here" -> "."
// makes "d/../here/.." the root's parent), so links are read, not judged by name. Below a missing
// entry the rest is walked by name.
Walk walk(const std::filesystem::path& root, std::string_view path, bool follow_last) {
    std::vector<std::string> at;   // real directories from the root down
    std::deque<std::string> rest;  // components still to walk
    auto prepend = [&rest](std::string_view text) {
        std::vector<std::string> parts;
        for (const auto& part : std::filesystem::path(text)) parts.push_back(part.string());
        rest.insert(rest.begin(), parts.begin(), parts.end());
    };
    prepend(path);
    int links = 0;
    while (!rest.empty()) {
        std::string part = std::move(rest.front());
        rest.pop_front();
        if (part.empty() || part == "." || part == "/") continue;
        if (part == "..") {
            if (at.empty()) return Walk::Leaves;
            at.pop_back();
            continue;
        }
        std::filesystem::path here = root;
        for (const auto& dir : at) here /= dir;
        here /= part;
        struct stat info {};
        bool last = rest.empty();
        if (::lstat(here.c_str(), &info) == 0 && S_ISLNK(info.st_mode) && (follow_last || !last)) {
            if (++links > kMaxLinks) return Walk::Loops;
            char target[PATH_MAX];
            ssize_t n = ::readlink(here.c_str(), target, sizeof(target));
            if (n <= 0 || n == static_cast<ssize_t>(sizeof(target)) || target[0] == '/')
                return Walk::Leaves;
            prepend(std::string_view(target, static_cast<std::size_t>(n)));
            continue;
        }
        at.push_back(std::move(part));
    }
    return Walk::Inside;
}

base::Result<void> stays_inside(const std::filesystem::path& root,
                                const std::filesystem::path& link, bool follow_last) {
    switch (walk(root, link.string(), follow_last)) {
        case Walk::Inside:
            return {};
        case Walk::Leaves:
            return base::err("the package has a link that leaves the tree: " +
                             base::quoted(link.string()));
        case Walk::Loops:
            return base::err("the package has a link that loops: " + base::quoted(link.string()));
    }
    return {};
}

// Every symbolic link of the unpacked tree leads to a place inside it. Checked once the whole
// tree is there: a later entry can change where an earlier link leads.
base::Result<void> links_stay_inside(const std::filesystem::path& root) {
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (!it->is_symlink(ec)) continue;
        if (auto inside = stays_inside(root, it->path().lexically_relative(root), true); !inside) {
            return inside;
        }
    }
    if (ec) return base::err("the unpacked package cannot be read: " + base::escaped(ec.message()));
    return {};
}

// What an entry costs beside its data: the tar block of its header.
constexpr std::uint64_t kEntryCost = 512;

// How much of the bound the tree has used.
struct Budget {
    std::uint64_t limit;
    std::uint64_t used = 0;

    base::Result<void> take(std::uint64_t bytes) {
        if (bytes > limit - used) {
            return base::err("the package unpacks to more than " + std::to_string(limit) +
                             " bytes, the most its size allows");
        }
        used += bytes;
        return {};
    }
};

// The entry's data, within what the header announced (already taken from the budget).
base::Result<void> copy_data(struct archive* in, struct archive* out, std::uint64_t announced) {
    std::uint64_t copied = 0;
    for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int r = archive_read_data_block(in, &block, &size, &offset);
        if (r == ARCHIVE_EOF) return {};
        if (r < ARCHIVE_WARN) return base::err(error_of(in, "the package cannot be read"));
        // libarchive keeps to the header's size; this only makes sure of it.
        copied += size;
        if (copied > announced) return base::err("the package has an entry longer than it says");
        if (archive_write_data_block(out, block, size, offset) < ARCHIVE_WARN)
            return base::err(error_of(out, "the package cannot be written"));
    }
}

}  // namespace

base::Result<void> extract_tar_gz(std::string_view bytes, const std::filesystem::path& dir,
                                  std::uint64_t max_bytes) {
    std::error_code ec;
    auto root = std::filesystem::canonical(dir, ec);
    if (ec) return base::err("the directory " + base::quoted(dir.string()) + " cannot be resolved");

    Reader in(archive_read_new(), archive_read_free);
    Writer out(archive_write_disk_new(), archive_write_free);
    if (!in || !out) return base::err("libarchive cannot start");
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    archive_write_disk_set_options(out.get(), kFlags);
    if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return base::err(error_of(in.get(), "the package is not a gzip-compressed tar"));

    Budget budget{max_bytes};
    for (;;) {
        struct archive_entry* entry = nullptr;
        int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return base::err(error_of(in.get(), "the package cannot be read"));

        auto path = inside(archive_entry_pathname(entry), "path");
        if (!path) return std::move(path).take_error();
        if (path->empty()) continue;  // "./": the root, which exists
        if (const char* hardlink = archive_entry_hardlink(entry)) {
            auto target = inside(hardlink, "link target");
            if (!target) return std::move(target).take_error();
            // A hard link made through a symbolic link could reach a file outside.
            if (walk(root, target->string(), false) != Walk::Inside) {
                return base::err("the package has a link that leaves the tree: " +
                                 base::quoted(path->string()));
            }
            archive_entry_set_hardlink(entry, (root / *target).c_str());
        } else {
            // Where symbolic links lead is checked once the whole tree is there.
            auto type = archive_entry_filetype(entry);
            if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
                return base::err("the package has a special file: " + base::quoted(path->string()));
            }
        }
        // Before anything of the entry is written, whatever its data turns out to be.
        const la_int64_t announced = archive_entry_size(entry);
        const std::uint64_t size = announced > 0 ? static_cast<std::uint64_t>(announced) : 0;
        if (auto taken = budget.take(kEntryCost); !taken) return taken;
        if (auto taken = budget.take(size); !taken) return taken;
        archive_entry_set_pathname(entry, (root / *path).c_str());
        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
            return base::err(error_of(out.get(), "the package cannot be written"));
        if (size > 0) {
            if (auto copied = copy_data(in.get(), out.get(), size); !copied) return copied;
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
            return base::err(error_of(out.get(), "the package cannot be written"));
    }
    if (archive_write_close(out.get()) < ARCHIVE_WARN)
        return base::err(error_of(out.get(), "the package cannot be written"));
    return links_stay_inside(root);
}

}  // namespace update::archive
