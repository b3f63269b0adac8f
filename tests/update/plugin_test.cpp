// The updater plug-in's parts: SemVer precedence, the manifest, minisign signatures made by the
// real minisign, the extraction of an install tree, the replacement of an AppImage and of an
// install tree, and what installs killed midway leave behind.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>

#include "support/child.h"
#include "update/archive/extract.h"
#include "update/plugin/manifest.h"
#include "update/plugin/semver.h"
#include "update/plugin/updater.h"
#include "update/rig.h"
#include "update/sodium/minisign.h"

namespace {

using namespace update_test;
using update::plugin::parse_version;
using update::plugin::precedence;
namespace fs = std::filesystem;

// Room enough for every small package of these tests to unpack.
constexpr std::uint64_t kRoom = update::plugin::MIN_UNPACK_LIMIT;

std::string file_text(const fs::path& path) {
    return support::read_text(path);
}

// The temporary stream is destroyed at the end of its statement, so the bytes are on file before
// the mode changes. chmod then sets the exact mode, which creating the file would have narrowed by
// the umask.
void write(const fs::path& path, std::string_view bytes, mode_t mode = 0644) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    chmod(path.c_str(), mode);
}

// Follows links. The mask drops the file type but keeps the set-id and sticky bits, so a regular
// file's 0100751 becomes 0751.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// The bytes of the regular files under `dir`.
std::uint64_t bytes_of(const fs::path& dir) {
    std::uint64_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file()) total += entry.file_size();
    return total;
}

// The entries of one directory, sorted.
std::vector<std::string> listing(const fs::path& dir) {
    // Directory order is unspecified, so the names are sorted to make them comparable with a fixed
    // list.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(SemVer, PrecedenceAsTheStandardOrdersIt) {
    // SemVer 2.0's own example, lowest first, and numbers longer than any machine word.
    const std::vector<std::string> ordered = {"0.1.19",
                                              "0.1.20-alpha",
                                              "0.1.20-alpha.1",
                                              "0.1.20-alpha.beta",
                                              "0.1.20-beta",
                                              "0.1.20-beta.2",
                                              "0.1.20-beta.11",
                                              "0.1.20-rc.1",
                                              "0.1.20",
                                              "0.2.0",
                                              "1.0.0",
                                              "10.0.0",
                                              "99999999999999999999.0.0"};
    // Compares each version with itself and with every later one in both directions: 13 versions
    // make 78 pairs. This catches an order that is right between neighbours but not across the
    // list.
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        auto a = parse_version(ordered[i]);
        ASSERT_TRUE(a) << ordered[i] << ": " << a.error();
        EXPECT_EQ(precedence(*a, *a), std::strong_ordering::equal) << ordered[i];
        for (std::size_t j = i + 1; j < ordered.size(); ++j) {
            auto b = parse_version(ordered[j]);
            ASSERT_TRUE(b) << ordered[j];
            // Among the pairs, "beta.2" before "beta.11" needs numeric identifiers compared as
            // numbers, since as text "11" would come first.
            EXPECT_EQ(precedence(*a, *b), std::strong_ordering::less)
                << ordered[i] << " < " << ordered[j];
            EXPECT_EQ(precedence(*b, *a), std::strong_ordering::greater)
                << ordered[j] << " > " << ordered[i];
        }
    }
    // Build metadata has no precedence.
    EXPECT_EQ(precedence(*parse_version("0.1.20+a.1"), *parse_version("0.1.20+b")),
              std::strong_ordering::equal);
    // Each entry breaks one rule, among them a leading "v", too few or too many numbers, a leading
    // zero in a number ("00.1.20", "0.1.20-01"), an empty identifier ("0.1.20-", "a..b") and a
    // blank in front.
    for (const char* bad :
         {"", "v0.1.20", "0.1", "0.1.20.1", "00.1.20", "0.01.20", "0.1.20-", "0.1.20-01",
          "0.1.20-a..b", "0.1.20+", "0.1.20-a_b", " 0.1.20", "0.1.x", "-1.0.0"}) {
        EXPECT_FALSE(parse_version(bad)) << '"' << bad << '"';
    }
    // The ban on leading zeros covers purely numeric identifiers before the plus sign. "0a" has a
    // letter and "001" is build metadata, so both are fine.
    EXPECT_TRUE(parse_version("0.1.20-0a.x-y+001.build-7"));
}

class Minisign : public WithKeys {
  protected:
    // The signer gives its public key as Base64 of the whole minisign file, so the file is decoded
    // first and parsed second. On failure the helper records it and returns an empty key, since an
    // ASSERT cannot be used in a function that returns a value.
    static update::sodium::PublicKey key(const Signer& signer) {
        auto file = update::sodium::decode_base64(signer.pubkey());
        EXPECT_TRUE(file);
        auto key = update::sodium::parse_public_key(file.value_or(""));
        EXPECT_TRUE(key) << key.error();
        return key.value_or(update::sodium::PublicKey{});
    }
    // The same two steps for a signature: Base64 of the whole file, whose own lines hold Base64
    // again.
    static update::sodium::Signature signature(const std::string& base64_file) {
        auto file = update::sodium::decode_base64(base64_file);
        EXPECT_TRUE(file);
        auto read = update::sodium::parse_signature(file.value_or(""));
        EXPECT_TRUE(read) << read.error();
        return read.value_or(update::sodium::Signature{});
    }
};

TEST_F(Minisign, VerifiesPrehashedAndLegacySignaturesOfTheRealTool) {
    const std::string package = "the package\n" + std::string(100000, 'x');
    // A legacy signature covers the content itself, a prehashed one covers its BLAKE2b hash. The
    // verifier has to tell them apart from the file alone.
    for (bool legacy : {false, true}) {
        auto made = signer_->sign(package, "mirn-desktop 0.1.20 linux-x86_64", legacy);
        ASSERT_TRUE(made) << made.error();
        auto read = signature(*made);
        EXPECT_EQ(read.prehashed, !legacy);
        EXPECT_EQ(read.trusted_comment, "mirn-desktop 0.1.20 linux-x86_64");
        auto good = update::sodium::verify(key(*signer_), read, package);
        EXPECT_TRUE(good) << good.error();

        std::string tampered = package;
        // The text is 100012 bytes long, so index 5000 lies among the x's. Flipping the lowest bit
        // turns that "x" into a "y" and leaves the length alone.
        tampered[5000] ^= 1;
        auto bad = update::sodium::verify(key(*signer_), read, tampered);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error(), "its signature does not match its content");

        // The comment is bound by the global signature.
        auto edited = read;
        // The content is untouched and its signature still matches, so the refusal must come from
        // the second signature, which covers the comment.
        edited.trusted_comment = "mirn-desktop 0.1.21 linux-x86_64";
        bad = update::sodium::verify(key(*signer_), edited, package);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error(), "the signature of its trusted comment does not match");

        // With a different key the ids already differ, and the error names both instead of
        // reporting a content that does not match.
        bad = update::sodium::verify(key(*other_signer_), read, package);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error(), "it is signed with the key " +
                                   update::sodium::key_id_text(read.key_id) +
                                   ", not with the key " +
                                   update::sodium::key_id_text(key(*other_signer_).key_id));
    }
    // The key id as minisign prints it in the public key's comment.
    auto file = update::sodium::decode_base64(signer_->pubkey());
    ASSERT_TRUE(file);
    // The id text is looked for in the decoded key file, whose comment line was written by the
    // real tool.
    EXPECT_NE(file->find(update::sodium::key_id_text(key(*signer_).key_id)), std::string::npos)
        << *file;
}

// The tool writes the id as a plain number: a key whose id starts with a zero digit is named
// with fewer than 16.
TEST(MinisignKeyId, ReadsAsTheToolPrintsIt) {
    // The bytes are read as a little-endian number, so the last one is printed first: an id that
    // ends in 0xF6 begins with "F6". With 0x06 there, the leading zero is dropped and 15 digits
    // remain.
    const struct {
        update::sodium::KeyId id;
        const char* text;
    } cases[] = {
        {{0xB7, 0xDD, 0x10, 0x28, 0x99, 0x79, 0x7D, 0xF6}, "F67D79992810DDB7"},
        {{0xB7, 0xDD, 0x10, 0x28, 0x99, 0x79, 0x7D, 0x06}, "67D79992810DDB7"},
        {{0x01, 0, 0, 0, 0, 0, 0, 0}, "1"},
        {{}, "0"},
    };
    for (const auto& c : cases) EXPECT_EQ(update::sodium::key_id_text(c.id), c.text);
}

TEST_F(Minisign, RefusesFilesThatAreNotMinisignFiles) {
    auto made = signer_->sign("x", "c");
    ASSERT_TRUE(made);
    auto file = update::sodium::decode_base64(*made);
    ASSERT_TRUE(file);
    auto lines = support::split_lines(*file);
    ASSERT_EQ(lines.size(), 4u);
    // Puts a file back together with a newline after each line, so each case below can swap or
    // leave out single lines of a good signature.
    auto joined = [](std::vector<std::string> parts) {
        std::string out;
        for (auto& p : parts) out += p + "\n";
        return out;
    };
    struct Case {
        std::string file;
        std::string error;
    };
    // The algorithm is named by the first two bytes of the decoded line. One of them is changed
    // and the line encoded again, so it keeps its length and is still Base64, and nothing but the
    // algorithm can be refused.
    std::string wrong_algorithm = lines[1];
    {
        auto bytes = update::sodium::decode_base64(lines[1]);
        ASSERT_TRUE(bytes);
        (*bytes)[1] = 'X';
        wrong_algorithm = base64(*bytes);
    }
    // Each case spoils one thing. Cutting four characters off the signature line leaves valid
    // Base64 that is three bytes short, and "AAAA" decodes to three bytes where a whole signature
    // belongs. The last case is one byte over the size limit.
    const std::vector<Case> cases = {
        {"", "a minisign signature file has four lines"},
        {joined({lines[0], lines[1], lines[2]}), "a minisign signature file has four lines"},
        {joined({"comment", lines[1], lines[2], lines[3]}),
         "the signature file does not begin with an untrusted comment"},
        {joined({lines[0], lines[1].substr(4), lines[2], lines[3]}),
         "the signature line is not valid"},
        {joined({lines[0], lines[1] + " ", lines[2], lines[3]}), "the signature line is not valid"},
        {joined({lines[0], wrong_algorithm, lines[2], lines[3]}),
         "the signature algorithm \"EX\" is not known"},
        {joined({lines[0], lines[1], "comment: c", lines[3]}),
         "the signature file has no trusted comment"},
        {joined({lines[0], lines[1], lines[2], "AAAA"}), "the global signature line is not valid"},
        {std::string(update::sodium::MAX_SIGNATURE_FILE + 1, 'x'),
         "the signature file is larger than 4096 bytes"},
    };
    for (const auto& c : cases) {
        auto read = update::sodium::parse_signature(c.file);
        ASSERT_FALSE(read) << c.file;
        EXPECT_EQ(read.error(), c.error) << c.file;
    }
    // CR LF line ends and no final line end are read alike.
    std::string crlf = lines[0] + "\r\n" + lines[1] + "\r\n" + lines[2] + "\r\n" + lines[3];
    EXPECT_TRUE(update::sodium::parse_signature(crlf));

    auto key_file = update::sodium::decode_base64(signer_->pubkey());
    ASSERT_TRUE(key_file);
    auto key_lines = support::split_lines(*key_file);
    // Whatever the first line says (minisign's wording changed between versions).
    EXPECT_TRUE(update::sodium::parse_public_key("untrusted comment: minisign public key: 1\n" +
                                                 key_lines[1] + "\n"));
    auto bad = update::sodium::parse_public_key(key_lines[1]);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "a minisign public key file has two lines");
    // A signature line is valid Base64 too, but it does not hold a public key, so decoding alone
    // must not be enough.
    bad = update::sodium::parse_public_key("c\n" + lines[1] + "\n");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "the public key line is not valid");
}

TEST(Manifest, ReadsTheOfferAndRefusesWhatItCannotUse) {
    auto signer = Signer::make();
    ASSERT_TRUE(signer) << signer.error();
    auto signature = (*signer)->sign("p", comment_for(kNext, platform()));
    ASSERT_TRUE(signature);
    // The signature was made over "p", hence the size of 1.
    Offer offer{.url = "https://updates.example/p.AppImage", .signature = *signature, .size = 1};
    json::Value good = manifest(offer);

    auto read = update::plugin::read_manifest(good.dump());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->version, kNext);
    EXPECT_EQ(read->notes, "Faster start-up.");
    EXPECT_EQ(read->pub_date, "2025-06-01T12:00:00Z");
    auto package = update::plugin::package_for(*read, platform());
    ASSERT_TRUE(package) << package.error();
    ASSERT_TRUE(*package);
    EXPECT_EQ((*package)->url, "https://updates.example/p.AppImage");
    EXPECT_EQ((*package)->size, 1u);
    EXPECT_EQ((*package)->signature.trusted_comment, comment_for(kNext, platform()));
    // A platform the manifest does not list is no error: the call succeeds and holds nothing.
    auto none = update::plugin::package_for(*read, "linux-riscv64");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    // Optional members may be null or absent; unknown members are left alone.
    json::Value lean = good;
    lean["notes"] = nullptr;
    lean.erase("pub_date");
    lean["channel"] = "beta";
    read = update::plugin::read_manifest(lean.dump());
    ASSERT_TRUE(read) << read.error();
    EXPECT_FALSE(read->notes);
    EXPECT_FALSE(read->pub_date);

    // `change` spoils one member of a good manifest, and `error` is the text after the prefix that
    // the cases share.
    struct Case {
        std::function<void(json::Value&)> change;
        std::string error;
    };
    const std::string p = "the package for " + platform();
    const std::vector<Case> top = {
        {[](json::Value& m) { m.erase("version"); }, "missing field `version`"},
        {[](json::Value& m) { m["version"] = "v0.1.20"; },
         "the version \"v0.1.20\" is not a SemVer version: it is not MAJOR.MINOR.PATCH"},
        {[](json::Value& m) { m["notes"] = 1; },
         "\"notes\": invalid type: integer `1`, expected a string"},
        {[](json::Value& m) { m.erase("platforms"); }, "missing field `platforms`"},
        {[](json::Value& m) { m["platforms"] = json::Value::array(); },
         "\"platforms\": invalid type: sequence, expected a map"},
    };
    for (const auto& c : top) {
        // A fresh copy for each case, so one change does not carry over into the next.
        json::Value changed = good;
        c.change(changed);
        auto refused = update::plugin::read_manifest(changed.dump());
        ASSERT_FALSE(refused) << changed.dump();
        EXPECT_EQ(refused.error(), "the update manifest is not valid: " + c.error);
    }
    // Written as raw text, because a parsed JSON object cannot hold the same member twice.
    auto duplicate = update::plugin::read_manifest(R"({"version":"1.0.0","version":"2.0.0"})");
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error(), "the update manifest is not valid: duplicate field `version`");

    // The allowed sizes end at 536870912 bytes, which is 512 MiB, and 536870913 is the first one
    // refused. Minus one fails earlier, as a value of the wrong type.
    const std::vector<Case> packages = {
        {[](json::Value& e) { e["url"] = "http://updates.example/p"; },
         p + " is not at an https URL: \"http://updates.example/p\""},
        {[](json::Value& e) { e["url"] = "https://"; },
         p + " is not at an https URL: \"https://\""},
        {[](json::Value& e) { e["size"] = 0; }, p + " has the size 0, not 1 to 536870912 bytes"},
        {[](json::Value& e) { e["size"] = 536870913; },
         p + " has the size 536870913, not 1 to 536870912 bytes"},
        {[](json::Value& e) { e["size"] = -1; },
         p + ": \"size\": invalid value: integer `-1`, expected u64"},
        {[](json::Value& e) { e["signature"] = "not base64!"; },
         p + " has a signature that is not Base64"},
        {[](json::Value& e) { e["signature"] = base64("untrusted comment: x\n"); },
         p + " has a signature that cannot be read: a minisign signature file has four lines"},
        {[](json::Value& e) { e.erase("url"); }, p + ": missing field `url`"},
    };
    for (const auto& c : packages) {
        json::Value changed = good;
        c.change(changed["platforms"][platform()]);
        auto manifest = update::plugin::read_manifest(changed.dump());
        // A bad package entry does not make the manifest unreadable. It is refused when
        // package_for looks at the entry of that platform.
        ASSERT_TRUE(manifest) << manifest.error();
        auto refused = update::plugin::package_for(*manifest, platform());
        ASSERT_FALSE(refused) << changed.dump();
        EXPECT_EQ(refused.error(), "the update manifest is not valid: " + c.error);
    }
}

// ---- Install trees ----

// A gzip-compressed tar written entry by entry, for archives tar itself would not make.
class Tar {
  public:
    // The archive goes into a buffer in memory, and libarchive keeps `used_` at the number of
    // bytes written so far.
    Tar() : a_(archive_write_new()) {
        archive_write_add_filter_gzip(a_);
        archive_write_set_format_pax_restricted(a_);
        archive_write_open_memory(a_, buffer_.data(), buffer_.size(), &used_);
    }
    // Freeing an archive that is still open also closes it, which may write into buffer_. The
    // members are destroyed after this body, so the buffer still exists then.
    ~Tar() { archive_write_free(a_); }
    // Like the other entry methods it returns the archive, so calls can be chained. Paths are
    // stored as given, including ones such as "../escape".
    Tar& file(const std::string& path, const std::string& content, mode_t mode = 0644) {
        return entry(path, AE_IFREG, mode, content, nullptr, nullptr);
    }
    Tar& dir(const std::string& path) { return entry(path, AE_IFDIR, 0755, "", nullptr, nullptr); }
    Tar& symlink(const std::string& path, const std::string& target) {
        return entry(path, AE_IFLNK, 0777, "", target.c_str(), nullptr);
    }
    // A hard link that carries `content`, which is written into the file it links to.
    Tar& hardlink(const std::string& path, const std::string& target,
                  const std::string& content = "") {
        return entry(path, AE_IFREG, 0644, content, nullptr, target.c_str());
    }
    Tar& fifo(const std::string& path) { return entry(path, AE_IFIFO, 0644, "", nullptr, nullptr); }
    // Closing writes the end of the tar and of the gzip stream, so it has to come before the
    // buffer is read. No entry can be added afterwards: this is the last call on an archive.
    std::string bytes() {
        archive_write_close(a_);
        return std::string(buffer_.data(), used_);
    }

  private:
    Tar& entry(const std::string& path, unsigned type, mode_t mode, const std::string& content,
               const char* symlink, const char* hardlink) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, path.c_str());
        archive_entry_set_filetype(e, type);
        archive_entry_set_perm(e, mode);
        // The size belongs to the header, so it must be set before the header is written; the data
        // follows it.
        archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
        if (symlink) archive_entry_set_symlink(e, symlink);
        if (hardlink) archive_entry_set_hardlink(e, hardlink);
        archive_write_header(a_, e);
        if (!content.empty()) archive_write_data(a_, content.data(), content.size());
        archive_entry_free(e);
        return *this;
    }
    struct archive* a_;
    // 1 MiB, the most an archive may take after compression. Even the 32 MiB of zeros used below
    // shrink far below that.
    std::vector<char> buffer_ = std::vector<char>(1 << 20);
    size_t used_ = 0;
};

TEST(Extract, UnpacksATreeAndRefusesEntriesThatLeaveIt) {
    auto scratch = support::ScratchDir::create();
    ASSERT_TRUE(scratch);
    const fs::path root = scratch->path();
    // This directory must stay empty and the secret beside it unchanged. Both are looked at after
    // each refused archive.
    fs::create_directories(root / "outside");
    // What a link that climbs out of a case's tree by one step reaches.
    write(root / "secret", "kept");

    // What tar makes of a tree: "./", "./bin/", "./bin/mirn-desktop", ...
    auto made = tarball({{"bin/mirn-desktop", "#!/bin/sh\n"},
                         {"lib/mirn-desktop/cef/icudtl.dat", "icu"},
                         {"share/", ""}});
    ASSERT_TRUE(made) << made.error();
    fs::create_directories(root / "tree");
    auto unpacked = update::archive::extract_tar_gz(*made, root / "tree", kRoom);
    ASSERT_TRUE(unpacked) << unpacked.error();
    EXPECT_EQ(file_text(root / "tree/bin/mirn-desktop"), "#!/bin/sh\n");
    // The program has to stay executable for owner, group and others, or the installed tree could
    // not be started.
    EXPECT_EQ(mode_of(root / "tree/bin/mirn-desktop") & 0111, 0111u);
    EXPECT_EQ(file_text(root / "tree/lib/mirn-desktop/cef/icudtl.dat"), "icu");
    EXPECT_TRUE(fs::is_directory(root / "tree/share"));

    // Links inside the tree are fine, and set-id bits are not kept.
    auto links = Tar()
                     .file("lib/libx.so.1", "x", 04755)
                     .symlink("lib/libx.so", "libx.so.1")
                     .symlink("bin/up", "../lib/libx.so.1")
                     .hardlink("lib/libx.copy", "lib/libx.so.1")
                     .bytes();
    fs::create_directories(root / "links");
    unpacked = update::archive::extract_tar_gz(links, root / "links", kRoom);
    ASSERT_TRUE(unpacked) << unpacked.error();
    EXPECT_EQ(fs::read_symlink(root / "links/lib/libx.so"), "libx.so.1");
    // Reading through the link shows that its relative target resolves from "bin", the folder the
    // link lies in, and not from the top of the tree.
    EXPECT_EQ(file_text(root / "links/bin/up"), "x");
    EXPECT_EQ(file_text(root / "links/lib/libx.copy"), "x");
    // The file was packed with 04755, so the set-user-id bit would show up in this mask had it
    // been kept.
    EXPECT_EQ(mode_of(root / "links/lib/libx.so.1") & 07000, 0u);

    struct Case {
        std::string name;
        std::string archive;
        std::string error;
    };
    // Every case is unpacked into its own folder directly under `root`, so one step out of it
    // reaches "outside" and "secret". In the case with the later link, "d/out" comes before "here"
    // exists, so looking at each entry just as it arrives would not show where the link ends up.
    const std::vector<Case> cases = {
        {"absolute", Tar().file((root / "outside/abs").string(), "x").bytes(),
         "the package has an absolute path: \"" + (root / "outside/abs").string() + "\""},
        {"dotdot", Tar().file("bin/../../outside/up", "x").bytes(),
         "the package has a path with \"..\": \"bin/../../outside/up\""},
        {"absolute link", Tar().symlink("lib", (root / "outside").string()).bytes(),
         "the package has a link that leaves the tree: \"lib\""},
        {"climbing link", Tar().dir("bin").symlink("bin/out", "../../outside").bytes(),
         "the package has a link that leaves the tree: \"bin/out\""},
        {"hard link out", Tar().hardlink("lib/passwd", "/etc/passwd").bytes(),
         "the package has an absolute path: \"/etc/passwd\""},
        // Lexically inside, but "here" is the root itself, so "here/.." is the root's parent.
        {"climbing through a link",
         Tar().symlink("here", ".").dir("d").symlink("d/out", "../here/..").bytes(),
         "the package has a link that leaves the tree: \"d/out\""},
        {"made to leave by a later link",
         Tar().dir("d").symlink("d/out", "../here/..").symlink("here", ".").bytes(),
         "the package has a link that leaves the tree: \"d/out\""},
        {"hard link through a link",
         Tar()
             .symlink("here", ".")
             .dir("d")
             .symlink("d/out", "../here/..")
             .hardlink("victim", "d/out/secret", "overwritten")
             .bytes(),
         "the package has a link that leaves the tree: \"victim\""},
        {"looping link", Tar().dir("d").symlink("d/loop", "../d/loop").bytes(),
         "the package has a link that loops: \"d/loop\""},
        {"fifo", Tar().fifo("bin/pipe").bytes(), "the package has a special file: \"bin/pipe\""},
        {"not an archive", "plain bytes", ""},
    };
    for (const auto& c : cases) {
        const fs::path into = root / ("case-" + c.name);
        fs::create_directories(into);
        auto refused = update::archive::extract_tar_gz(c.archive, into, kRoom);
        ASSERT_FALSE(refused) << c.name;
        // Bytes that are no archive come without an expected text, so for them just the refusal is
        // checked.
        if (!c.error.empty()) {
            EXPECT_EQ(refused.error(), c.error) << c.name;
        }
        // Checked after each case, since an error alone does not prove that nothing was written
        // before it.
        EXPECT_TRUE(listing(root / "outside").empty()) << c.name << " wrote outside the tree";
        EXPECT_EQ(file_text(root / "secret"), "kept") << c.name << " wrote outside the tree";
    }
    // Writing through a link inside the tree (one that stays in it) is refused by libarchive.
    auto through = Tar().dir("real").symlink("alias", "real").file("alias/file", "x").bytes();
    fs::create_directories(root / "through");
    EXPECT_FALSE(update::archive::extract_tar_gz(through, root / "through", kRoom));
    // The folder behind the link must not have received the file either.
    EXPECT_FALSE(fs::exists(root / "through/real/file"));
}

TEST(Extract, StopsOnceTheTreeWouldPassItsBound) {
    auto scratch = support::ScratchDir::create();
    ASSERT_TRUE(scratch);
    const std::string zeros(4 << 20, '\0');  // 4 MiB in a few KiB of gzip
    // 3000 files without content. They add no data, so a bound on data alone would let any number
    // of them through.
    Tar many;
    for (int i = 0; i < 3000; ++i) many.file("lib/empty-" + std::to_string(i), "");
    const std::string flood = many.bytes();
    const std::string bomb = Tar().file("lib/zeros", zeros).file("lib/more", zeros).bytes();
    struct Case {
        std::string name;
        std::string archive;
        std::uint64_t limit;
        bool fits;
    };
    // Each entry counts its data and a tar block of 512 bytes.
    const std::vector<Case> cases = {
        {"just fits", bomb, 2 * (zeros.size() + 512), true},
        {"one byte short", bomb, 2 * (zeros.size() + 512) - 1, false},
        {"past it on the first entry", bomb, zeros.size(), false},
        {"empty entries count", flood, 3000 * 512 - 1, false},
        {"empty entries that fit", flood, 3000 * 512, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path into = scratch->path() / c.name;
        fs::create_directories(into);
        auto unpacked = update::archive::extract_tar_gz(c.archive, into, c.limit);
        if (c.fits) {
            EXPECT_TRUE(unpacked) << unpacked.error();
            continue;
        }
        ASSERT_FALSE(unpacked);
        EXPECT_EQ(unpacked.error(), "the package unpacks to more than " + std::to_string(c.limit) +
                                        " bytes, the most its size allows");
        // A refused package may leave part of its files behind here, but what was written by then
        // still has to lie within the limit.
        EXPECT_LE(bytes_of(into), c.limit) << "it wrote past the bound";
    }
}

TEST(Replace, AnAppImageKeepsItsModeAndItsLink) {
    auto scratch = support::ScratchDir::create();
    ASSERT_TRUE(scratch);
    const fs::path dir = scratch->path();
    // An unusual mode, so a replacement that fell back on a default mode would be noticed.
    write(dir / "apps/mirn.AppImage", "old", 0751);
    fs::create_symlink(dir / "apps/mirn.AppImage", dir / "mirn");
    // The call gets the link, not the file. The file behind it has to be replaced while the link
    // itself stays a link.
    auto replaced = update::plugin::replace_appimage(dir / "mirn", "new AppImage");
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(file_text(dir / "apps/mirn.AppImage"), "new AppImage");
    EXPECT_EQ(mode_of(dir / "apps/mirn.AppImage"), 0751u);
    EXPECT_TRUE(fs::is_symlink(dir / "mirn"));
    // Also shows that no temporary file was left beside the AppImage.
    EXPECT_EQ(listing(dir / "apps"), std::vector<std::string>{"mirn.AppImage"});

    auto missing = update::plugin::replace_appimage(dir / "gone.AppImage", "x");
    ASSERT_FALSE(missing);
    // rfind with position 0 tests for a beginning. The rest of the message is left open, as it
    // gives the cause in other words.
    EXPECT_EQ(missing.error().rfind(
                  "the AppImage \"" + (dir / "gone.AppImage").string() + "\" cannot be found: ", 0),
              0u)
        << missing.error();
}

TEST(Replace, AnInstallTreeIsSwappedWhole) {
    auto scratch = support::ScratchDir::create();
    ASSERT_TRUE(scratch);
    const fs::path dir = scratch->path();
    write(dir / "mirn/bin/mirn-desktop", "old program", 0755);
    write(dir / "mirn/lib/mirn-desktop/old-file", "old");
    // The new tree has to take over the mode of the old root. 0750 differs from the usual 0755, so
    // the check below can tell.
    chmod((dir / "mirn").c_str(), 0750);
    auto package =
        tarball({{"bin/mirn-desktop", "new program"}, {"lib/mirn-desktop/new-file", "new"}});
    ASSERT_TRUE(package) << package.error();

    // The caller names the program, and the tree to replace is found from it: the folder above
    // "bin".
    auto replaced = update::plugin::replace_tree(dir / "mirn/bin/mirn-desktop", *package, kRoom);
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(file_text(dir / "mirn/bin/mirn-desktop"), "new program");
    EXPECT_EQ(file_text(dir / "mirn/lib/mirn-desktop/new-file"), "new");
    // The trees are swapped, not merged, so a file that the new package lacks is gone.
    EXPECT_FALSE(fs::exists(dir / "mirn/lib/mirn-desktop/old-file"));
    EXPECT_EQ(mode_of(dir / "mirn"), 0750u);
    EXPECT_EQ(listing(dir), std::vector<std::string>{"mirn"})
        << "the old tree or the staging was left";

    // A package without the program, or one that cannot be unpacked, leaves the tree alone.
    auto empty = tarball({{"lib/mirn-desktop/x", "x"}});
    ASSERT_TRUE(empty);
    auto refused = update::plugin::replace_tree(dir / "mirn/bin/mirn-desktop", *empty, kRoom);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the update package holds no program \"bin/mirn-desktop\"");
    // The error of the extraction is passed on behind a prefix, and the tree installed before is
    // still in place afterwards.
    refused = update::plugin::replace_tree(dir / "mirn/bin/mirn-desktop",
                                           Tar().file("../escape", "x").bytes(), kRoom);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "the update package cannot be unpacked: the package has a path with \"..\": "
              "\"../escape\"");
    EXPECT_EQ(file_text(dir / "mirn/bin/mirn-desktop"), "new program");
    EXPECT_EQ(listing(dir), std::vector<std::string>{"mirn"});

    // A package that unpacks to far more than its size allows is refused, and nothing of it
    // stays.
    const std::string bomb = Tar()
                                 .file("bin/mirn-desktop", "bomb", 0755)
                                 .file("lib/mirn-desktop/zeros", std::string(32 << 20, '\0'))
                                 .bytes();
    const std::uint64_t limit = update::plugin::unpack_limit(bomb.size());
    // Zeros compress so well that the package itself is small, and the lower bound applies instead
    // of a multiple of its size. The 32 MiB inside still go past it.
    EXPECT_EQ(limit, update::plugin::MIN_UNPACK_LIMIT);
    // The limit is 16 times the package size: 100 MiB may unpack to 1600 MiB.
    EXPECT_EQ(update::plugin::unpack_limit(std::uint64_t{100} << 20), std::uint64_t{1600} << 20);
    // Sixteen times this size does not fit in 64 bits. The result has to stop at the largest
    // value, as a wrapped product would be a wrong and possibly tiny limit.
    EXPECT_EQ(update::plugin::unpack_limit(~std::uint64_t{0} / 2), ~std::uint64_t{0});
    refused = update::plugin::replace_tree(dir / "mirn/bin/mirn-desktop", bomb, limit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "the update package cannot be unpacked: the package unpacks to "
              "more than " +
                  std::to_string(limit) + " bytes, the most its size allows");
    EXPECT_EQ(file_text(dir / "mirn/bin/mirn-desktop"), "new program");
    EXPECT_EQ(listing(dir), std::vector<std::string>{"mirn"});

    // Anything but <root>/bin/<program> beside <root>/lib/mirn-desktop is not replaced.
    write(dir / "loose/mirn-desktop", "x", 0755);
    write(dir / "nolib/bin/mirn-desktop", "x", 0755);
    // The four programs are one that is not in a "bin" folder, one whose tree has no
    // "lib/mirn-desktop", one directly under the file system's root, and a relative path.
    for (const fs::path& program : {dir / "loose/mirn-desktop", dir / "nolib/bin/mirn-desktop",
                                    fs::path("/bin/mirn-desktop"), fs::path("bin/mirn-desktop")}) {
        auto not_tree = update::plugin::replace_tree(program, *package, kRoom);
        ASSERT_FALSE(not_tree) << program;
        EXPECT_EQ(not_tree.error(),
                  "this installation cannot be updated in place: \"" + program.string() +
                      "\" does not lie in the \"bin\" folder of an install tree "
                      "beside \"lib/mirn-desktop\"; install the new version by hand");
    }
    EXPECT_EQ(file_text(dir / "nolib/bin/mirn-desktop"), "x");
}

// ---- Installs killed midway ----

// A pid that names no process any more: a child's, once reaped.
pid_t dead_pid(const fs::path& scratch) {
    auto child = support::Child::spawn({.program = "/bin/true", .args = {}, .env = {}}, scratch);
    EXPECT_TRUE(child) << child.error();
    if (!child) return 0;
    // The wait also reaps the child. Until then its pid would still name a process, if only a
    // zombie.
    EXPECT_TRUE(child->wait(30s));
    return child->pid();
}

// Bytes that do not compress, so a package is as large to unpack as to download.
std::string noise(std::size_t length, std::mt19937& random) {
    // One word more than length / 4 covers any remainder: a length of 10 takes 3 words, 12 bytes,
    // of which 10 are used.
    std::vector<std::uint32_t> words(length / 4 + 1);
    for (auto& word : words) word = static_cast<std::uint32_t>(random());
    return std::string(reinterpret_cast<const char*>(words.data()), length);
}

// The bytes of the regular files under `path` (a file or a directory), read while a child writes
// them.
std::uint64_t bytes_under(const fs::path& path) {
    // Errors are taken as codes and not as exceptions, since the child creates, renames and
    // removes files during the walk.
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(path, ec))) return fs::file_size(path, ec);
    std::uint64_t total = 0;
    for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code size_ec;
        if (it->is_regular_file(size_ec)) {
            auto size = it->file_size(size_ec);
            // A file that vanished between being listed and being measured adds nothing.
            if (!size_ec) total += size;
        }
    }
    return total;
}

// Kills the install probe `kills` times, each at a random point of an install (once the child has
// written a random share of the package under a name that starts with `marked(pid)` in `dir`),
// and answers how many names of the killed children it left there.
std::size_t kill_installs(int kills, const std::vector<std::string>& args, const fs::path& dir,
                          const std::function<std::string(pid_t)>& marked, std::uint64_t total,
                          std::mt19937& random, const fs::path& scratch) {
    // Sums up over all rounds. A single kill may land where nothing lies on disk, so callers ask
    // for more than zero, not for one leftover per kill.
    std::size_t left = 0;
    for (int i = 0; i < kills; ++i) {
        auto child = support::Child::spawn({.program = MIRN_INSTALL_PROBE, .args = args, .env = {}},
                                           scratch);
        EXPECT_TRUE(child) << child.error();
        if (!child) return left;
        const pid_t pid = child->pid();
        // Depends on the pid of this child, so what earlier children left behind neither starts
        // the kill too early nor gets counted twice.
        const std::string prefix = marked(pid);
        // At most nine tenths of the package: for 16 MiB that is 15099494 bytes. The probe
        // installs in a loop, so an amount that a poll misses in one install can be seen in the
        // next.
        const std::uint64_t share =
            std::uniform_int_distribution<std::uint64_t>(1, total * 9 / 10)(random);
        auto written = support::wait_until(
            "the probe to write " + std::to_string(share) + " bytes of an install", [&] {
                // The largest single entry counts, not the sum, as the share is meant for one
                // install.
                std::uint64_t most = 0;
                std::error_code ec;
                for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
                    if (it->path().filename().string().starts_with(prefix))
                        most = std::max(most, bytes_under(*it));
                }
                return most >= share;
            });
        EXPECT_TRUE(written) << written.error() << "\n" << child->err();
        ::kill(pid, SIGKILL);
        // Waiting reaps the child, so its pid names no process when the sweep runs. Dying from
        // SIGKILL also shows that the probe was still at work and had not ended with an error of
        // its own.
        auto status = child->wait_status(30s);
        EXPECT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL)
            << "the probe was not killed: " << child->err();
        for (const auto& name : listing(dir)) left += name.starts_with(prefix) ? 1 : 0;
    }
    return left;
}

class Killed : public ::testing::Test {
  protected:
    void SetUp() override {
        auto made = support::ScratchDir::create();
        ASSERT_TRUE(made);
        scratch_.emplace(std::move(made).value());
        // The seed is printed and kept as a test property, so a failing run can be repeated with
        // the same random numbers.
        const auto seed = std::random_device()();
        random_.seed(seed);
        RecordProperty("seed", std::to_string(seed));
        std::cerr << "random seed " << seed << "\n";
    }

    const fs::path& scratch() const { return scratch_->path(); }

    // Empty until SetUp fills it, because creating the directory can fail and the failure has to
    // be reported from there.
    std::optional<support::ScratchDir> scratch_;
    // Supplies both the content of the packages and the moments of the kills, so one seed settles
    // both.
    std::mt19937 random_;
};

TEST_F(Killed, AppImageInstallsLeaveNothingOnceSweptOrAfterTheNextInstall) {
    const fs::path dir = scratch() / "apps";
    const fs::path appimage = dir / "mirn-desktop.AppImage";
    write(appimage, "the old AppImage", 0755);
    // 16 MiB, so that writing it takes long enough for a kill to land in the middle.
    const std::string package = noise(16 << 20, random_);
    write(scratch() / "package", package);
    // Not the program's temporaries, or not of a dead run: they stay.
    const pid_t dead = dead_pid(scratch() / "true");
    // The parent of this test is running, so a temporary with its pid has to be taken for one
    // still in use.
    const std::string live = "mirn-desktop.AppImage.tmp-" + std::to_string(::getppid()) + "-7";
    // A leftover is named after the AppImage, then ".tmp-", the pid and a number. Each entry
    // misses this in one way: the pid lives, is a word or has a leading zero, the number is absent
    // or no number, or the name before or after is another.
    const std::set<std::string> others = {
        live,
        "mirn-desktop.AppImage.tmp-notes",
        "mirn-desktop.AppImage.tmp-" + std::to_string(dead),
        "mirn-desktop.AppImage.tmp-" + std::to_string(dead) + "-x",
        "mirn-desktop.AppImage.tmp-0" + std::to_string(dead) + "-1",
        "other.AppImage.tmp-" + std::to_string(dead) + "-1",
        "mirn-desktop.AppImage.old",
    };
    for (const auto& name : others) write(dir / name, "kept");
    // Its name fits a dead run exactly, but it is a directory, which the sweep has to leave alone.
    fs::create_directory(dir / ("mirn-desktop.AppImage.tmp-" + std::to_string(dead) + "-2"));
    std::set<std::string> kept = others;
    kept.insert("mirn-desktop.AppImage");
    kept.insert("mirn-desktop.AppImage.tmp-" + std::to_string(dead) + "-2");  // not a file
    auto names = [&] {
        auto all = listing(dir);
        return std::set<std::string>(all.begin(), all.end());
    };
    const std::vector<std::string> args = {"appimage", appimage.string(),
                                           (scratch() / "package").string()};
    // Ends with the dash after the pid, so pid 12 does not match the files of pid 123.
    auto marked = [](pid_t pid) {
        return "mirn-desktop.AppImage.tmp-" + std::to_string(pid) + "-";
    };

    // Killed five times, then the sweep that runs at start.
    std::size_t left =
        kill_installs(5, args, dir, marked, package.size(), random_, scratch() / "probe");
    EXPECT_GT(left, 0u) << "no kill left anything: the sweep is not put to the test";
    update::plugin::remove_leftovers(
        {.kind = update::plugin::Target::Kind::AppImage, .program = appimage});
    // Comparing the whole set checks both sides at once: the leftovers are gone and nothing else
    // went with them.
    EXPECT_EQ(names(), kept);

    // Killed five times more, then an install.
    left = kill_installs(5, args, dir, marked, package.size(), random_, scratch() / "probe");
    EXPECT_GT(left, 0u) << "no kill left anything: the sweep is not put to the test";
    // No sweep is called in this round, so the install itself has to clear away what the killed
    // ones left.
    auto replaced = update::plugin::replace_appimage(appimage, "the new AppImage");
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(names(), kept);
    EXPECT_EQ(file_text(appimage), "the new AppImage");
    EXPECT_EQ(file_text(dir / live), "kept");
}

TEST_F(Killed, InstallTreeInstallsLeaveNothingOnceSweptOrAfterTheNextInstall) {
    const fs::path program = scratch() / "mirn/bin/mirn-desktop";
    write(program, "old program", 0755);
    write(scratch() / "mirn/lib/mirn-desktop/old-file", "old");
    std::vector<std::pair<std::string, std::string>> files = {{"bin/mirn-desktop", "new program"}};
    // Eight parts of 2 MiB make 16 MiB. Random bytes hardly compress, so the package size is a
    // fair measure of how much an install writes into its staging folder.
    for (int i = 0; i < 8; ++i)
        files.emplace_back("lib/mirn-desktop/part-" + std::to_string(i), noise(2 << 20, random_));
    auto package = tarball(files);
    ASSERT_TRUE(package) << package.error();
    write(scratch() / "package", *package);

    const pid_t dead = dead_pid(scratch() / "true");
    // Near misses again: a pid that is alive, a word in its place, a pid with a letter behind it,
    // another middle part and another tree's name. "package" is the archive the probe reads and
    // has to stay as well.
    const std::set<std::string> others = {
        ".mirn.update-" + std::to_string(::getppid()),  // a live run's: this test's parent
        ".mirn.update-notes",
        ".mirn.update-" + std::to_string(dead) + "x",
        ".mirn.backup-" + std::to_string(dead),
        ".other.update-" + std::to_string(dead),
        "package",
    };
    // The staging of a run is a folder, so the near misses are folders with a file inside. The
    // package already exists as a plain file.
    for (const auto& name : others) {
        if (name != "package") write(scratch() / name / "file", "kept");
    }
    // Neither a run's nor the program's: stays whatever its name.
    write(scratch() / (".mirn.old-" + std::to_string(dead) + "-file"), "kept");
    // "true" and "probe" hold what the child processes of this test leave, so they are not part of
    // the comparison.
    auto names = [&] {
        std::set<std::string> all;
        for (const auto& name : listing(scratch()))
            if (name != "true" && name != "probe") all.insert(name);
        return all;
    };
    // The old tree of the dead run, written just below, is left out of this set on purpose: the
    // sweep has to remove it.
    std::set<std::string> kept = others;
    kept.insert("mirn");
    kept.insert(".mirn.old-" + std::to_string(dead) + "-file");
    // What a run that died after setting the old tree aside left.
    write(scratch() / (".mirn.old-" + std::to_string(dead)) / "bin/mirn-desktop", "older");

    const std::vector<std::string> args = {"tree", program.string(),
                                           (scratch() / "package").string()};
    // The staging folder lies beside the tree and not inside it, which is why the kills watch
    // scratch().
    auto marked = [](pid_t pid) { return ".mirn.update-" + std::to_string(pid); };
    std::size_t left =
        kill_installs(5, args, scratch(), marked, package->size(), random_, scratch() / "probe");
    EXPECT_GT(left, 0u) << "no kill left anything: the sweep is not put to the test";
    // The installed program is still the old one or a complete new one here. The sweep has to
    // clear the folders beside the tree and leave "mirn" itself.
    update::plugin::remove_leftovers(
        {.kind = update::plugin::Target::Kind::Tree, .program = program});
    EXPECT_EQ(names(), kept);

    left = kill_installs(5, args, scratch(), marked, package->size(), random_, scratch() / "probe");
    EXPECT_GT(left, 0u) << "no kill left anything: the sweep is not put to the test";
    // Uses the same limit as the probe, worked out from the package size. As above, this install
    // has to sweep by itself.
    auto replaced = update::plugin::replace_tree(program, *package,
                                                 update::plugin::unpack_limit(package->size()));
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(names(), kept);
    EXPECT_EQ(file_text(program), "new program");
    EXPECT_EQ(file_text(scratch() / (".mirn.update-" + std::to_string(::getppid())) / "file"),
              "kept");
}

}  // namespace
