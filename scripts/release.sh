#!/usr/bin/env bash
# Cuts a release: builds the program as users get it (no tests, the real hosts, the update key
# given), installs it into a staging root and writes, into the output directory:
#   mirn-desktop-<version>-linux-<machine>.tar.gz          the update package of an install tree
#   mirn-desktop-<version>-linux-<machine>.tar.gz.minisig  its signature, trusted comment
#                                                          "mirn-desktop <version> linux-<machine>"
#   latest.json                                            the manifest the updater reads
#   mirn-desktop_<version>_<arch>.deb                      the Debian package of the same build
#
# Usage: scripts/release.sh --key SECRET_KEY --base-url URL [--notes TEXT] [--out DIR]
#                           [--pubkey PUBLIC_KEY] [--from-build DIR]
#   --key         the minisign secret key (minisign asks for its password); never kept in the tree
#   --base-url    the https URL the package is served under: the manifest's "url" is
#                 URL/<package file name>
#   --notes       the release notes of the manifest (default: none)
#   --out         the output directory (default: build/release-<version>)
#   --pubkey      the key's public key file (default: derived from the secret key, which asks for
#                 the password once more); the build trusts it
#   --from-build  package this configured and built build directory as it is instead of building
#                 (its settings are its own: a test build's hosts are loopback); for tests
# The version is the project's (CMakeLists.txt). Serve latest.json at "/desktop-beta/latest.json"
# on the update host and the package under the base URL. MIRN_JOBS: how many compilers at once.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

die() {
  echo "release: $*" >&2
  exit 1
}

key='' base_url='' notes='' notes_set=0 out='' pubkey='' from_build=''
while [ $# -gt 0 ]; do
  case $1 in
    --key) key=${2:?}; shift 2 ;;
    --base-url) base_url=${2:?}; shift 2 ;;
    --notes) notes=${2?}; notes_set=1; shift 2 ;;
    --out) out=${2:?}; shift 2 ;;
    --pubkey) pubkey=${2:?}; shift 2 ;;
    --from-build) from_build=${2:?}; shift 2 ;;
    *) die "unknown argument $1 (see the top of $0)" ;;
  esac
done
[ -n "$key" ] || die "--key is missing"
[ -f "$key" ] || die "no secret key at $key"
# The updater fetches packages over https only.
case $base_url in
  https://?*) base_url=${base_url%/} ;;
  *) die "--base-url must be an https URL, not '$base_url'" ;;
esac

for tool in minisign base64 tar gzip cpack dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh installs it)"
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

if [ -z "$pubkey" ]; then
  pubkey=$scratch/release.pub
  minisign -R -s "$key" -p "$pubkey" || die "cannot read the public key of $key"
fi
[ -f "$pubkey" ] || die "no public key at $pubkey"
pubkey_b64=$(base64 -w0 "$pubkey")

cache_value() {  # the value of a build directory's cache entry
  sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"
}

if [ -n "$from_build" ]; then
  build=$(cd "$from_build" && pwd)
  [ -f "$build/CMakeCache.txt" ] || die "$from_build is no configured build directory"
  [ "$(cache_value "$build" MIRN_UPDATE_PUBKEY)" = "$pubkey_b64" ] ||
    echo "release: warning: $from_build trusts another update key than $pubkey" >&2
  [ "$(cache_value "$build" MIRN_BUILD_TESTS)" != ON ] ||
    echo "release: warning: $from_build is a test build: its outside hosts are loopback" >&2
else
  "$root/scripts/install-deps.sh"
  build=$root/build/dist
  # Line tables, as every build of the program has: the crash records name functions and lines.
  lines="-O2 -g1 -DNDEBUG"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRN_BUILD_TESTS=OFF \
    -DMIRN_BUILD_BENCHMARKS=OFF -DMIRN_UPDATE_PUBKEY="$pubkey_b64" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$lines" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$lines"
  cmake --build "$build" -j "${MIRN_JOBS:-$(nproc)}" --target mirn_installable
fi

version=$(cache_value "$build" CMAKE_PROJECT_VERSION)
# The updater compares SemVer; CMake's project version has no pre-release part, but may have a
# fourth number.
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "the project version '$version' is no SemVer version"
platform=linux-$(uname -m)
package=mirn-desktop-$version-$platform.tar.gz
out=${out:-$root/build/release-$version}
mkdir -p "$out"
out=$(cd "$out" && pwd)

# The install tree, its paths relative to the root; no owner of the maintainer's machine and one
# time for every entry, so that the same build packs to the same bytes.
stage=$scratch/root
cmake --install "$build" --prefix "$stage" >/dev/null
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" -C "$stage" -cf - . |
  gzip -n >"$out/$package"
size=$(stat -c %s "$out/$package")
# The updater keeps a package in memory and takes at most 512 MiB.
[ "$size" -le $((512 * 1024 * 1024)) ] || die "$package is $size bytes, over the updater's 512 MiB"

comment="mirn-desktop $version $platform"
rm -f "$out/$package.minisig"
minisign -S -s "$key" -m "$out/$package" -x "$out/$package.minisig" -t "$comment"
# What the previous version's updater checks: the key, the signature and the exact comment.
shown=$(minisign -V -p "$pubkey" -m "$out/$package" -x "$out/$package.minisig" -Q) ||
  die "the signature does not verify with $pubkey"
[ "$shown" = "$comment" ] || die "the signature's trusted comment is '$shown', not '$comment'"

json_string() {  # $1 as a JSON string
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//$'\n'/\\n}
  s=${s//$'\r'/\\r}
  s=${s//$'\t'/\\t}
  case $s in *[$'\x01'-$'\x1f']*) die "the notes hold a control character" ;; esac
  printf '"%s"' "$s"
}
notes_json=null
[ "$notes_set" = 0 ] || notes_json=$(json_string "$notes")
cat >"$out/latest.json" <<EOF
{
  "version": $(json_string "$version"),
  "notes": $notes_json,
  "pub_date": "$(date -u +%Y-%m-%dT%H:%M:%SZ)",
  "platforms": {
    $(json_string "$platform"): {
      "url": $(json_string "$base_url/$package"),
      "signature": "$(base64 -w0 "$out/$package.minisig")",
      "size": $size
    }
  }
}
EOF

# The Debian package: the same build under /usr, its dependencies found by dpkg-shlibdeps.
(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/deb" >/dev/null)
deb=$(find "$scratch/deb" -maxdepth 1 -name '*.deb' -print -quit)
[ -n "$deb" ] || die "cpack made no Debian package"
mv "$deb" "$out/"

echo "release: $version for $platform in $out:"
(cd "$out" && ls -l "$package" "$package.minisig" latest.json "$(basename "$deb")")
