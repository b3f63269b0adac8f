#pragma once

// How the program was installed. The capability list of the desktop information and the update
// installer (which only announces updates to package-managed installs) both ask.

#include <filesystem>
#include <optional>

namespace commands {

class InstallKind {
  public:
    enum Kind { SystemPackage, Flatpak, AppImage, Other };

    // What the decision looks at.
    struct Facts {
        bool appimage = false;      // APPIMAGE is present (any value, the empty one too)
        bool flatpak_info = false;  // "/.flatpak-info" exists (links followed)
        std::optional<std::filesystem::path> executable;  // resolved; none when unreadable
    };

    constexpr InstallKind(Kind kind) : kind_(kind) {}  // NOLINT: a kind is an install kind
    constexpr operator Kind() const { return kind_; }  // NOLINT: switch and compare as the enum

    // This process's kind. Never fails.
    static InstallKind current();
    // AppImage, then Flatpak, then a system package when the executable lies under "/usr/bin" or
    // "/usr/local/bin" (whole path components), else Other.
    static InstallKind decide(const Facts& facts);

  private:
    Kind kind_;
};

}  // namespace commands
