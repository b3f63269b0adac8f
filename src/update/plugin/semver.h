#pragma once

// SemVer 2.0 versions and their precedence.

#include <compare>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace update::plugin {

struct Version {
    // Numbers as their digits (no leading zeros), so that any length compares right.
    std::string major, minor, patch;
    // Dot-separated identifiers after "-"; empty for a release.
    std::vector<std::string> prerelease;
    // After "+": kept, but without effect on precedence.
    std::string build;
};

// "MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]" exactly as SemVer 2.0 writes it (no "v", no blanks).
base::Result<Version> parse_version(std::string_view text);

// SemVer precedence: numbers numerically, then a pre-release below its release, identifier by
// identifier (numbers below words, numbers numerically, words in ASCII order, fewer below more);
// build metadata is ignored, so "1.0.0+a" and "1.0.0+b" are equivalent.
std::strong_ordering precedence(const Version& a, const Version& b);

}  // namespace update::plugin
