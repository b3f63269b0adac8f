#pragma once

// Unpacking a gzip-compressed tar of an install tree into a directory of its own.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace update::archive {

// Extracts the gzip-compressed tar `bytes` into `dir`, an existing empty directory, whose path is
// resolved first. Entry paths are relative to the tree's root ("bin/mirn-desktop", "./bin/..."):
// an absolute path, a ".." component, a link that leads out of the tree (followed through the
// tree's own links, as the system would) or loops, anything written through a link, and any entry
// but a file, a directory, a symbolic or a hard link is refused, and so is the whole archive then.
// Modes are kept as the umask allows (no set-id bits), owners are not. Unpacking stops once the
// tree would hold more than `max_bytes`: the files' sizes as their entries announce them, and a
// tar block (512 bytes) for every entry, so a flood of empty entries counts too. What was
// written before a refusal stays in `dir` for the caller to remove.
base::Result<void> extract_tar_gz(std::string_view bytes, const std::filesystem::path& dir,
                                  std::uint64_t max_bytes);

}  // namespace update::archive
