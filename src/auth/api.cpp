/*
 * Sends the sign-in requests to the cloud and turns each outcome into a typed answer. The caller
 * supplies the client and base address, which http_client and cloud_base make; both are taken by
 * reference and must live until the coroutine ends. The device-code and token requests report a
 * failed exchange as error text, while a token refusal is a value the caller can inspect. A
 * refresh never returns an error: what is neither a grant nor a clear refusal becomes the default
 * answer. Logout reports nothing at all.
 */
#include "auth/api.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "config/build_config.h"
#include "url/url.h"

namespace auth {
namespace {

// The variable as UTF-8 text; none when unset or not UTF-8.
std::optional<std::string_view> cloud_variable() {
    // The view points into the environment itself, so both users below copy what they return.
    const char* value = std::getenv(CLOUD_API_VARIABLE);
    if (!value) return std::nullopt;
    std::string_view text(value);
    if (!base::is_valid_utf8(text)) return std::nullopt;
    return text;
}

// Far above any answer of the cloud's: a larger body fails as a body error instead of filling
// memory for the whole time-out.
constexpr std::uint64_t MAX_ANSWER = 1 << 20;

http::Request post_json(std::string url, std::string body) {
    return {.method = http::Method::Post,
            .url = std::move(url),
            .body = http::Body::json(std::move(body)),
            .max_body = MAX_ANSWER};
}

// The text of a request that got no whole answer: a body that broke off (or ran over MAX_ANSWER)
// is an unreadable answer, "the mirn cloud sent an unreadable {what}: ...", anything else an
// unreachable cloud.
std::string failed_text(const http::Error& error, std::string_view what) {
    if (error.kind() == http::Error::Kind::Body)
        return "the mirn cloud sent an unreadable " + std::string(what) + ": " + error.text();
    return "could not reach the mirn cloud: " + error.text();
}

}  // namespace

std::string cloud_base() {
    auto value = cloud_variable();
    if (!value) return build_config::CLOUD_API_DEFAULT;
    // The endpoint paths begin with "/", so trailing slashes would be doubled: " x// " becomes
    // "x". A value of only blanks or slashes falls back to the default.
    std::string_view base = base::trim_unicode(*value);
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    if (base.empty()) return build_config::CLOUD_API_DEFAULT;
    return std::string(base);
}

std::optional<std::string> override_host() {
    auto value = cloud_variable();
    if (!value) return std::nullopt;
    // Stricter than cloud_base, which returns a value that is no URL as it stands; here such a
    // value, or one without a host, gives none.
    auto parsed = url::parse(base::trim_unicode(*value));
    if (!parsed || !parsed->host || parsed->host->empty()) return std::nullopt;
    std::string host = *parsed->host;
    for (char& c : host) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return host;
}

base::Result<http::Client> http_client() {
    return http::Client::build({.timeout = REQUEST_TIMEOUT});
}

asio::awaitable<base::Result<DeviceCodeGrant>> request_device_code(const http::Client& client,
                                                                   const std::string& base) {
    // Requests are named before their co_await: see the g++ 12 note in runtime/runtime.h.
    auto request = post_json(base + "/device/code", DEVICE_CODE_REQUEST);
    auto reply = co_await client.send(std::move(request));
    if (!reply) co_return base::err(failed_text(reply.error(), "device code"));
    // Only 4xx and 5xx count as a refusal. Any other status goes on to the reader, so an
    // unexpected one fails as unreadable unless its body holds a grant.
    if (reply->status >= 400 && reply->status <= 599) {
        co_return base::err("the mirn cloud refused to start sign-in: " +
                            http::Error::status(reply->status, reply->url).text());
    }
    auto grant = read_device_code_grant(reply->body);
    // The reader's own error is dropped; the message is built from the URL alone.
    if (!grant) {
        co_return base::err("the mirn cloud sent an unreadable device code: " +
                            http::Error::decode(reply->url).text());
    }
    co_return std::move(grant).value();
}

asio::awaitable<base::Result<TokenAnswer>> request_device_token(const http::Client& client,
                                                                const std::string& base,
                                                                const std::string& form_body) {
    // The type as its own header, not through the body, so that it goes out exactly so.
    http::Request request{.method = http::Method::Post,
                          .url = base + "/device/token",
                          .headers = {{"content-type", "application/x-www-form-urlencoded"}},
                          .body = http::Body{"", form_body},
                          .max_body = MAX_ANSWER};
    auto reply = co_await client.send(std::move(request));
    if (!reply) co_return base::err(failed_text(reply.error(), "token"));
    if (reply->success()) {
        auto grant = read_token_grant(reply->body);
        if (!grant) {
            co_return base::err("the mirn cloud sent an unreadable token: " +
                                http::Error::decode(reply->url).text());
        }
        co_return TokenAnswer(std::move(grant).value());
    }
    // In the device flow a sign-in still waiting for approval also arrives as an error status, so
    // this is an answer and not an error. A body that can't be read keeps its status with an empty
    // OAuthError: a 502 with an HTML page gives 502 and no code.
    auto body = read_oauth_error(reply->body);
    co_return TokenAnswer(
        TokenRefused{reply->status, body ? std::move(body).value() : OAuthError{}});
}

asio::awaitable<RefreshAnswer> request_refresh(const http::Client& client, const std::string& base,
                                               const std::string& refresh_token) {
    auto body = refresh_request(refresh_token);
    if (!body) co_return RefreshAnswer{};
    auto request = post_json(base + "/auth/token/refresh", std::move(*body));
    auto reply = co_await client.send(std::move(request));
    if (!reply) co_return RefreshAnswer{};
    if (reply->success()) {
        auto grant = read_token_grant(reply->body);
        if (!grant) co_return RefreshAnswer{};
        co_return RefreshAnswer{RefreshAnswer::Kind::Granted, std::move(grant).value()};
    }
    // Only these two statuses say that the token itself was turned down. A 500, a 429, a time-out
    // or an unreadable grant must stay apart from them, as they prove nothing about the token.
    if (reply->status == 401 || reply->status == 403)
        co_return RefreshAnswer{RefreshAnswer::Kind::Refused, std::nullopt};
    co_return RefreshAnswer{};
}

asio::awaitable<void> request_logout(const http::Client& client, const std::string& base,
                                     const std::string& refresh_token) {
    auto body = refresh_request(refresh_token);
    // Without a body nothing is sent, and the caller can't tell this from a logout that went
    // through.
    if (!body) co_return;
    auto request = post_json(base + "/auth/logout", std::move(*body));
    auto reply = co_await client.send(std::move(request));
    (void)reply;
}

}  // namespace auth
