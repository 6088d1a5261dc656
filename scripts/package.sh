#!/usr/bin/env bash
# Builds the Debian package of Kavira: package.sh [BUILD_DIR] [extra CMake arguments]
# The package lands in BUILD_DIR (default build-package); install it with
#   sudo apt install ./BUILD_DIR/kavira_<version>_<arch>.deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-"$root/build-package"}
shift || true
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DKAVIRA_TESTS=OFF -DKAVIRA_BENCHMARKS=OFF "$@"
cmake --build "$dir" --parallel "$(nproc)"
(cd "$dir" && cpack -G DEB)
ls "$dir"/kavira_*.deb
