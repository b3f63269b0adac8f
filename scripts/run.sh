#!/usr/bin/env bash
# Installs what the build needs, builds mirn-desktop and runs it on its embedded page bundle.
# Arguments are passed to the program (for example --url https://media.example:8096).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRN_BUILD_TESTS=OFF
cmake --build "$root/build/release" --target mirn-desktop mirn-desktop-cef-helper
exec "$root/build/release/bin/mirn-desktop" "$@"
