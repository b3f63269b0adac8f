/*
 * Picks the server address from the command line or the environment, validates it, and classifies
 * navigation targets. raw_server_url returns trimmed but unparsed text; parse_server_url turns
 * such text into a URL and applies the http/https restriction. same_origin and bundled_navigation
 * work on URLs that are already parsed.
 */
#include "server_url/server_url.h"

#include "base/env.h"
#include "base/main.h"
#include "base/text.h"
#include "framework/names.h"

namespace {

constexpr base::Switch SERVER_URL{"MIRN_DESKTOP_SERVER_URL"};

std::optional<std::string> non_empty_trimmed(std::string_view value) {
    std::string_view trimmed = base::trim_unicode(value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

// The first --url flag that can carry a value decides, even when that value is blank: "--url="
// yields nothing and env_value is not consulted. The environment counts only without such a flag,
// or when "--url" is the last argument.
std::optional<std::string> server_url_from(const std::vector<std::string>& args,
                                           std::optional<std::string_view> env_value) {
    static constexpr std::string_view kPrefix = "--url=";
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.rfind(kPrefix, 0) == 0)
            return non_empty_trimmed(std::string_view(arg).substr(kPrefix.size()));
        if (arg == "--url") {
            if (i + 1 < args.size()) return non_empty_trimmed(args[i + 1]);
            break;  // "--url" last: nothing from the command line
        }
    }
    if (!env_value || !base::is_valid_utf8(*env_value)) return std::nullopt;
    return non_empty_trimmed(*env_value);
}

std::optional<std::string> raw_server_url() {
    const auto& all = base::arguments();
    std::vector<std::string> args;
    // The size check keeps begin() + 1 valid when the argument list is empty.
    if (all.size() > 1) args.assign(all.begin() + 1, all.end());
    return server_url_from(args, SERVER_URL.value());
}

base::Result<url::Url> parse_server_url(std::string_view text) {
    auto parsed = url::parse(text);
    if (!parsed) return base::err(base::quoted(text) + " is not a URL: " + parsed.error());
    if (parsed->scheme != "http" && parsed->scheme != "https")
        return base::err(base::quoted(text) + " is not an http or https URL");
    if (parsed->origin() == "null") return base::err(base::quoted(text) + " has an opaque origin");
    return parsed;
}

bool same_origin(const url::Url& target, const url::Url& server) {
    if (target.host != server.host) return false;
    if (target.scheme == server.scheme && target.port_or_default() == server.port_or_default()) {
        return true;
    }
    // Ports are ignored for a step up to https on the same host: with an http server on port 8080,
    // https on 443 matches but http on 9090 does not. An https server never matches an http
    // target.
    return target.scheme == "https" && server.scheme == "http";
}

BundledNavigation bundled_navigation(const url::Url& target) {
    if (target.scheme == "http" || target.scheme == "https") {
        return target.host && *target.host == framework::ASSET_HOST ? BundledNavigation::Asset
                                                                    : BundledNavigation::Web;
    }
    // Under the asset scheme the bundled host is localhost, not ASSET_HOST.
    if (target.scheme == framework::ASSET_SCHEME) {
        return target.host && *target.host == "localhost" ? BundledNavigation::Asset
                                                          : BundledNavigation::Other;
    }
    return BundledNavigation::Other;
}
