#include "update/archive/extract.h"

#include <memory>
#include <string>
#include <system_error>

#include "base/text.h"
#include "update/archive/libarchive.h"

namespace update::archive {
namespace {

// libarchive refuses ".." and writes through links itself. Its flag against absolute paths cannot
// be used: the entries are written under `dir` by putting its (absolute) path in front, since
// changing the working directory would change it for every thread. Entry paths are therefore
// checked here before that, as are link targets, which libarchive leaves alone.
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

// A symbolic link's target, resolved from the link's directory, stays in the tree.
bool stays_inside(const std::filesystem::path& link, std::string_view target) {
    if (target.empty() || target.starts_with('/')) return false;
    int depth = 0;
    for (const auto& part : link.parent_path()) {
        if (part != "." && !part.empty()) ++depth;
    }
    for (const auto& part : std::filesystem::path(target)) {
        if (part == "..") {
            if (--depth < 0) return false;
        } else if (part != "." && !part.empty()) {
            ++depth;
        }
    }
    return true;
}

base::Result<void> copy_data(struct archive* in, struct archive* out) {
    for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int r = archive_read_data_block(in, &block, &size, &offset);
        if (r == ARCHIVE_EOF) return {};
        if (r < ARCHIVE_WARN) return base::err(error_of(in, "the package cannot be read"));
        if (archive_write_data_block(out, block, size, offset) < ARCHIVE_WARN)
            return base::err(error_of(out, "the package cannot be written"));
    }
}

}  // namespace

base::Result<void> extract_tar_gz(std::string_view bytes, const std::filesystem::path& dir) {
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
            archive_entry_set_hardlink(entry, (root / *target).c_str());
        } else {
            auto type = archive_entry_filetype(entry);
            if (type == AE_IFLNK) {
                const char* target = archive_entry_symlink(entry);
                if (!target || !stays_inside(*path, target)) {
                    return base::err("the package has a link that leaves the tree: " +
                                     base::quoted(path->string()));
                }
            } else if (type != AE_IFREG && type != AE_IFDIR) {
                return base::err("the package has a special file: " + base::quoted(path->string()));
            }
        }
        archive_entry_set_pathname(entry, (root / *path).c_str());
        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
            return base::err(error_of(out.get(), "the package cannot be written"));
        if (archive_entry_size(entry) > 0) {
            if (auto copied = copy_data(in.get(), out.get()); !copied) return copied;
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
            return base::err(error_of(out.get(), "the package cannot be written"));
    }
    if (archive_write_close(out.get()) < ARCHIVE_WARN)
        return base::err(error_of(out.get(), "the package cannot be written"));
    return {};
}

}  // namespace update::archive
