/*
 * Makes the run's invoke key, turns command names into permission names, and reads page assets out
 * of a resource bundle. A lookup in `Assets::get` normalises the path, fetches the bytes, then
 * picks the MIME type from the extension, and that type decides whether the asset carries the
 * bundle's CSP. A returned `Asset` holds its own reference to the bytes. An absent asset is an
 * empty optional, while missing randomness or a malformed command name panics.
 */
#include "framework/context.h"

#include <gio/gio.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "base/panic.h"
#include "framework/names.h"
#include "url/url.h"

namespace framework {
namespace {

// Gives 32 random bytes as 64 lowercase hex digits, high half first: the byte 0xA7 becomes "a7".
std::string random_key() {
    std::array<unsigned char, 32> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on from `filled` until the array is full.
        ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            base::panic("no randomness for the invoke key");
        }
        filled += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string key;
    key.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        key += kHex[b >> 4];
        key += kHex[b & 0xF];
    }
    return key;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

bool is_command_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

std::string allow_permission(std::string_view command) {
    if (!is_command_name(command)) {
        base::panic("no permission names `" + std::string(command) + "`: it is no command name");
    }
    std::string name = "allow-";
    // No command name holds a dash, so the swap loses nothing and two commands never share a
    // permission.
    for (char c : command) name += c == '_' ? '-' : c;
    return name;
}

Asset::Asset(std::shared_ptr<GBytes> data, std::string mime_type, std::optional<std::string> csp)
    : data_(std::move(data)), mime_type_(std::move(mime_type)), csp_(std::move(csp)) {}

// The view points into the GBytes, so it is valid only while this asset or another holder keeps a
// reference.
std::string_view Asset::bytes() const {
    gsize size = 0;
    const void* ptr = g_bytes_get_data(data_.get(), &size);
    return {static_cast<const char*>(ptr), size};
}

Assets::Assets(GResource* resource, std::string prefix, std::optional<std::string> html_csp)
    : resource_(resource), prefix_(std::move(prefix)), html_csp_(std::move(html_csp)) {}

std::optional<Asset> Assets::get(std::string_view path) const {
    if (!resource_) return std::nullopt;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string name = path.empty() ? std::string("index.html") : std::string(path);
    // Resource paths never hold dot segments; refuse them rather than resolve them.
    if (name.find("..") != std::string::npos) return std::nullopt;
    // With the prefix "/app/page", the paths "", "/" and "//" all look up "/app/page/index.html".
    std::string full = prefix_ + "/" + name;
    GBytes* bytes =
        g_resource_lookup_data(resource_, full.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes) return std::nullopt;
    std::string mime = mime_type_for(name);
    std::optional<std::string> csp;
    if (mime == "text/html") csp = html_csp_;
    // The lookup returned a new reference; the shared pointer takes it over and drops it with the
    // last copy of the asset.
    return Asset(std::shared_ptr<GBytes>(bytes, g_bytes_unref), std::move(mime), std::move(csp));
}

Context::Context(Config config, Assets assets)
    : config_(std::move(config)), assets_(std::move(assets)), invoke_key_(random_key()) {
    // Asset pages have the tuple origin "deskapp://localhost", as the webview gives them.
    url::register_tuple_origin_scheme(ASSET_SCHEME);
}

std::string mime_type_for(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html"},       {".htm", "text/html"},
        {".js", "text/javascript"},   {".mjs", "text/javascript"},
        {".css", "text/css"},         {".json", "application/json"},
        {".map", "application/json"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},      {".gif", "image/gif"},
        {".webp", "image/webp"},      {".ico", "image/x-icon"},
        {".woff", "font/woff"},       {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},         {".wasm", "application/wasm"},
        {".txt", "text/plain"},       {".webmanifest", "application/manifest+json"},
    };
    // Each suffix includes its dot, so "data.json" does not match ".js" and the table's order does
    // not matter. Case does: "LOGO.PNG" falls through to the default.
    for (const auto& [ext, type] : kTypes) {
        if (ends_with(path, ext)) return std::string(type);
    }
    return "application/octet-stream";
}

}  // namespace framework
