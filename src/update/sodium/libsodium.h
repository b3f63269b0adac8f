#pragma once

// libsodium's C header: the one place it is included, and only from .cpp files of this module.

#include <sodium.h>
