/*
 * Turns JSON text into the account records and the records back into JSON, and builds the request
 * bodies. A reader parses the text to one object, pulls its members through the string and integer
 * helpers, and returns the first error it meets, so a caller gets a complete record or none.
 * identity_of serves both the bare identity and the one nested in a stored session.
 * identity_from_access_token decodes a token's payload by hand and passes the bytes to
 * read_claims, whose result becomes an Identity.
 */
#include "auth/wire/wire.h"

#include <utility>

namespace auth {
namespace {

using json::Value;

base::Result<std::string> required_string(const Value& object, std::string_view key) {
    return json::field<std::string>(object, key);
}

// Absent or null: none.
base::Result<std::optional<std::string>> optional_string(const Value& object,
                                                         std::string_view key) {
    auto found = object.find(key);
    // Only absence and null give none. A value of another type is an error that fails the whole
    // record, as with {"name":5}.
    if (found == object.end() || found->is_null()) return std::optional<std::string>();
    auto text = json::as_string(*found);
    if (!text) return std::move(text).take_error();
    return std::optional<std::string>(std::move(*text));
}

base::Result<std::optional<std::int64_t>> optional_i64(const Value& object, std::string_view key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::optional<std::int64_t>();
    auto number = json::as_i64(*found);
    if (!number) return std::move(number).take_error();
    return std::optional<std::int64_t>(*number);
}

base::Result<Identity> identity_of(const Value& object) {
    // The check matters for read_stored_auth, whose "identity" member can hold any JSON value,
    // such as a string or an array.
    if (!object.is_object()) return json::invalid_type(object, "struct Identity");
    auto id = required_string(object, "id");
    if (!id) return std::move(id).take_error();
    auto email = required_string(object, "email");
    if (!email) return std::move(email).take_error();
    auto name = optional_string(object, "name");
    if (!name) return std::move(name).take_error();
    return Identity{std::move(*id), std::move(*email), std::move(*name)};
}

}  // namespace

std::string OAuthError::message() const {
    // Presence is tested, not length: an error of "access_denied" with a description of "" gives
    // an empty message, not the code.
    if (error_description) return *error_description;
    if (error) return *error;
    return "sign-in failed";
}

json::Value Identity::to_json() const {
    Value out = {{"id", id}, {"email", email}};
    // The key is left out rather than written as null. identity_of reads the absence back as none,
    // so a written identity compares equal after reading.
    if (name) out["name"] = *name;
    return out;
}

json::Value StoredAuth::to_json() const {
    return Value{{"refresh_token", refresh_token}, {"identity", identity.to_json()}};
}

// Carries the access token but no refresh token, unlike the stored form above.
json::Value DesktopAuthState::to_json() const {
    return Value{{"access_token", access_token},
                 {"expires_in", expires_in},
                 {"identity", identity.to_json()}};
}

base::Result<DeviceCodeGrant> read_device_code_grant(std::string_view text) {
    auto object = json::parse_object(text);
    if (!object) return std::move(object).take_error();
    // Filled member by member; an early return drops the partial grant, so it never reaches the
    // caller.
    DeviceCodeGrant grant;
    auto device_code = required_string(*object, "device_code");
    if (!device_code) return std::move(device_code).take_error();
    grant.device_code = std::move(*device_code);
    auto user_code = optional_string(*object, "user_code");
    if (!user_code) return std::move(user_code).take_error();
    grant.user_code = std::move(*user_code);
    auto uri = optional_string(*object, "verification_uri");
    if (!uri) return std::move(uri).take_error();
    grant.verification_uri = std::move(*uri);
    auto complete = required_string(*object, "verification_uri_complete");
    if (!complete) return std::move(complete).take_error();
    grant.verification_uri_complete = std::move(*complete);
    auto expires_in = optional_i64(*object, "expires_in");
    if (!expires_in) return std::move(expires_in).take_error();
    grant.expires_in = *expires_in;
    auto interval = optional_i64(*object, "interval");
    if (!interval) return std::move(interval).take_error();
    grant.interval = *interval;
    return grant;
}

base::Result<TokenGrant> read_token_grant(std::string_view text) {
    auto object = json::parse_object(text);
    if (!object) return std::move(object).take_error();
    auto access = required_string(*object, "access_token");
    if (!access) return std::move(access).take_error();
    auto refresh = required_string(*object, "refresh_token");
    if (!refresh) return std::move(refresh).take_error();
    // Required here, while the device code grant treats its own "expires_in" as optional.
    auto expires_in = json::field<std::int64_t>(*object, "expires_in");
    if (!expires_in) return std::move(expires_in).take_error();
    return TokenGrant{std::move(*access), std::move(*refresh), *expires_in};
}

base::Result<OAuthError> read_oauth_error(std::string_view text) {
    auto object = json::parse_object(text);
    if (!object) return std::move(object).take_error();
    auto error = optional_string(*object, "error");
    if (!error) return std::move(error).take_error();
    auto description = optional_string(*object, "error_description");
    if (!description) return std::move(description).take_error();
    return OAuthError{std::move(*error), std::move(*description)};
}

base::Result<AccessTokenClaims> read_claims(std::string_view text) {
    auto object = json::parse_object(text);
    if (!object) return std::move(object).take_error();
    auto sub = required_string(*object, "sub");
    // Only "sub" is required, because it becomes the identity's id; a token without an email or
    // name is still readable.
    if (!sub) return std::move(sub).take_error();
    auto email = optional_string(*object, "email");
    if (!email) return std::move(email).take_error();
    auto name = optional_string(*object, "name");
    if (!name) return std::move(name).take_error();
    return AccessTokenClaims{std::move(*sub), std::move(*email), std::move(*name)};
}

base::Result<Identity> read_identity(std::string_view text) {
    auto object = json::parse_object(text);
    if (!object) return std::move(object).take_error();
    return identity_of(*object);
}

base::Result<StoredAuth> read_stored_auth(std::string_view text) {
    auto object = json::parse_object(text);
    if (!object) return std::move(object).take_error();
    auto token = required_string(*object, "refresh_token");
    if (!token) return std::move(token).take_error();
    auto identity = json::member(*object, "identity");
    if (!identity) return std::move(identity).take_error();
    auto read = identity_of(**identity);
    if (!read) return std::move(read).take_error();
    // Tested last, so a malformed identity reports its own error first. An empty string passes
    // required_string, which is why it needs a test of its own.
    if (token->empty()) return base::err("empty refresh token");
    return StoredAuth{std::move(*token), std::move(*read)};
}

base::Result<std::string> refresh_request(std::string_view refresh_token) {
    return json::to_compact(Value{{"refresh_token", std::string(refresh_token)}});
}

void push_encoded(std::string& out, std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : bytes) {
        // The unsigned copy keeps bytes above 0x7F positive. With a signed char, the shift below
        // would give a negative index into kHex.
        auto b = static_cast<unsigned char>(c);
        bool plain = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                     b == '*' || b == '-' || b == '.' || b == '_';
        if (plain) {
            out.push_back(c);
        } else if (b == ' ') {
            out.push_back('+');
        } else {
            // The high four bits give the first digit and the low four the second: ":" is 0x3A, so
            // 3 and 10 select "3" and "A" for "%3A".
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
        }
    }
}

std::string device_token_body(std::string_view device_code) {
    std::string body;
    push_encoded(body, "grant_type");
    body.push_back('=');
    push_encoded(body, "urn:ietf:params:oauth:grant-type:device_code");
    body.push_back('&');
    push_encoded(body, "device_code");
    body.push_back('=');
    // Only the separators are pushed raw. A "&" or "=" inside the device code becomes "%26" or
    // "%3D" and cannot start another field.
    push_encoded(body, device_code);
    return body;
}

base::Result<Identity> identity_from_access_token(std::string_view token) {
    auto first = token.find('.');
    if (first == std::string_view::npos) return base::err("the access token is not a JWT");
    std::string_view payload = token.substr(first + 1);
    // Without a second dot, find gives npos and the payload runs to the end, so "a.b" yields "b".
    payload = payload.substr(0, payload.find('.'));

    std::string bytes;
    // Four characters carry three bytes; the extra one covers the rounding down.
    bytes.reserve(payload.size() * 3 / 4 + 1);
    std::uint32_t bits = 0;
    int held = 0;
    for (char c : payload) {
        std::uint32_t v;
        if (c >= 'A' && c <= 'Z')
            v = static_cast<std::uint32_t>(c - 'A');
        else if (c >= 'a' && c <= 'z')
            v = static_cast<std::uint32_t>(c - 'a' + 26);
        else if (c >= '0' && c <= '9')
            v = static_cast<std::uint32_t>(c - '0' + 52);
        else if (c == '-')
            v = 62;
        else if (c == '_')
            v = 63;
        else if (c == '=')
            break;
        else
            return base::err("the access token payload is not base64url");
        // Each character adds six bits, and a byte leaves once eight are held. For "eyJ" the
        // values are 30, 50 and 9: after "y", bits is 30 * 64 + 50 = 1970 with 12 held, so 1970 >>
        // 4 = 123 ("{") is emitted and 2 stays in 4 bits. After "J", bits is 2 * 64 + 9 = 137 with
        // 10 held, so 137 >> 2 = 34 (a double quote) is emitted.
        bits = (bits << 6) | v;
        held += 6;
        if (held >= 8) {
            held -= 8;
            bytes.push_back(static_cast<char>((bits >> held) & 0xFF));
            // Keeps bits within 12 bits however long the payload is; when held is 0 the mask is 0
            // and nothing is carried over.
            bits &= (1u << held) - 1;  // keep only the bits not yet emitted
        }
    }

    auto claims = read_claims(bytes);
    if (!claims) return base::err("the access token has no readable claims: " + claims.error());
    // Identity's email is a plain string, so a missing claim becomes "", while a missing name
    // stays none.
    return Identity{std::move(claims->sub), claims->email.value_or(""), std::move(claims->name)};
}

}  // namespace auth
