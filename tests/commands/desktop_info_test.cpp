// The identity record and the install kind it depends on.
#include "commands/desktop_info.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/build_config.h"
#include "install_kind/install_kind.h"

namespace {

using commands::InstallKind;

// The first row has all three signs at once and must be an AppImage; the second drops that one and
// becomes Flatpak. Only then does the path of the executable matter.
TEST(InstallKind, DecidesAppImageThenFlatpakThenThePackagedLocations) {
    struct Case {
        // Facts a row leaves out keep their defaults, so the path rows are neither AppImage nor
        // Flatpak, and a path of nullopt stands for an unknown executable.
        InstallKind::Facts facts;
        InstallKind::Kind kind;
    };
    // A path counts when it lies anywhere below /usr/bin or /usr/local/bin, so /usr/bin/sub
    // matches. It must be absolute, and /usr/binx does not match although it begins with the same
    // characters.
    const Case cases[] = {
        {{.appimage = true, .flatpak_info = true, .executable = "/usr/bin/mirn-desktop"},
         InstallKind::AppImage},
        {{.appimage = false, .flatpak_info = true, .executable = "/usr/bin/mirn-desktop"},
         InstallKind::Flatpak},
        {{.executable = "/usr/bin/mirn-desktop"}, InstallKind::SystemPackage},
        {{.executable = "/usr/local/bin/mirn-desktop"}, InstallKind::SystemPackage},
        {{.executable = "/usr/bin/sub/mirn-desktop"}, InstallKind::SystemPackage},
        // Whole path components only.
        {{.executable = "/usr/binx/mirn-desktop"}, InstallKind::Other},
        {{.executable = "/usr/local/binaries/mirn-desktop"}, InstallKind::Other},
        {{.executable = "/opt/mirn/mirn-desktop"}, InstallKind::Other},
        {{.executable = "usr/bin/mirn-desktop"}, InstallKind::Other},
        {{.executable = std::nullopt}, InstallKind::Other},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(InstallKind::decide(c.facts), c.kind)
            << c.facts.appimage << c.facts.flatpak_info << " "
            << (c.facts.executable ? c.facts.executable->string() : "(none)");
    }
}

// The expected list with the extras of one install kind in their place. The tests compare whole
// vectors, so the order matters as much as the content.
std::vector<std::string> capabilities_with(std::vector<std::string> extra) {
    std::vector<std::string> out = {"auth",
                                    "auth-sign-in-code",
                                    "session",
                                    "youtube-trailers",
                                    "mpv",
                                    "mpv-generation",
                                    "window-controls",
                                    "updates",
                                    "updates-early-offer",
                                    "updates-diagnostics"};
    // The extras go after the ten common entries and before the last two: with
    // "updates-notify-only" alone it stands at index 10, followed by "discovery" and
    // "crash-records", 13 entries in all.
    out.insert(out.end(), extra.begin(), extra.end());
    out.insert(out.end(), {"discovery", "crash-records"});
    return out;
}

TEST(DesktopInfo, CapabilitiesFollowTheInstallKind) {
    struct Case {
        InstallKind kind;
        std::vector<std::string> capabilities;
    };
    // The two kinds that are only notified of updates are the system package and Flatpak, and
    // Flatpak alone adds "install-flatpak". AppImage and Other report the same list.
    const Case cases[] = {
        {InstallKind::SystemPackage, capabilities_with({"updates-notify-only"})},
        {InstallKind::Flatpak, capabilities_with({"updates-notify-only", "install-flatpak"})},
        {InstallKind::AppImage, capabilities_with({})},
        {InstallKind::Other, capabilities_with({})},
    };
    for (const auto& c : cases) {
        // The engine string is arbitrary here, since only the capabilities are compared.
        auto info = commands::DesktopInfo::make(c.kind, "1+chromium-2");
        EXPECT_EQ(info.capabilities, c.capabilities) << static_cast<int>(c.kind);
    }
}

TEST(DesktopInfo, ChromiumVersionIsTheTextAfterTheLastMarker) {
    struct Case {
        std::string engine;
        std::optional<std::string> chromium;
    };
    // With two markers the later one counts, so "1+chromium-2+chromium-3.4" gives "3.4". A marker
    // at the very end gives an empty string, which is not the same as having no marker and so no
    // version.
    const Case cases[] = {
        {"151.3.18+gbeff58d+chromium-151.0.7922.138", "151.0.7922.138"},
        {"1+chromium-2+chromium-3.4", "3.4"},
        {"ends+chromium-", ""},
        // An engine that is not Chromium has no Chromium version.
        {"151.3.18+webkitgtk-2.50.6", std::nullopt},
        {"unknown", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(commands::chromium_version_of(c.engine), c.chromium);
}

TEST(DesktopInfo, WritesTheExactCompactRecord) {
    auto info = commands::DesktopInfo::make(InstallKind::Flatpak,
                                            "151.3.18+gbeff58d+chromium-151.0.7922.138");
    auto text = json::to_compact(info.to_json());
    ASSERT_TRUE(text);
    // Comparing the text instead of a parsed value also fixes the order of the keys and the
    // absence of spaces.
    EXPECT_EQ(*text, std::string(R"({"bridgeVersion":1,"appVersion":")") + build_config::VERSION +
                         R"(","platform":"linux","capabilities":["auth","auth-sign-in-code",)"
                         R"("session","youtube-trailers","mpv","mpv-generation","window-controls",)"
                         R"("updates","updates-early-offer","updates-diagnostics",)"
                         R"("updates-notify-only","install-flatpak","discovery","crash-records"],)"
                         R"("chromiumVersion":"151.0.7922.138"})");
    // The version is spelled out as well, because the comparison above takes it from the build
    // configuration and would pass with any value. It has to be changed together with the
    // application's version.
    EXPECT_EQ(std::string(build_config::VERSION), "0.1.19");

    // Without a version the key is left out altogether and not written as null.
    info.chromium_version.reset();
    auto without = json::to_compact(info.to_json());
    ASSERT_TRUE(without);
    EXPECT_EQ(without->find("chromiumVersion"), std::string::npos);
}

TEST(DesktopInfo, CurrentDescribesThisProcess) {
    auto info = commands::DesktopInfo::current();
    // The install kind depends on the machine running the test, so the expected list is built from
    // the same detection. The empty engine string has no bearing on the capabilities.
    EXPECT_EQ(info.capabilities,
              commands::DesktopInfo::make(InstallKind::current(), "").capabilities);
    // The engine renders with WebKitGTK: the page is told no Chromium version.
    EXPECT_EQ(info.chromium_version, std::nullopt);
    auto text = json::to_compact(info.to_json());
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("chromiumVersion"), std::string::npos) << *text;
}

}  // namespace
