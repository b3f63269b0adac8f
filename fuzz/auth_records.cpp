// The cloud account's record readers: what each refuses gets a one-line error; a session file or
// identity it accepts is written and read back as the same record.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/wire/wire.h"
#include "check.h"
#include "json/json.h"

namespace {

void check(const auto& result) {
    if (!result) fuzz::check_error(result.error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    check(auth::read_device_code_grant(text));
    check(auth::read_token_grant(text));
    check(auth::read_claims(text));
    // An error body that cannot be read counts as one without members; its message is a text.
    if (auto body = auth::read_oauth_error(text)) {
        (void)body->message();
    } else {
        fuzz::check_error(body.error());
    }

    if (auto stored = auth::read_stored_auth(text)) {
        if (stored->refresh_token.empty()) fuzz::fail("a session without a refresh token");
        auto written = json::to_pretty(stored->to_json());
        if (!written) fuzz::fail("an accepted session is not written", written.error());
        auto again = auth::read_stored_auth(*written);
        if (!again || !(*again == *stored))
            fuzz::fail("a written session reads back otherwise", base::quoted(*written));
    } else {
        fuzz::check_error(stored.error());
    }
    if (auto identity = auth::read_identity(text)) {
        auto written = json::to_compact(identity->to_json());
        if (!written) fuzz::fail("an accepted identity is not written", written.error());
        auto again = auth::read_identity(*written);
        if (!again || !(*again == *identity))
            fuzz::fail("a written identity reads back otherwise", base::quoted(*written));
    } else {
        fuzz::check_error(identity.error());
    }
    return 0;
}
