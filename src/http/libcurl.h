#pragma once

// libcurl's C header: the one place it is included, and only from .cpp files of this module.

#include <curl/curl.h>
