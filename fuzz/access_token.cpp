// The identity read from an access token: any text gives an identity or one of the fixed one-line
// texts, and a token made from a payload reads as that payload's claims.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/wire/wire.h"
#include "check.h"

namespace {

std::string base64url(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t bits = 0;
    int held = 0;
    for (unsigned char c : bytes) {
        bits = (bits << 8) | c;
        held += 8;
        while (held >= 6) {
            held -= 6;
            out.push_back(kAlphabet[(bits >> held) & 63]);
        }
    }
    if (held > 0) out.push_back(kAlphabet[(bits << (6 - held)) & 63]);
    return out;
}

void check_refusal(const std::string& error) {
    fuzz::check_error(error);
    if (error == "the access token is not a JWT" ||
        error == "the access token payload is not base64url" ||
        error.starts_with("the access token has no readable claims: "))
        return;
    fuzz::fail("an unknown refusal", error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto read = auth::identity_from_access_token(text);
    if (!read) check_refusal(read.error());

    // The input as the payload of a token.
    const std::string token = "header." + base64url(text) + ".signature";
    auto identity = auth::identity_from_access_token(token);
    auto claims = auth::read_claims(text);
    if (identity.ok() != claims.ok())
        fuzz::fail("a made token and its payload disagree", base::quoted(text));
    if (!claims) {
        check_refusal(identity.error());
        return 0;
    }
    if (identity->id != claims->sub || identity->email != claims->email.value_or("") ||
        identity->name != claims->name)
        fuzz::fail("a made token reads as other claims", base::quoted(text));
    return 0;
}
