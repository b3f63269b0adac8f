#pragma once

// The records of the cloud account: what the cloud API sends and is sent, the two session files
// and the state the page receives, with their JSON forms.
//
// Every record read from outside is one JSON object (white space around it allowed): keys in any
// order, keys a record does not list skipped, any key given twice or a required key missing makes
// the whole text unreadable, optional keys that are null count as absent, integers are JSON
// integers within 64 bits (no fraction, no exponent) and strings are taken as they are.
//
// Tokens and codes pass through these records; nothing here prints them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/json.h"

namespace auth {

// The answer of "/device/code".
struct DeviceCodeGrant {
    std::string device_code;
    std::optional<std::string> user_code;
    std::optional<std::string> verification_uri;
    std::string verification_uri_complete;
    std::optional<std::int64_t> expires_in;  // seconds
    std::optional<std::int64_t> interval;    // seconds
};

// A successful answer of "/device/token" or "/auth/token/refresh".
struct TokenGrant {
    std::string access_token;
    std::string refresh_token;
    std::int64_t expires_in = 0;  // seconds, as sent, sign included
};

// The error body of "/device/token".
struct OAuthError {
    std::optional<std::string> error;
    std::optional<std::string> error_description;

    // The description, else the error code, else "sign-in failed"; an empty text counts.
    std::string message() const;
};

// The claims read from an access token's payload.
struct AccessTokenClaims {
    std::string sub;
    std::optional<std::string> email;
    std::optional<std::string> name;
};

// The account a session belongs to.
struct Identity {
    std::string id;
    std::string email;  // empty when the cloud gave none
    std::optional<std::string> name;

    bool operator==(const Identity&) const = default;
    // {"id","email"[,"name"]}: no "name" key when there is none.
    json::Value to_json() const;
};

// The content of "auth.json".
struct StoredAuth {
    std::string refresh_token;
    Identity identity;

    bool operator==(const StoredAuth&) const = default;
    json::Value to_json() const;
};

// A session as the page receives it.
struct DesktopAuthState {
    std::string access_token;
    std::int64_t expires_in = 0;
    Identity identity;

    json::Value to_json() const;
};

// {"client_name":"mirn Desktop","client_type":"desktop"}
inline constexpr char DEVICE_CODE_REQUEST[] =
    R"({"client_name":"mirn Desktop","client_type":"desktop"})";

// The readers: the record, or the JSON reader's text.
base::Result<DeviceCodeGrant> read_device_code_grant(std::string_view text);
base::Result<TokenGrant> read_token_grant(std::string_view text);
base::Result<OAuthError> read_oauth_error(std::string_view text);
base::Result<AccessTokenClaims> read_claims(std::string_view text);
base::Result<Identity> read_identity(std::string_view text);
// Also refuses an empty refresh token ("empty refresh token"): such a file holds no session.
base::Result<StoredAuth> read_stored_auth(std::string_view text);

// {"refresh_token": the token} as compact JSON, or the writer's text (a token that is not UTF-8).
base::Result<std::string> refresh_request(std::string_view refresh_token);

// Appends `bytes` to `out` in the URL form encoding of HTML forms: ASCII letters, digits and
// "*-._" as they are, a space as "+", every other byte as "%XX" (upper-case hexadecimal).
void push_encoded(std::string& out, std::string_view bytes);

// "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&device_code=" and the
// encoded device code.
std::string device_token_body(std::string_view device_code);

// The identity in an access token's payload (a JWT's second segment, base64url, read leniently:
// the first "=" ends it, left-over bits are dropped). Header and signature are not looked at.
base::Result<Identity> identity_from_access_token(std::string_view token);

}  // namespace auth
