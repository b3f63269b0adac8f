// minisign files as a manifest carries them: a signature file and a public-key file are read or
// refused with a one-line error, and verifying what was read against any data never crashes.
//
// Input: the file; the same bytes are read as both kinds and, Base64-decoded, once more.

#include "update/sodium/minisign.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"

namespace {

void read_both(std::string_view file) {
    auto signature = update::sodium::parse_signature(file);
    auto key = update::sodium::parse_public_key(file);
    if (!signature) fuzz::check_error(signature.error());
    if (!key) fuzz::check_error(key.error());
    if (signature && key) {
        auto verified = update::sodium::verify(*key, *signature, file);
        if (!verified) fuzz::check_error(verified.error());
    }
    if (signature && signature->trusted_comment.find('\n') != std::string::npos)
        fuzz::fail("a trusted comment with a line feed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    read_both(input);
    if (auto decoded = update::sodium::decode_base64(input)) read_both(*decoded);
    return 0;
}
