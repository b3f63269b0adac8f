#pragma once

// libarchive's C headers: the one place they are included, and only from .cpp files of this
// module.

#include <archive.h>
#include <archive_entry.h>
