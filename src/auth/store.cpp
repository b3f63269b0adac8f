/*
 * Keeps the session on disk as whole-file replacements and reads it back as optional records. A
 * write turns the record into JSON and hands it to replace, which clears the temporary twin, fills
 * it through write_owner_only and renames it over the target. A read goes through read_record,
 * which turns a failure into no record. install_signed_in and relinquish_stored run these steps
 * under the family lock and raise the generation first; write_stored and write_ended take no lock
 * themselves.
 */
#include "auth/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/file.h"
#include "base/io.h"
#include "base/text.h"
#include "json/json.h"

namespace auth {
namespace {

namespace fs = std::filesystem;

// Far above any session file; a larger one is not ours.
constexpr std::size_t kMaxFile = 1 << 20;

std::string shown(const fs::path& path) {
    return base::to_utf8_lossy(path.native());
}

// "auth.json" -> "auth.json.tmp": the extension "json" replaced by "json.tmp".
fs::path temporary_of(const fs::path& target) {
    fs::path temp = target;
    // The twin stays in the target's directory because rename cannot cross file systems.
    // "auth-ended.json" gets "auth-ended.json.tmp", so the two records do not share a twin.
    temp.replace_extension("json.tmp");
    return temp;
}

void remove_quietly(const fs::path& path) {
    (void)::unlink(path.c_str());
}

// Steps 2 to 5 of a replacement: the system's text of the step that failed, with `renaming` set
// when it was the rename.
base::Result<void> replace(const fs::path& target, std::string_view bytes, bool& renaming) {
    renaming = false;
    fs::path temp = temporary_of(target);
    // A twin left by an earlier failed write or a crash would stop the exclusive create.
    remove_quietly(temp);
    // A failure here leaves the target untouched. A partly written twin may remain until the next
    // call removes it above.
    if (auto written = write_owner_only(temp, bytes); !written) return written;
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        renaming = true;
        return base::err(os_error_text(errno));
    }
    return {};
}

template <class T>
std::optional<T> read_record(const fs::path& path, base::Result<T> (*read)(std::string_view)) {
    auto text = base::read_small_file(path, kMaxFile);
    if (!text) return std::nullopt;
    auto record = read(*text);
    if (!record) return std::nullopt;
    return std::move(record).value();
}

}  // namespace

std::string os_error_text(int code) {
    return base::system_error_text(code) + " (os error " + std::to_string(code) + ")";
}

base::Result<fs::path> auth_file(const framework::AppHandle& app) {
    auto dir = app.app_data_dir();
    if (!dir) return base::err("no app data directory: " + dir.error());
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return base::err("could not create " + shown(*dir) + ": " + os_error_text(ec.value()));
    // Also narrows a directory an earlier version (or the user) left wider.
    (void)::chmod(dir->c_str(), 0700);
    return *dir / AUTH_FILE;
}

fs::path ended_file(const fs::path& auth_json) {
    return auth_json.parent_path() / ENDED_FILE;
}

std::optional<StoredAuth> read_stored(const fs::path& auth_json) {
    return read_record(auth_json, &read_stored_auth);
}

std::optional<Identity> read_ended(const fs::path& ended_json) {
    return read_record(ended_json, &read_identity);
}

base::Result<void> write_owner_only(const fs::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return base::err(os_error_text(errno));
    int error = 0;
    // errno is copied at once because the close below may overwrite it. The descriptor is closed
    // whether or not the write succeeded, and the first error is the one reported.
    if (!base::write_all(fd, bytes) || ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) return base::err(os_error_text(error));
    return {};
}

base::Result<void> write_stored(const fs::path& auth_json, const StoredAuth& stored) {
    auto bytes = json::to_pretty(stored.to_json());
    if (!bytes) return base::err("could not serialize the session: " + bytes.error());
    bool renaming = false;
    auto replaced = replace(auth_json, *bytes, renaming);
    if (replaced) return {};
    // The flag decides which path the message names: the target for a failed rename, the twin for
    // an earlier step.
    if (renaming)
        return base::err("could not replace " + shown(auth_json) + ": " + replaced.error());
    return base::err("could not write " + shown(temporary_of(auth_json)) + ": " + replaced.error());
}

base::Result<void> write_ended(const fs::path& ended_json, const Identity& identity) {
    auto bytes = json::to_compact(identity.to_json());
    if (!bytes) return std::move(bytes).take_error();
    bool renaming = false;
    return replace(ended_json, *bytes, renaming);
}

base::Result<void> install_signed_in(const fs::path& auth_json, const StoredAuth& stored) {
    return with_family(auth_json, [&](Family& family) {
        // The generation moves even if the write below fails, so a refresh begun before it finds
        // its result stale. The unsaved session belongs to the old generation and goes with it.
        ++family.generation;
        family.unsaved.reset();
        remove_quietly(ended_file(auth_json));
        // The family mutex is held here and is not recursive, so nothing called from this action
        // may enter with_family again.
        return write_stored(auth_json, stored);
    });
}

Relinquished relinquish_stored(const fs::path& auth_json) {
    return with_family(auth_json, [&](Family& family) {
        ++family.generation;
        Relinquished out;
        // A rotated session that could not be written is the one the cloud knows.
        out.stored = std::exchange(family.unsaved, std::nullopt);
        // The file is consulted only when no unsaved session was waiting, and it must be read
        // before the unlink below.
        if (!out.stored) out.stored = read_stored(auth_json);
        remove_quietly(ended_file(auth_json));
        // ENOENT counts as removed, so a sign-out without a file succeeds. errno is saved before
        // the message is built, since that work may change it.
        if (::unlink(auth_json.c_str()) != 0 && errno != ENOENT) {
            const int error = errno;
            out.removed =
                base::err("could not remove " + shown(auth_json) + ": " + os_error_text(error));
        }
        return out;
    });
}

}  // namespace auth
