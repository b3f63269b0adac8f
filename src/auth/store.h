#pragma once

// The stored session: "auth.json" (the refresh token and identity, pretty JSON) and
// "auth-ended.json" (whose session the cloud ended, compact), side by side in the per-user
// application data directory (mode 0700). Each is replaced whole: a temporary twin
// ("auth.json.tmp") created exclusively with mode 0600, flushed, then renamed over it. Reads never
// fail: a missing or unreadable file is no record.
//
// The generation guard FAMILY counts, per "auth.json" path, the sign-ins and sign-outs of this
// run, so that a refresh that talked to the cloud meanwhile can tell its result is stale. It is
// held only for file operations, never across a network call or any other wait.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "auth/wire/wire.h"
#include "base/immortal.h"
#include "base/result.h"
#include "framework/app.h"

namespace auth {

inline constexpr char AUTH_FILE[] = "auth.json";
inline constexpr char ENDED_FILE[] = "auth-ended.json";

// What the guard keeps for one "auth.json" path.
struct Family {
    // Raised by every sign-in and sign-out; a refresh only compares it.
    std::uint64_t generation = 0;
    // A rotated session whose write failed. The cloud has retired the refresh token in the file,
    // so this one is the session: the next refresh sends it and writes it again, and a sign-out
    // logs it out. Dropped whenever the generation moves.
    std::optional<StoredAuth> unsaved;
};

class FamilyGuard {
  public:
    // Runs `action(family)` under the lock for `path` (exactly as given, not made canonical; the
    // entry starts at generation 0).
    template <class F>
    decltype(auto) with(const std::filesystem::path& path, F&& action) {
        // A plain mutex, not a base::Slot: a panic while it is held must not end sign-in for the
        // rest of the run, and the map stays valid whatever an action leaves undone.
        std::lock_guard lock(mutex_);
        return std::forward<F>(action)(families_[path.native()]);
    }

  private:
    std::mutex mutex_;
    std::map<std::string, Family, std::less<>> families_;  // guarded by mutex_
};

inline base::Immortal<FamilyGuard> FAMILY;

template <class F>
decltype(auto) with_family(const std::filesystem::path& path, F&& action) {
    return FAMILY->with(path, std::forward<F>(action));
}

// The path of "auth.json" in the application data directory, which is created (with its parents)
// when missing and set to mode 0700 on every call. "no app data directory: {}" or
// "could not create {dir}: {system text}".
base::Result<std::filesystem::path> auth_file(const framework::AppHandle& app);

// "auth-ended.json" beside `auth_json`.
std::filesystem::path ended_file(const std::filesystem::path& auth_json);

// The record, or none (missing, unreadable, not a record, empty refresh token).
std::optional<StoredAuth> read_stored(const std::filesystem::path& auth_json);
std::optional<Identity> read_ended(const std::filesystem::path& ended_json);

// Replace the file atomically. write_stored's errors: "could not serialize the session: {}",
// "could not write {tmp}: {}", "could not replace {auth.json}: {}"; write_ended's: the system's
// text alone.
base::Result<void> write_stored(const std::filesystem::path& auth_json, const StoredAuth& stored);
base::Result<void> write_ended(const std::filesystem::path& ended_json, const Identity& identity);

// Creates `path` exclusively, write-only, mode 0600, with all of `bytes`, flushed to disk; the
// system's text ("File exists (os error 17)") on failure.
base::Result<void> write_owner_only(const std::filesystem::path& path, std::string_view bytes);

// A new session from a sign-in: under FAMILY, raises the generation, removes "auth-ended.json"
// and writes "auth.json".
base::Result<void> install_signed_in(const std::filesystem::path& auth_json,
                                     const StoredAuth& stored);

// What a sign-out found and left.
struct Relinquished {
    std::optional<StoredAuth> stored;  // the session that was current; none when there was none
    // "could not remove {auth.json}: {system text}" when the file is still there, so that the
    // next start would find the session again.
    base::Result<void> removed;
};

// Forgets the session: under FAMILY, raises the generation, removes "auth-ended.json" and then
// "auth.json", and gives the session that was current.
Relinquished relinquish_stored(const std::filesystem::path& auth_json);

// The operating system's text for `code` and " (os error {code})".
std::string os_error_text(int code);

}  // namespace auth
