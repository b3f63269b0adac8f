/*
 * Takes an update from the configured key to the installed package. Updater::build reads the key
 * and the running version once into a Context, which the updater and its offers then share
 * read-only. check fetches the manifest and yields an Update for a newer version, and that Update
 * downloads, verifies and installs its package. download and install both go through verify, so
 * install does not depend on where its bytes came from. The failure texts of check and download
 * begin with fixed prefixes that unreachable reads back, so their wording is part of the logic.
 */
#include "update/plugin/updater.h"

#include <sys/utsname.h>

#include <algorithm>
#include <limits>

#include "base/text.h"
#include "http/client.h"
#include "update/sodium/minisign.h"

namespace update::plugin {

// Held through shared_ptr<const Context>, so an offer stays usable after its Updater is gone.
struct Context {
    Settings settings;
    Version current;
    sodium::PublicKey key;
    http::Client client;
};

namespace {

// unreachable matches on these prefixes followed by NO_RESPONSE, so check and download must build
// their errors from them, and NO_RESPONSE must stay equal to the start of the HTTP client's text
// for a request error.
constexpr std::string_view MANIFEST_FAILED = "could not read the update manifest: ";
constexpr std::string_view DOWNLOAD_FAILED = "could not download the update: ";
// The text of an error that got no response (http::Error::Kind::Request).
constexpr std::string_view NO_RESPONSE = "error sending request";

// The text of a failed or refused response.
std::string failure(http::Outcome& reply) {
    // Without a response the error has its own text; a response that was not a success has only
    // its status and URL, from which an error text is made.
    if (!reply) return reply.error().text();
    return http::Error::status(reply.value().status, reply.value().url).text();
}

bool follows(std::string_view text, std::string_view prefix, std::string_view next) {
    return text.starts_with(prefix) && text.substr(prefix.size()).starts_with(next);
}

}  // namespace

bool unreachable(std::string_view failure) {
    return follows(failure, MANIFEST_FAILED, NO_RESPONSE) ||
           follows(failure, DOWNLOAD_FAILED, NO_RESPONSE);
}

std::string platform_key(bool appimage) {
    struct utsname names {};
    // If uname fails the key is still formed, as "linux-unknown", and gets a package only if a
    // manifest lists that name.
    std::string machine = ::uname(&names) == 0 ? names.machine : "unknown";
    return "linux-" + machine + (appimage ? "-appimage" : "");
}

base::Result<Updater> Updater::build(Settings settings) {
    auto file = sodium::decode_base64(settings.pubkey);
    if (!file) return base::err("the update public key is not Base64");
    auto key = sodium::parse_public_key(*file);
    if (!key) return base::err("the update public key cannot be read: " + key.error());
    auto current = parse_version(settings.current_version);
    if (!current) {
        return base::err("the running version " + base::quoted(settings.current_version) +
                         " is not a SemVer version: " + current.error());
    }
    auto client =
        http::Client::build({.headers_timeout = settings.timeout, .ca_file = settings.ca_file});
    if (!client) return base::err("could not start the HTTP client: " + client.error());
    // The settings are moved only now, after the client and the error texts have read them;
    // nothing below may use `settings`.
    auto context = std::make_shared<Context>(
        Context{std::move(settings), std::move(current).value(), *key, std::move(client).value()});
    return Updater(std::move(context));
}

asio::awaitable<base::Result<std::optional<Update>>> Updater::check() const {
    // The copy keeps the Context alive while the coroutine is suspended, even if the Updater goes
    // away meanwhile. It is made when the coroutine first runs, so the Updater must still exist
    // then.
    auto context = context_;
    // Named before the co_await (the g++ 12 note in runtime/runtime.h).
    http::Request request{.url = context->settings.endpoint, .max_body = MAX_MANIFEST};
    auto reply = co_await context->client.send(std::move(request));
    if (!reply || !reply->success())
        co_return base::err(std::string(MANIFEST_FAILED) + failure(reply));
    auto manifest = read_manifest(reply->body);
    if (!manifest) co_return std::move(manifest).take_error();
    // Tested before the platform is looked up, so a missing package is an error only for a newer
    // version. With 1.2.0 running, an offered "1.2.0+b" ranks equal and gives none.
    if (precedence(manifest->parsed, context->current) != std::strong_ordering::greater)
        co_return std::optional<Update>();
    auto package = package_for(*manifest, context->settings.platform);
    if (!package) co_return std::move(package).take_error();
    if (!*package) {
        co_return base::err("version " + base::escaped(manifest->version) +
                            " offers no package for " + context->settings.platform);
    }
    Update update;
    update.context_ = context;
    update.version_ = std::move(manifest->version);
    update.notes_ = std::move(manifest->notes);
    update.pub_date_ = std::move(manifest->pub_date);
    update.package_ = std::move(**package);
    co_return std::optional<Update>(std::move(update));
}

asio::awaitable<base::Result<std::string>> Update::download(ProgressFn on_progress) const {
    auto context = context_;
    // A reference into this Update, which verify also reads after the co_await: the Update must
    // outlive the download, as the context copy does not cover it.
    const Package& package = package_;
    http::Request request{.url = package.url, .max_body = package.size};
    request.on_chunk = [on_progress = std::move(on_progress)](
                           std::string_view chunk,
                           std::optional<std::uint64_t> total) -> base::Result<void> {
        // An empty on_progress is allowed; calling an empty std::function would throw.
        if (on_progress) on_progress(chunk.size(), total);
        return {};
    };
    auto reply = co_await context->client.send(std::move(request));
    if (!reply || !reply->success())
        co_return base::err(std::string(DOWNLOAD_FAILED) + failure(reply));
    std::string bytes = std::move(reply->body);
    // max_body only limits the body from above, so one that is too short is caught here and
    // reported by its length, not as a bad signature.
    if (bytes.size() != package.size) {
        co_return base::err("the update package has " + std::to_string(bytes.size()) +
                            " bytes, not the " + std::to_string(package.size) +
                            " the manifest announced");
    }
    if (auto verified = verify(bytes); !verified) co_return std::move(verified).take_error();
    co_return bytes;
}

base::Result<void> Update::verify(std::string_view bytes) const {
    const auto& signature = package_.signature;
    // This has to come first: until the global signature is checked, the trusted comment is merely
    // text taken from the unsigned manifest.
    if (auto checked = sodium::verify(context_->key, signature, bytes); !checked)
        return base::err("the update package is not trusted: " + checked.error());
    // Uses the manifest's version text exactly as written, so "1.2.0" and "1.2.0+a" need different
    // comments although their precedence is equal.
    const std::string expected = "mirn-desktop " + version_ + " " + context_->settings.platform;
    if (signature.trusted_comment != expected) {
        return base::err("the update package is not trusted: it is signed for " +
                         base::quoted(signature.trusted_comment) + ", not for " +
                         base::quoted(expected));
    }
    return {};
}

base::Result<void> Update::install(std::string_view bytes, const Target& target) const {
    if (auto verified = verify(bytes); !verified) return verified;
    // An AppImage is written as it is, so only a tree, which is unpacked, needs a limit.
    return target.kind == Target::Kind::AppImage
               ? replace_appimage(target.program, bytes)
               : replace_tree(target.program, bytes, unpack_limit(package_.size));
}

std::uint64_t unpack_limit(std::uint64_t size) {
    // Dividing first avoids a product that wraps round. A size of 1000 gives 16000 and is raised
    // to the minimum of 1048576; from 65536 bytes on the ratio decides.
    if (size > std::numeric_limits<std::uint64_t>::max() / UNPACK_RATIO)
        return std::numeric_limits<std::uint64_t>::max();
    return std::max(size * UNPACK_RATIO, MIN_UNPACK_LIMIT);
}

}  // namespace update::plugin
