#pragma once

// What the tests of the records and of the sign-in share: base64url as access tokens carry it,
// and Ada's session as "auth.json" holds it, byte for byte.

#include <cstdint>
#include <string>
#include <string_view>

namespace auth_test {

// base64url without padding.
inline std::string base64url(std::string_view bytes) {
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

// {"refresh_token":"r1","identity":{"id":"u1","email":"ada@example.org","name":"Ada"}}, pretty.
inline constexpr char kAdaAuthJson[] = R"({
  "refresh_token": "r1",
  "identity": {
    "id": "u1",
    "email": "ada@example.org",
    "name": "Ada"
  }
})";

}  // namespace auth_test
