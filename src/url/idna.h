#pragma once

// The one wrapper of ICU's IDNA, used only by the URL parser.

#include <string>
#include <string_view>

#include "base/result.h"

namespace url::idna {

// UTS #46 ToASCII of a UTF-8 domain the way the URL Standard's domain-to-ASCII asks for it:
// non-transitional processing, bidi and joiner checks, no STD3 rules, and neither the hyphen
// checks nor the DNS length limits. A label whose punycode does not decode to a valid label is
// refused, whether it was written in ASCII or not. The result may be empty or hold characters
// that a host must not have: the caller checks those.
base::Result<std::string> to_ascii(std::string_view domain);

}  // namespace url::idna
