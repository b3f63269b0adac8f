/*
 * Builds the surroundings an update test needs: signed packages, a manifest, a host that serves
 * them, a clock the test moves and an app that uses all of these. Keys, signatures and archives
 * come from minisign and tar run as child processes in scratch directories. A test usually signs
 * bytes, registers them to get a URL, puts URL, signature and size into a manifest and serves
 * that. The clock is shared between the test and the app's tasks, so its times are atomic and its
 * tables of sleeps are guarded by a mutex. A test has to see a sleep registered before it moves
 * time past it.
 */
#include "update/rig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>

#include "events/events.h"
#include "framework/context.h"
#include "framework/testing/testing.h"
#include "state/desktop_state.h"
#include "support/wait.h"
#include "update/update.h"

namespace update_test {
namespace {

std::string read_file(const std::filesystem::path& file) {
    return support::read_text(file);
}

// False when the file could not be opened or the write failed, since either leaves the stream in a
// failed state.
bool write_file(const std::filesystem::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

// On an x86_64 machine this gives "linux-x86_64", or "linux-x86_64-appimage" for an AppImage.
std::string platform(bool appimage) {
    struct utsname names {};
    uname(&names);
    return std::string("linux-") + names.machine + (appimage ? "-appimage" : "");
}

std::string comment_for(const std::string& version, const std::string& platform_key) {
    return "mirn-desktop " + version + " " + platform_key;
}

// Encodes three bytes as four digits and pads the rest, so "Man" becomes "TWFu", "Ma" becomes
// "TWE=" and "M" becomes "TQ==". Empty input gives an empty string.
std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts to unsigned char keep bytes from 0x80 up from being sign-extended and spilling
        // ones into the neighbouring digits.
        unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
    }
    // One byte is left: its 8 bits fill one digit and the top two bits of a second. For "M" (77)
    // these are 19 and 16, "T" and "Q".
    if (i + 1 == bytes.size()) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        // Two bytes are left: 16 bits need three digits, the last one with two zero bits at its
        // end.
        unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

// Decodes up to the first character outside the alphabet, which may be padding or a line break,
// and drops bits that do not fill a byte. "TQ==" gives 12 bits: one byte, "M", and four bits left
// over.
std::string base64_decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        return c == '+' ? 62 : c == '/' ? 63 : -1;
    };
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        int v = value(c);
        if (v < 0) break;
        // Bits already written out are not cleared. They move off the top of the unsigned value,
        // where overflow is well defined, and the 0xFF mask below hides those still there.
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

// Fails in three ways: the program cannot be started, it does not end within 30 s, or it exits
// with a status other than 0. Only the last one carries the program's standard error.
base::Result<void> run(const std::string& program, std::vector<std::string> args,
                       const std::filesystem::path& scratch) {
    support::ChildSpec spec;
    spec.program = program;
    spec.args = std::move(args);
    auto child = support::Child::spawn(spec, scratch);
    if (!child) return std::move(child).take_error();
    auto status = child->wait(30s);
    if (!status) return base::err(program + ": " + status.error());
    if (*status != 0) return base::err(program + " failed: " + child->err());
    return {};
}

base::Result<std::shared_ptr<Signer>> Signer::make() {
    auto dir = support::ScratchDir::create();
    if (!dir) return std::move(dir).take_error();
    auto signer = std::make_shared<Signer>();
    // The directory stays with the signer because sign reads the secret key from it on every call.
    signer->dir_.emplace(std::move(dir).value());
    const std::filesystem::path path = signer->dir_->path();
    // With -W the secret key has no password, so neither this call nor a later signature stops at
    // a prompt.
    if (auto made =
            run("/usr/bin/minisign",
                {"-G", "-W", "-p", (path / "key.pub").string(), "-s", (path / "key.sec").string()},
                path);
        !made) {
        return std::move(made).take_error();
    }
    // The file is encoded whole, its comment line included, and not just the key line.
    signer->pubkey_ = base64(read_file(path / "key.pub"));
    return signer;
}

// Each call overwrites the same two files, "package" and "package.minisig", in the key's
// directory, so calls on one signer must not overlap even though the method is const.
base::Result<std::string> Signer::sign(std::string_view bytes, const std::string& trusted_comment,
                                       bool legacy) const {
    const auto& path = dir_->path();
    if (!write_file(path / "package", bytes)) return base::err("cannot write the package");
    std::vector<std::string> args{"-S",
                                  "-s",
                                  (path / "key.sec").string(),
                                  "-m",
                                  (path / "package").string(),
                                  "-x",
                                  (path / "package.minisig").string(),
                                  "-t",
                                  trusted_comment};
    // Inserted just behind "-S", so the options that take a value keep theirs next to them.
    if (legacy) args.insert(args.begin() + 1, "-l");
    if (auto signed_ = run("/usr/bin/minisign", std::move(args), path); !signed_)
        return std::move(signed_).take_error();
    return base64(read_file(path / "package.minisig"));
}

// Writes the files as a real tree and lets tar pack it, then returns the archive as bytes, so
// callers have no file to look after.
base::Result<std::string> tarball(const std::vector<std::pair<std::string, std::string>>& files) {
    auto dir = support::ScratchDir::create();
    if (!dir) return std::move(dir).take_error();
    auto tree = dir->path() / "tree";
    std::filesystem::create_directories(tree);
    for (const auto& [name, content] : files) {
        auto path = tree / name;
        if (name.ends_with('/')) {
            std::filesystem::create_directories(path);
            continue;
        }
        // Parents are made as needed: "lib/mirn-desktop/new-file" works without an entry for its
        // directory.
        std::filesystem::create_directories(path.parent_path());
        if (!write_file(path, content)) return base::err("cannot write " + path.string());
        if (name.starts_with("bin/")) chmod(path.c_str(), 0755);
    }
    // The archive lies beside the tree and not in it, otherwise tar would meet its own output
    // while packing.
    auto archive = dir->path() / "tree.tar.gz";
    // Changing into the tree and packing "." gives relative names such as "./bin/mirn-desktop",
    // free of the scratch path.
    if (auto made =
            run("/bin/tar", {"-czf", archive.string(), "-C", tree.string(), "."}, dir->path());
        !made) {
        return std::move(made).take_error();
    }
    return read_file(archive);
}

json::Value manifest(const Offer& offer) {
    json::Value package = json::Value::object();
    package["url"] = offer.url;
    package["signature"] = offer.signature;
    package["size"] = offer.size;
    json::Value platforms = json::Value::object();
    platforms[offer.platform] = package;
    json::Value out = json::Value::object();
    out["version"] = offer.version;
    // An offer without notes still has the key, with null as its value.
    out["notes"] = offer.notes ? json::Value(*offer.notes) : json::Value(nullptr);
    out["pub_date"] = "2025-06-01T12:00:00Z";
    out["platforms"] = platforms;
    return out;
}

void Host::serve_manifest(const json::Value& manifest) {
    serve_manifest(support::Answer{.content_type = "application/json", .body = manifest.dump()});
}

void Host::serve_manifest(support::Answer answer) {
    server.route("GET", "/desktop-beta/latest.json", std::move(answer));
}

std::string Host::serve_package(const std::string& name, std::string bytes) {
    server.route("GET", "/packages/" + name,
                 {.content_type = "application/octet-stream", .body = std::move(bytes)});
    return server.url("/packages/" + name);
}

// The length is announced before any byte is pushed, so a test that wants a complete download has
// to push exactly that many bytes and then end the stream.
std::string Host::serve_stream(const std::string& name, std::shared_ptr<support::BodyStream> stream,
                               std::uint64_t length) {
    server.route("GET", "/packages/" + name,
                 {.content_type = "application/octet-stream",
                  .stream = std::move(stream),
                  .length = length});
    return server.url("/packages/" + name);
}

// Counts requests since the host was made, so a test that reuses a host must compare with an
// earlier count.
std::size_t Host::requests_for(const std::string& path) const {
    std::size_t count = 0;
    for (const auto& request : server.requests())
        if (request.path() == path) ++count;
    return count;
}

update::Instant VirtualClock::now() const {
    return update::Instant(update::Duration(mono_.load()));
}

// The end is fixed when the sleep begins, as the virtual time at that moment plus the duration.
// The sleep is then entered in both tables and polls in real time until the virtual time gets
// there.
asio::awaitable<void> VirtualClock::sleep(update::Duration duration) const {
    const update::Instant until = now() + duration;
    struct Waiting {
        const VirtualClock& clock;
        update::Duration::rep length;
        // Runs when the coroutine's frame is destroyed as well as on a normal return, so a
        // cancelled sleep does not stay in the table as waiting.
        ~Waiting() {
            std::lock_guard lock(clock.mutex_);
            // Erasing through an iterator removes one entry. Erasing by value would remove all
            // sleeps of that length, other tasks' included.
            clock.sleeping_.erase(clock.sleeping_.find(length));
        }
    };
    {
        // The lock covers only this block. Holding it across the co_await below would keep the
        // test and other tasks out of the tables for the whole sleep.
        std::lock_guard lock(mutex_);
        sleeping_.insert(duration.count());
        // This count only grows, which lets a test tell a new sleep from an old one of the same
        // length that has not noticed its end yet.
        ++started_[duration.count()];
    }
    Waiting waiting{*this, duration.count()};
    // Polling keeps cancellation as it is for any runtime sleep.
    while (now() < until) co_await runtime::sleep(halted_.load() ? 1h : 1ms);
}

void VirtualClock::advance(update::Duration by) {
    mono_.fetch_add(by.count());
    wall_ms_.fetch_add(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(by).count()));
}

// The monotonic time stays where it is, so no sleep ends because of this call.
void VirtualClock::suspend(update::Duration by) {
    wall_ms_.fetch_add(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(by).count()));
}

std::size_t VirtualClock::sleeping(update::Duration length) const {
    std::lock_guard lock(mutex_);
    return sleeping_.count(length.count());
}

std::size_t VirtualClock::started(update::Duration length) const {
    std::lock_guard lock(mutex_);
    auto found = started_.find(length.count());
    return found == started_.end() ? 0 : found->second;
}

// Meant to come before advance: a sleep that begins after time was moved counts its full length
// from the new time and would still be waiting.
base::Result<void> VirtualClock::wait_for_sleep(update::Duration length, std::size_t count) const {
    return eventually(
        [&] { return sleeping(length) >= count; },
        std::to_string(count) + " sleep(s) of " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(length).count()) +
            " ms");
}

StderrCapture::StderrCapture() {
    auto dir = std::filesystem::temp_directory_path();
    std::string pattern = (dir / "mirn-update-stderr-XXXXXX").string();
    // mkstemp replaces the X characters in the buffer with the name it chose, so the path is taken
    // from the buffer only afterwards.
    int fd = mkstemp(pattern.data());
    file_ = pattern;
    // The old standard error is kept under another descriptor before number 2 is pointed at the
    // file. This works for the whole process, whichever way a line is written.
    saved_ = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
}

StderrCapture::~StderrCapture() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    // With an error code, remove reports a failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    std::filesystem::remove(file_, ec);
}

// Reads the file from its start on each call, so the lines returned earlier come again, followed
// by newer ones.
std::vector<std::string> StderrCapture::update_lines() const {
    std::vector<std::string> out;
    for (auto& line : support::split_lines(read_file(file_)))
        if (line.starts_with("mirn-update: ")) out.push_back(line);
    return out;
}

App make_app(const Host& host, const Signer& signer, std::shared_ptr<const update::Clock> clock,
             const std::filesystem::path& program) {
    framework::Config config;
    config.product_name = "mirn-desktop";
    config.version = kRunning;
    config.identifier = "dev.mirn.desktop.update-test";
    auto app = framework::testing::headless_app(framework::Context(config, framework::Assets()),
                                                nullptr, program);
    // The manager gets the host's address, its certificate file and the signer's public key, so it
    // accepts what this signer signs and no public service is contacted.
    update::Seams seams{.endpoint = host.endpoint(),
                        .pubkey = signer.pubkey(),
                        .ca_file = host.server.ca_file(),
                        .clock = std::move(clock)};
    auto state =
        std::make_shared<DesktopState>(std::make_shared<events::EventPump>(),
                                       std::make_shared<update::UpdateManager>(seams), nullptr);
    // The state is handed to the app and also returned, so the test and the commands work on the
    // same manager.
    app.manage(state);
    return {app, state};
}

base::Result<void> eventually(const std::function<bool()>& done, const std::string& what) {
    return support::wait_until(what, done);
}

}  // namespace update_test
