// The program as a desktop installs it: `cmake --install` of a build into a prefix of the test's
// own; the tree, the menu entry, the metadata and the icons there; the program started from that
// prefix under the X server, with its icon and its start page, reporting how it was installed;
// and the release script's output, taken by the program's own updater (an install tree of the
// version before, replaced by the package's) and by dpkg.
//
// The build installed is MIRN_TEST_INSTALL_BUILD when set (scripts/test.sh gives the plain build,
// as users build it), else this test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

// Xlib after gtest: its None and Bool macros break gtest's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "startup/page_server.h"
#include "startup/program.h"
#include "support/child.h"
#include "support/x11.h"
#include "update/plugin/manifest.h"
#include "update/plugin/updater.h"
#include "update/rig.h"
#include "update/sodium/minisign.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using startup::kDeadline;
using startup::Program;

fs::path build_dir() {
    const char* chosen = std::getenv("MIRN_TEST_INSTALL_BUILD");
    return chosen && *chosen ? fs::path(chosen) : fs::path(MIRN_BUILD_DIR);
}

// An entry of the installed build's cache ("" when it has none).
std::string cache_value(const std::string& name) {
    for (const auto& line :
         support::split_lines(support::read_text(build_dir() / "CMakeCache.txt"))) {
        if (!line.starts_with(name + ":")) continue;
        auto equals = line.find('=');
        if (equals != std::string::npos) return line.substr(equals + 1);
    }
    return {};
}

std::string version() {
    return cache_value("CMAKE_PROJECT_VERSION");
}
std::string identifier() {
    return cache_value("MIRN_APP_IDENTIFIER");
}

// `program` with `args` run to its end in `scratch`: its standard output, or what went wrong with
// its standard error.
base::Result<std::string> run(const std::string& program, std::vector<std::string> args,
                              const fs::path& scratch, std::chrono::milliseconds limit = 60s) {
    auto child = support::Child::spawn({program, std::move(args), {}}, scratch);
    if (!child) return std::move(child).take_error();
    auto status = child->wait(limit);
    if (!status) return base::err(program + ": " + status.error() + "\n" + child->err());
    if (*status != 0) {
        return base::err(program + " exited with " + std::to_string(*status) + ":\n" +
                         child->out() + child->err());
    }
    return child->out();
}

void install(const fs::path& prefix, const fs::path& scratch) {
    auto installed =
        run(MIRN_CMAKE, {"--install", build_dir().string(), "--prefix", prefix}, scratch);
    ASSERT_TRUE(installed) << installed.error();
}

std::string bytes_of(const fs::path& file) {
    return support::read_text(file);
}

std::uint32_t big_endian(std::string_view bytes, std::size_t at) {
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < 4; ++i) n = n << 8 | static_cast<unsigned char>(bytes[at + i]);
    return n;
}
std::uint32_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint32_t n = 0;
    for (std::size_t i = width; i-- > 0;) n = n << 8 | static_cast<unsigned char>(bytes[at + i]);
    return n;
}

// A PNG image's width and height; none when the bytes are no PNG image.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(std::string_view png) {
    if (png.size() < 24 || png.substr(0, 8) != "\x89PNG\r\n\x1a\n" || png.substr(12, 4) != "IHDR")
        return std::nullopt;
    return std::pair{big_endian(png, 16), big_endian(png, 20)};
}

// The square sizes a Windows icon file holds, each with whether its image is a PNG one.
std::optional<std::map<std::uint32_t, bool>> ico_sizes(std::string_view ico) {
    if (ico.size() < 6 || little_endian(ico, 0, 2) != 0 || little_endian(ico, 2, 2) != 1)
        return std::nullopt;
    std::map<std::uint32_t, bool> sizes;
    const std::uint32_t count = little_endian(ico, 4, 2);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t entry = 6 + 16 * std::size_t{i};
        if (ico.size() < entry + 16) return std::nullopt;
        const std::uint32_t width = static_cast<unsigned char>(ico[entry]);
        const std::uint32_t height = static_cast<unsigned char>(ico[entry + 1]);
        const std::uint32_t length = little_endian(ico, entry + 8, 4);
        const std::uint32_t offset = little_endian(ico, entry + 12, 4);
        if (width != height || offset > ico.size() || length > ico.size() - offset)
            return std::nullopt;
        sizes[width == 0 ? 256 : width] = png_size(ico.substr(offset, length)).has_value();
    }
    return sizes;
}

// The element types of a macOS icon file, whose own length must be the file's.
std::optional<std::set<std::string>> icns_types(std::string_view icns) {
    if (icns.size() < 8 || icns.substr(0, 4) != "icns" || big_endian(icns, 4) != icns.size())
        return std::nullopt;
    std::set<std::string> types;
    for (std::size_t at = 8; at < icns.size();) {
        if (icns.size() - at < 8) return std::nullopt;
        const std::uint32_t length = big_endian(icns, at + 4);
        if (length < 8 || length > icns.size() - at) return std::nullopt;
        types.emplace(icns.substr(at, 4));
        at += length;
    }
    return types;
}

// The keys of a desktop entry's main group.
std::map<std::string, std::string> desktop_entry(const fs::path& file) {
    std::map<std::string, std::string> keys;
    bool in_entry = false;
    for (const auto& line : support::split_lines(support::read_text(file))) {
        if (line.starts_with("[")) in_entry = line == "[Desktop Entry]";
        auto equals = line.find('=');
        if (in_entry && equals != std::string::npos)
            keys[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return keys;
}

bool executable(const fs::path& file) {
    struct stat info {};
    return stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

TEST(InstallTree, LaysOutTheProgramsWithTheirMenuEntryMetadataAndIcons) {
    auto scratch = support::ScratchDir::create();
    ASSERT_TRUE(scratch) << scratch.error();
    const fs::path prefix = scratch->path() / "prefix";
    ASSERT_NO_FATAL_FAILURE(install(prefix, scratch->path()));
    const std::string id = identifier();
    ASSERT_FALSE(id.empty()) << "no MIRN_APP_IDENTIFIER in " << build_dir();

    // The layout the programs look for, and nothing else.
    const std::set<std::string> expected = {
        "bin/mirn-desktop",
        "bin/mirn-desktop-cef-helper",
        "lib/libmirn-engine.so",
        "lib/mirn-desktop/cef/icudtl.dat",
        "lib/mirn-desktop/cef/locales/README",
        "lib/mirn-engine/web-extensions/libmirn-engine-web-extension.so",
        "share/applications/" + id + ".desktop",
        "share/doc/mirn-desktop/copyright",
        "share/icons/hicolor/32x32/apps/" + id + ".png",
        "share/icons/hicolor/128x128/apps/" + id + ".png",
        "share/icons/hicolor/128x128@2/apps/" + id + ".png",
        "share/metainfo/" + id + ".metainfo.xml",
    };
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(prefix)) {
        if (!entry.is_directory()) files.insert(fs::relative(entry.path(), prefix).string());
    }
    EXPECT_EQ(files, expected);
    for (const char* program : {"bin/mirn-desktop", "bin/mirn-desktop-cef-helper"}) {
        EXPECT_TRUE(executable(prefix / program)) << program;
        auto dynamic =
            run(TOOL_READELF, {"--dynamic", (prefix / program).string()}, scratch->path());
        ASSERT_TRUE(dynamic) << dynamic.error();
        EXPECT_NE(dynamic->find("(RUNPATH)            Library runpath: [$ORIGIN/../lib]"),
                  std::string::npos)
            << program << ":\n"
            << *dynamic;
    }

    // What the desktop reads.
    const fs::path entry = prefix / "share/applications" / (id + ".desktop");
    const fs::path metainfo = prefix / "share/metainfo" / (id + ".metainfo.xml");
    auto valid = run(TOOL_DESKTOP_FILE_VALIDATE, {entry.string()}, scratch->path());
    EXPECT_TRUE(valid) << valid.error();
    valid = run(TOOL_APPSTREAMCLI, {"validate", "--no-net", "--no-color", metainfo.string()},
                scratch->path());
    EXPECT_TRUE(valid) << valid.error();
    auto keys = desktop_entry(entry);
    EXPECT_EQ(keys["Exec"], "mirn-desktop");
    EXPECT_EQ(keys["Icon"], id);
    EXPECT_EQ(keys["Categories"], "AudioVideo;Video;Player;");
    EXPECT_EQ(keys["StartupWMClass"], "mirn-desktop");
    EXPECT_EQ(keys["X-GNOME-SingleWindow"], "true");
    const std::string meta = support::read_text(metainfo);
    for (const std::string& part :
         {"<id>" + id + "</id>", "<launchable type=\"desktop-id\">" + id + ".desktop</launchable>",
          "<release version=\"" + version() + "\" date=\""}) {
        EXPECT_NE(meta.find(part), std::string::npos) << part << " in\n" << meta;
    }

    // The installed icons and the five of the bundle, each at its size and in its format.
    for (auto [dir, size] : {std::pair{"32x32", 32u}, {"128x128", 128u}, {"128x128@2", 256u}}) {
        auto found =
            png_size(bytes_of(prefix / "share/icons/hicolor" / dir / "apps" / (id + ".png")));
        ASSERT_TRUE(found) << dir;
        EXPECT_EQ(*found, std::pair(size, size)) << dir;
    }
    const fs::path bundle = build_dir() / "icons";
    for (auto [name, size] :
         {std::pair{"32x32.png", 32u}, {"128x128.png", 128u}, {"128x128@2x.png", 256u}}) {
        auto found = png_size(bytes_of(bundle / name));
        ASSERT_TRUE(found) << name;
        EXPECT_EQ(*found, std::pair(size, size)) << name;
    }
    auto ico = ico_sizes(bytes_of(bundle / "icon.ico"));
    ASSERT_TRUE(ico) << "icon.ico is no Windows icon file";
    EXPECT_EQ(*ico,
              (std::map<std::uint32_t, bool>{{16, false}, {32, false}, {48, false}, {256, true}}));
    auto icns = icns_types(bytes_of(bundle / "icon.icns"));
    ASSERT_TRUE(icns) << "icon.icns is no macOS icon file";
    // 32 x 32 with its mask, 128 x 128 with its mask, 256 x 256 and 512 x 512.
    EXPECT_EQ(*icns, (std::set<std::string>{"il32", "l8mk", "it32", "t8mk", "ic08", "ic09"}));
}

// What the X server has of a window's class and icon.
struct WindowLook {
    std::string instance;                                        // WM_CLASS, first part
    std::vector<std::pair<unsigned long, unsigned long>> icons;  // _NET_WM_ICON's sizes
};

WindowLook look_of(support::x11::WindowId window) {
    WindowLook look;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return look;
    XClassHint hint{};
    if (XGetClassHint(display, window, &hint)) {
        look.instance = hint.res_name ? hint.res_name : "";
        XFree(hint.res_name);
        XFree(hint.res_class);
    }
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_ICON", False), 0, 1 << 24,
                           False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data && format == 32) {
        // Width, height, then that many pixels, for each image; Xlib hands 32-bit items as longs.
        const auto* items = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long at = 0; at + 2 <= count;) {
            const unsigned long width = items[at], height = items[at + 1];
            look.icons.emplace_back(width, height);
            at += 2 + width * height;
        }
    }
    if (data) XFree(data);
    XCloseDisplay(display);
    return look;
}

bool has_icon_of(const WindowLook& look, unsigned long size) {
    return std::find(look.icons.begin(), look.icons.end(), std::pair{size, size}) !=
           look.icons.end();
}

// The start page's blue buttons (Play, Sign in) somewhere in the window.
bool shows_start_page(Program& p) {
    auto image = p.x->capture(p.window);
    if (!image) return false;
    for (const auto& c : image->pixels) {
        if (c.b > 150 && c.r < 80 && c.g > 70 && c.g < 130) return true;
    }
    return false;
}

// The program in `prefix`, with `xdg_data_dirs` as where the desktop's icons are found.
startup::Launch installed_launch(const fs::path& prefix, const std::string& xdg_data_dirs,
                                 std::vector<std::string> args = {}) {
    return {.args = std::move(args),
            .env = startup::with(startup::posture_env(), {{"XDG_DATA_DIRS", xdg_data_dirs},
                                                          {"MIRN_DESKTOP_TRACE_CONSOLE", "1"}}),
            .program = (prefix / "bin/mirn-desktop").string()};
}

TEST(InstalledProgram, ShowsItsStartPageWithTheBundledIconFromABareDirectory) {
    SKIP_WITHOUT_DISPLAY();
    auto scratch = support::ScratchDir::create();
    ASSERT_TRUE(scratch) << scratch.error();
    const fs::path prefix = scratch->path() / "mirn";
    ASSERT_NO_FATAL_FAILURE(install(prefix, scratch->path()));

    // No icon theme of the desktop's knows the prefix: the window takes the bundled images.
    Program p;
    ASSERT_NO_FATAL_FAILURE(startup::start_shown(p, installed_launch(prefix, "/usr/share")));
    auto initialized = p.child->wait_for_err_line("mirn: cef initialized (", kDeadline);
    ASSERT_TRUE(initialized) << p.child->err();
    EXPECT_NE(initialized->find("helper " + (prefix / "bin/mirn-desktop-cef-helper").string() +
                                ", payload " + (prefix / "lib/mirn-desktop/cef").string() + ","),
              std::string::npos)
        << *initialized;
    ASSERT_TRUE(p.child->wait_for_err_line("mirn: cef load end, http 200", kDeadline))
        << p.child->err();
    auto lines = p.child->err_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "mirn: cef browser requested for mirn-app://localhost/"),
              lines.end())
        << p.child->err();
    EXPECT_TRUE(startup::poll_until([&] { return shows_start_page(p); }, kDeadline))
        << "the window never showed the start page's buttons\n"
        << p.child->err();

    auto look = look_of(p.window);
    auto keys = desktop_entry(prefix / "share/applications" / (identifier() + ".desktop"));
    EXPECT_EQ(look.instance, keys["StartupWMClass"]);
    EXPECT_EQ(look.icons, (std::vector<std::pair<unsigned long, unsigned long>>{
                              {32, 32}, {128, 128}, {256, 256}}));
    ASSERT_NO_FATAL_FAILURE(startup::close_by_delete(p));
}

// Posts what the bridge says of the shell.
constexpr char kIdentityPage[] = R"HTML(<!doctype html><title>identity</title><script>
  var d = window.__MIRN_DESKTOP__;
  fetch("/report", { method: "POST", body: JSON.stringify(
    d ? { appVersion: d.appVersion, capabilities: d.capabilities } : { bridge: false }) });
</script>)HTML";

TEST(InstalledProgram, ReportsTheInstallKindOfItsPrefixWithTheIconOfItsTheme) {
    SKIP_WITHOUT_DISPLAY();
    auto scratch = support::ScratchDir::create();
    ASSERT_TRUE(scratch) << scratch.error();
    const fs::path prefix = scratch->path() / ".local";
    ASSERT_NO_FATAL_FAILURE(install(prefix, scratch->path()));

    startup::PageServer server(kIdentityPage);
    Program p;
    ASSERT_NO_FATAL_FAILURE(startup::start_shown(
        p, installed_launch(prefix, (prefix / "share").string() + ":/usr/share",
                            {"--url", server.url()})));
    auto report = server.wait_for_report([](const json::Value&) { return true; }, kDeadline);
    ASSERT_TRUE(report) << "the page reported nothing\n" << p.child->err();
    ASSERT_TRUE(report->contains("capabilities")) << report->dump();
    EXPECT_EQ((*report)["appVersion"], version());
    // An install tree outside /usr/bin and /usr/local/bin installs its own updates.
    auto capabilities = json::as_string_list((*report)["capabilities"]);
    ASSERT_TRUE(capabilities) << capabilities.error();
    EXPECT_EQ(std::count(capabilities->begin(), capabilities->end(), "updates-notify-only"), 0)
        << report->dump();
    EXPECT_EQ(std::count(capabilities->begin(), capabilities->end(), "updates"), 1)
        << report->dump();

    // The theme knows the name now, from the prefix's own icons.
    auto look = look_of(p.window);
    EXPECT_TRUE(has_icon_of(look, 32) && has_icon_of(look, 128)) << look.icons.size() << " icons";
    ASSERT_NO_FATAL_FAILURE(startup::close_by_delete(p));
}

TEST(ReleaseScript, ItsPackagesAreTakenByTheUpdaterOfTheVersionBeforeAndByDpkg) {
    SKIP_WITHOUT_DISPLAY();
    auto scratch = support::ScratchDir::create();
    ASSERT_TRUE(scratch) << scratch.error();
    const fs::path dir = scratch->path();
    auto made =
        run(TOOL_MINISIGN,
            {"-G", "-W", "-p", (dir / "key.pub").string(), "-s", (dir / "key.sec").string()}, dir);
    ASSERT_TRUE(made) << made.error();

    update_test::Host host;
    const std::string base_url = host.server.url("/packages");
    auto released = run(MIRN_SOURCE_DIR "/scripts/release.sh",
                        {"--from-build", build_dir().string(), "--key", (dir / "key.sec").string(),
                         "--pubkey", (dir / "key.pub").string(), "--base-url", base_url + "/",
                         "--notes", "Faster \"start-up\".", "--out", (dir / "out").string()},
                        dir, 180s);
    ASSERT_TRUE(released) << released.error();

    const std::string v = version();
    const std::string platform = update::plugin::platform_key(false);
    const std::string name = "mirn-desktop-" + v + "-" + platform + ".tar.gz";
    const fs::path package = dir / "out" / name;
    const std::string comment = "mirn-desktop " + v + " " + platform;

    // minisign itself takes the package, with exactly the comment the updater asks for.
    auto shown = run(TOOL_MINISIGN,
                     {"-V", "-p", (dir / "key.pub").string(), "-m", package.string(), "-Q"}, dir);
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(*shown, comment + "\n");

    // The manifest, as the program's own reader has it.
    auto manifest_text = support::read_text(dir / "out/latest.json");
    auto manifest = update::plugin::read_manifest(manifest_text);
    ASSERT_TRUE(manifest) << manifest.error() << "\n" << manifest_text;
    EXPECT_EQ(manifest->version, v);
    EXPECT_EQ(manifest->notes, "Faster \"start-up\".");
    ASSERT_TRUE(manifest->pub_date);
    EXPECT_EQ(manifest->pub_date->size(), std::string("2025-06-01T12:00:00Z").size());
    auto offered = update::plugin::package_for(*manifest, platform);
    ASSERT_TRUE(offered) << offered.error();
    ASSERT_TRUE(offered->has_value()) << "no package for " << platform << "\n" << manifest_text;
    const std::string bytes = bytes_of(package);
    EXPECT_EQ((*offered)->url, base_url + "/" + name);
    EXPECT_EQ((*offered)->size, bytes.size());
    EXPECT_EQ((*offered)->signature.trusted_comment, comment);

    // An install tree of the version before, whose program (a stand-in for the build of that
    // version) says which it is as the program's start line does.
    const std::string before = v + "-rc.1";
    const fs::path tree = dir / "opt/mirn";
    const fs::path program = tree / "bin/mirn-desktop";
    ASSERT_NO_FATAL_FAILURE(install(tree, dir));
    std::ofstream(program, std::ios::trunc)
        << "#!/bin/sh\necho \"mirn: desktop run started pid=$$ version=" << before << " \" >&2\n";
    auto start_line = [&] {
        Program p;
        startup::start(p, {.env = startup::posture_env(), .program = program.string()});
        if (!p.child) return std::string("the program did not start");
        auto line = p.child->wait_for_err_line("mirn: desktop run started pid=", kDeadline);
        return line ? *line : "no start line:\n" + p.child->err();
    };
    const std::string old_line = start_line();
    EXPECT_NE(old_line.find(" version=" + before + " "), std::string::npos) << old_line;

    // Its updater takes the offer and puts the package's tree in place of its own.
    host.serve_manifest(*json::parse_strict(manifest_text));
    host.serve_package(name, bytes);
    auto updater =
        update::plugin::Updater::build({.endpoint = host.endpoint(),
                                        .pubkey = update_test::base64(bytes_of(dir / "key.pub")),
                                        .ca_file = host.server.ca_file(),
                                        .current_version = before,
                                        .platform = platform});
    ASSERT_TRUE(updater) << updater.error();
    auto offer = update_test::on_runtime(updater->check());
    ASSERT_TRUE(offer) << offer.error();
    ASSERT_TRUE(offer->has_value()) << "the updater found nothing newer than " << before;
    EXPECT_EQ((*offer)->version(), v);
    auto downloaded = update_test::on_runtime((*offer)->download([](auto, auto) {}));
    ASSERT_TRUE(downloaded) << downloaded.error();
    auto installed = (*offer)->install(
        *downloaded, {.kind = update::plugin::Target::Kind::Tree, .program = program});
    ASSERT_TRUE(installed) << installed.error();
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(dir / "opt"))
        beside.push_back(entry.path().filename());
    EXPECT_EQ(beside, std::vector<std::string>{"mirn"});
    // The new tree's program runs from there and names the new version.
    const std::string new_line = start_line();
    EXPECT_NE(new_line.find(" version=" + v + " "), std::string::npos) << new_line;

    // The Debian package: the same files under /usr, and what they need, libmpv (opened at run
    // time) and WebKitGTK (linked) among it.
    fs::path deb;
    for (const auto& entry : fs::directory_iterator(dir / "out")) {
        if (entry.path().extension() == ".deb") deb = entry.path();
    }
    ASSERT_EQ(deb.filename().string().rfind("mirn-desktop_" + v + "_", 0), 0u) << deb;
    auto info = run(TOOL_DPKG_DEB, {"--field", deb.string(), "Package", "Version", "Depends"}, dir);
    ASSERT_TRUE(info) << info.error();
    EXPECT_NE(info->find("Package: mirn-desktop\n"), std::string::npos) << *info;
    EXPECT_NE(info->find("Version: " + v + "\n"), std::string::npos) << *info;
    EXPECT_NE(info->find(" libmpv2"), std::string::npos) << *info;
    EXPECT_NE(info->find(" libwebkit2gtk-4.1-0"), std::string::npos) << *info;
    auto contents = run(TOOL_DPKG_DEB, {"--contents", deb.string()}, dir);
    ASSERT_TRUE(contents) << contents.error();
    std::set<std::string> paths;
    for (const auto& line : support::split_lines(*contents)) {
        auto at = line.find(" ./");
        if (at != std::string::npos && at + 3 < line.size()) paths.insert(line.substr(at + 3));
    }
    for (const auto& path : paths) EXPECT_TRUE(path.starts_with("usr/")) << path;
    for (const char* path : {"usr/bin/mirn-desktop", "usr/lib/libmirn-engine.so",
                             "usr/lib/mirn-desktop/cef/icudtl.dat"}) {
        EXPECT_TRUE(paths.contains(path)) << path << " not in\n" << *contents;
    }

    // Its files where dpkg puts them (overlays on /usr in a mount namespace of the program's own,
    // so that the machine's /usr stays as it is): a system package's program, which only
    // announces updates.
    const fs::path unpacked = dir / "deb-root";
    auto extracted = run(TOOL_DPKG_DEB, {"--extract", deb.string(), unpacked.string()}, dir);
    ASSERT_TRUE(extracted) << extracted.error();
    if (std::system("unshare --mount true >/dev/null 2>&1") != 0) {
        std::cout << "no mount namespace here: the package's program is not run from /usr\n";
        return;
    }
    constexpr char kUnderUsr[] =
        "for d in bin lib share; do"
        "  mount -t overlay overlay -o \"lowerdir=$1/usr/$d:/usr/$d\" \"/usr/$d\" || exit 1; "
        "done; exec /usr/bin/mirn-desktop --url \"$2\"";
    startup::PageServer server(kIdentityPage);
    Program p;
    ASSERT_NO_FATAL_FAILURE(
        startup::start(p, {.args = {"--mount", "--propagation", "private", "/bin/sh", "-c",
                                    kUnderUsr, "sh", unpacked.string(), server.url()},
                           .env = startup::posture_env(),
                           .program = "/usr/bin/unshare"}));
    auto report = server.wait_for_report([](const json::Value&) { return true; }, kDeadline);
    ASSERT_TRUE(report) << "the page reported nothing\n" << p.child->err();
    auto initialized = p.child->wait_for_err_line("mirn: cef initialized (", 1s);
    ASSERT_TRUE(initialized) << p.child->err();
    EXPECT_NE(initialized->find(", payload /usr/lib/mirn-desktop/cef,"), std::string::npos)
        << *initialized;
    auto capabilities = json::as_string_list((*report)["capabilities"]);
    ASSERT_TRUE(capabilities) << capabilities.error() << "\n" << report->dump();
    EXPECT_EQ(std::count(capabilities->begin(), capabilities->end(), "updates-notify-only"), 1)
        << report->dump();
}

}  // namespace
