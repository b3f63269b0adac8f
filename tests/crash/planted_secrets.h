#pragma once

// Lines a run may write to standard error, each holding a secret in one of its common forms
// (every secret spelled "SECRET_" and capitals), with what the redaction makes of them. The
// record tests check the table line by line; the process tests send the lines through a real
// child's standard error and a crash, and look for them in the next start's record.

#include <string>
#include <vector>

namespace planted {

struct Line {
    std::string written;
    std::string redacted;
};

inline const std::vector<Line>& lines() {
    static const std::vector<Line> table = {
        // Form bodies and queries without a URL, by every name the program sends.
        {"POST /device/token grant_type=device&device_code=SECRET_A&client_id=mirn",
         "POST /device/token grant_type=device&device_code=[redacted]&client_id=mirn"},
        {"body client=x&refresh_token=SECRET_B", "body client=x&refresh_token=[redacted]"},
        {"/callback?code=SECRET_C&state=s1", "/callback?code=[redacted]&state=s1"},
        {"/v?key=SECRET_D&Id_Token=SECRET_E", "/v?key=[redacted]&Id_Token=[redacted]"},
        // JSON bodies, compact, spaced, and inside a JSON string.
        {R"({"refresh_token":"SECRET_F","access_token":"SECRET_G"})",
         R"({"refresh_token":"[redacted]","access_token":"[redacted]"})"},
        {R"(sent {"refresh_token" : "SECRET_H", "identity": {"id": "u1"}, "expires_in": 900})",
         R"(sent {"refresh_token" : "[redacted]", "identity": {"id": "u1"}, "expires_in": 900})"},
        {R"({"device_code":"SECRET_I","user_code":"SECRET_J","interval":5})",
         R"({"device_code":"[redacted]","user_code":"[redacted]","interval":5})"},
        {R"(log {"msg":"{\"access_token\":\"SECRET_K\",\"n\":1}"})",
         R"(log {"msg":"{\"access_token\":\"[redacted]\",\"n\":1}"})"},
        {R"(headers {"X-Emby-Token":"SECRET_L","Accept":"*/*"})",
         R"(headers {"X-Emby-Token":"[redacted]","Accept":"*/*"})"},
        {R"({"Password":"SECRET_M\"x","api_key":12345678})",
         R"({"Password":"[redacted]","api_key":[redacted]})"},
        // Bare assignments after white space (a no-break space too) or at the start.
        {"refresh ok access_token=SECRET_N expires=3600",
         "refresh ok access_token=[redacted] expires=3600"},
        {"api_key=SECRET_O", "api_key=[redacted]"},
        {"sent\xC2\xA0token=SECRET_P", "sent\xC2\xA0token=[redacted]"},
        {"refresh_token = SECRET_Q; next", "refresh_token = [redacted] next"},
        {"user=bob password=\"SECRET_R and more\" ok", "user=bob password=\"[redacted]\" ok"},
        {"(client_secret=SECRET_S)", "(client_secret=[redacted]"},
        // Header lines, with any run of spaces, and the invoke key.
        {"X-Emby-Token: SECRET_T", "X-Emby-Token: [redacted]"},
        {"  X-MediaBrowser-Token:   SECRET_U", "  X-MediaBrowser-Token:   [redacted]"},
        {"> Deskapp-Invoke-Key: SECRET_V", "> Deskapp-Invoke-Key: [redacted]"},
        {"Cookie: session=SECRET_W; theme=dark", "Cookie: [redacted]"},
        {"< set-cookie: sid=SECRET_X; Path=/; HttpOnly", "< set-cookie: [redacted]"},
        {"Authorization: Basic SECRET_Y", "Authorization: Basic [redacted]"},
        {"Authorization:SECRET_Z", "Authorization:[redacted]"},
        {"curl -H 'X-Api-Key: SECRET_AA' http://h/", "curl -H 'X-Api-Key: [redacted]' http://h/"},
        // Bearer tokens after any run of white space.
        {"Authorization: Bearer  SECRET_AB", "Authorization: Bearer  [redacted]"},
        {"bearer\xC2\xA0SECRET_AC", "bearer\xC2\xA0[redacted]"},
        {"Bearer \xC2\xA0 SECRET_AD tail", "Bearer \xC2\xA0 [redacted] tail"},
        {"Bearer Bearer SECRET_AE", "Bearer Bearer [redacted]"},
        // Forms inside each other: each search looks at the whole line.
        {"authorization=Bearer SECRET_AF", "authorization=[redacted] [redacted]"},
        {"Bearer x-y token = SECRET_AG", "Bearer [redacted] token = [redacted]"},
        {"cookie = https://h.example/p?a=1&b=SECRET_AH next", "cookie = [redacted] next"},
    };
    return table;
}

// Lines that hold no secret and stay as they are: the program's own errors and common words.
inline const std::vector<std::string>& harmless() {
    static const std::vector<std::string> table = {
        "mirn: sign-in failed: the mirn cloud sent an unreadable token: missing field `x`",
        "mpv: end-file error code: -13 key: 5",
        "update-state version=1.2 needs_authorization=true",
        R"({"error":"authorization_pending","code":"slow_down","token_type":null})",
        "cache key=abc st=1 code=2 monkey=3 tokens=4",
        "&X-Plex-Token= rest",
        "Bearer ",
    };
    return table;
}

}  // namespace planted
