#pragma once

// libcurl's C header, and the one call into OpenSSL beneath it: the one place they are included,
// and only from .cpp files of this module.

#include <curl/curl.h>
#include <openssl/crypto.h>
