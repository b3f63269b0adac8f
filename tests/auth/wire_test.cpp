// The cloud account's records: what each reader accepts and refuses, the form body, the OAuth
// message rule, the access token's claims and the JSON the program writes.
#include "auth/wire/wire.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "records.h"

namespace {

using auth::Identity;
using auth_test::base64url;
using auth_test::kAdaAuthJson;

// Folds success and failure into one string, so a table can list "ok" beside the exact error
// texts. It takes any result type that converts to bool and has an error text.
std::string error_of(const auto& result) {
    return result ? "ok" : result.error();
}

TEST(Records, DeviceCodeGrantReading) {
    struct Case {
        std::string body;
        std::string outcome;  // "ok" or the reader's text
    };
    // The numbers sit on the edge of i64: 9223372036854775807 is accepted and one more is refused.
    // 2.0 is refused too, although it is whole. A null optional field is allowed and unknown
    // fields are ignored, but a repeated known field is an error.
    const Case cases[] = {
        {R"({"device_code":"d","verification_uri_complete":"https://x/"})", "ok"},
        {R"(  {"verification_uri_complete":"u","device_code":"d","other":{"a":[1]},
             "user_code":null,"interval":-3,"expires_in":9223372036854775807}  )",
         "ok"},
        {R"({"device_code":"d","device_code":"e","verification_uri_complete":"u"})",
         "duplicate field `device_code`"},
        {R"({"device_code":"d"})", "missing field `verification_uri_complete`"},
        {R"({"device_code":"d","verification_uri_complete":"u","interval":2.0})",
         "invalid type: floating point `2.0`, expected i64"},
        {R"({"device_code":"d","verification_uri_complete":"u","interval":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"device_code":1,"verification_uri_complete":"u"})",
         "invalid type: integer `1`, expected a string"},
        {"",
         "parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
         "input; expected '[', '{', or a literal"},
        {"[]", "invalid type: sequence, expected a map"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(auth::read_device_code_grant(c.body)), c.outcome) << c.body;
    }
    // The reader checks types, not ranges: a lifetime of -1 and an interval of 0 come through
    // unchanged, so code using the grant has to cope with them.
    auto grant = auth::read_device_code_grant(
        R"({"device_code":"","user_code":" ab ","verification_uri":"v","verification_uri_complete":"c","expires_in":-1,"interval":0})");
    ASSERT_TRUE(grant) << grant.error();
    EXPECT_EQ(grant->device_code, "");  // strings as they came, empty ones too
    EXPECT_EQ(grant->user_code, " ab ");
    EXPECT_EQ(grant->verification_uri, "v");
    EXPECT_EQ(grant->verification_uri_complete, "c");
    EXPECT_EQ(grant->expires_in, -1);
    EXPECT_EQ(grant->interval, 0);
    auto bare =
        auth::read_device_code_grant(R"({"device_code":"d","verification_uri_complete":"c"})");
    ASSERT_TRUE(bare);
    // Absent optional fields stay nullopt, so they can be told from fields that were sent empty.
    EXPECT_EQ(bare->user_code, std::nullopt);
    EXPECT_EQ(bare->verification_uri, std::nullopt);
    EXPECT_EQ(bare->expires_in, std::nullopt);
}

TEST(Records, TokenGrantAndOAuthErrorReading) {
    // The token grant follows the same rules as the device grant: any i64 passes, a floating point
    // number does not, and a missing required field is named in the error.
    auto negative =
        auth::read_token_grant(R"({"access_token":"a","refresh_token":"r","expires_in":-1})");
    ASSERT_TRUE(negative) << negative.error();
    EXPECT_EQ(negative->expires_in, -1);
    EXPECT_EQ(error_of(auth::read_token_grant(
                  R"({"access_token":"a","refresh_token":"r","expires_in":3600.0})")),
              "invalid type: floating point `3600.0`, expected i64");
    EXPECT_EQ(error_of(auth::read_token_grant(R"({"access_token":"a","expires_in":1})")),
              "missing field `refresh_token`");

    struct Case {
        std::string body;
        std::string message;
    };
    // The description wins when it is present, even if empty; otherwise the error code is used,
    // also even if empty; only when both are missing or null does the fixed text appear. So an
    // empty description beside "expired_token" gives an empty message, not the code.
    const Case cases[] = {
        {R"({"error":"expired_token","error_description":""})", ""},
        {R"({"error":"access_denied"})", "access_denied"},
        {R"({"error":"e","error_description":"The user said no."})", "The user said no."},
        {R"({"error_description":null})", "sign-in failed"},
        {"{}", "sign-in failed"},
        {R"({"error":"","x":1})", ""},
    };
    for (const auto& c : cases) {
        auto read = auth::read_oauth_error(c.body);
        ASSERT_TRUE(read) << c.body << ": " << read.error();
        EXPECT_EQ(read->message(), c.message) << c.body;
    }
    EXPECT_FALSE(auth::read_oauth_error("no json"));
    // A default-constructed error follows the same rule as an empty JSON object.
    EXPECT_EQ(auth::OAuthError{}.message(), "sign-in failed");
}

TEST(Records, FormEncoding) {
    // Starts with text already in the buffer to show that push_encoded appends and leaves what is
    // there alone.
    std::string out = "x=";
    auth::push_encoded(out, "aZ09*-._ +&:/é~%");
    // Letters, digits and *-._ stay as they are and a space becomes +, so a real + has to become
    // %2B. Other bytes are escaped one by one, which turns é into %C3%A9. The tilde is escaped as
    // well, as form encoding asks, unlike plain URI encoding.
    EXPECT_EQ(out, "x=aZ09*-._+%2B%26%3A%2F%C3%A9%7E%25");
    EXPECT_EQ(auth::device_token_body("a b+c&dé"),
              "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&device_code="
              "a+b%2Bc%26d%C3%A9");
    // An empty code still sends its key with an empty value.
    EXPECT_EQ(auth::device_token_body(""),
              "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&device_code=");
}

TEST(Records, IdentityFromAccessToken) {
    // The extra exp claim must not disturb the reading, and it does not reach the identity.
    const std::string ada =
        base64url(R"({"sub":"u1","email":"ada@example.org","name":"Ada","exp":1})");
    struct Case {
        std::string token;
        std::string outcome;  // the identity's JSON, or the error
    };
    // Only the part between the first and second dot is decoded. The header may be empty or
    // nonsense, and the signature may be missing, so nothing here verifies the token. The
    // characters + and / belong to the ordinary base64 alphabet and are refused. An empty payload
    // decodes to empty text, so "h..s" fails as JSON, not as base64url.
    const Case cases[] = {
        {"h." + ada + ".sig", R"({"email":"ada@example.org","id":"u1","name":"Ada"})"},
        {"h." + ada, R"({"email":"ada@example.org","id":"u1","name":"Ada"})"},  // no signature
        {"." + ada + "..", R"({"email":"ada@example.org","id":"u1","name":"Ada"})"},
        // Padding ends the payload; anything after it is not read.
        {"h." + base64url(R"({"sub":"u2"})") + "==!!.s", R"({"email":"","id":"u2"})"},
        {"h." + base64url(R"({"sub":"u3","email":null,"name":null})") + ".s",
         R"({"email":"","id":"u3"})"},
        {"opaque-token", "the access token is not a JWT"},
        {"h.ab+c.s", "the access token payload is not base64url"},
        {"h.ab/c.s", "the access token payload is not base64url"},
        {"h." + base64url(R"({"email":"x"})") + ".s",
         "the access token has no readable claims: missing field `sub`"},
        {"h..s",
         "the access token has no readable claims: parse error at line 1, column 1: syntax "
         "error while parsing value - unexpected end of input; expected '[', '{', or a "
         "literal"},
        {"h." + base64url(R"({"sub":7})") + ".s",
         "the access token has no readable claims: invalid type: integer `7`, expected a string"},
    };
    for (const auto& c : cases) {
        auto identity = auth::identity_from_access_token(c.token);
        // Parsing and dumping again sorts the keys, because nlohmann::json keeps objects in key
        // order. That is why the expected texts start with email while to_json itself writes id
        // first.
        std::string seen =
            identity ? nlohmann::json::parse(identity->to_json().dump()).dump() : identity.error();
        EXPECT_EQ(seen, c.outcome) << c.token;
    }
}

TEST(Records, SessionRecordsWrittenAndRead) {
    auth::StoredAuth stored{"r1", Identity{"u1", "ada@example.org", "Ada"}};
    // The same text the store tests expect on disk, so the layout of auth.json is fixed by this
    // serializer.
    EXPECT_EQ(*json::to_pretty(stored.to_json()), kAdaAuthJson);
    Identity unnamed{"u2", "", std::nullopt};
    // The key order is part of what is checked: id, then email, with no name key when there is
    // none.
    EXPECT_EQ(*json::to_compact(unnamed.to_json()), R"({"id":"u2","email":""})");
    auth::DesktopAuthState state{"a", -1, unnamed};
    EXPECT_EQ(*json::to_compact(state.to_json()),
              R"({"access_token":"a","expires_in":-1,"identity":{"id":"u2","email":""}})");
    // The quote inside the token has to be escaped, which pasting the token into a string would
    // not do.
    EXPECT_EQ(*auth::refresh_request("r\"1"), R"({"refresh_token":"r\"1"})");

    struct Case {
        std::string text;
        std::optional<auth::StoredAuth> read;
    };
    // Key order and unknown fields do not matter, and a null name equals a missing one. An empty
    // refresh token is refused although its type is right, and so is an identity that is not an
    // object.
    const Case cases[] = {
        {R"({"refresh_token":"r","identity":{"id":"i","email":"e"},"extra":[1]})",
         auth::StoredAuth{"r", {"i", "e", std::nullopt}}},
        {R"({"identity":{"name":null,"email":"e","id":"i"},"refresh_token":"r"})",
         auth::StoredAuth{"r", {"i", "e", std::nullopt}}},
        {R"({"refresh_token":"","identity":{"id":"i","email":"e"}})", std::nullopt},
        {R"({"refresh_token":"r"})", std::nullopt},
        {R"({"refresh_token":"r","identity":{"id":"i"}})", std::nullopt},
        {R"({"refresh_token":"r","identity":"i"})", std::nullopt},
        {"{", std::nullopt},
    };
    for (const auto& c : cases) {
        auto read = auth::read_stored_auth(c.text);
        // Turns a failed read into nullopt so that both outcomes compare with one expected value.
        // The error text is not checked here.
        EXPECT_EQ(read ? std::optional(read.value()) : std::nullopt, c.read) << c.text;
    }
    // The ended marker holds a bare identity, without the session record around it.
    auto ended = auth::read_identity(R"({"id":"i","email":"e","name":"N"})");
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, (Identity{"i", "e", "N"}));
}

}  // namespace
