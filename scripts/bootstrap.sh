#!/usr/bin/env bash
# Installs every build, test and benchmark dependency from Debian's packages.
# The only place that knows the package names. Idempotent: does nothing (and
# touches no network) when everything is already installed.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config
  # ICU builds the Unicode tables and checks them; the worker does not link it.
  libre2-dev libicu-dev libssl-dev
  libgtest-dev
  git
  # The Debian package: dpkg-shlibdeps works out Depends; cpack asks `file`
  # which files are programs; its check reads the manual page with `man`.
  dpkg-dev file man-db
  # The Python client (clients/python): its tests, and its wheel, built
  # offline with the system's setuptools and installed into a fresh venv.
  python3 python3-venv python3-pip python3-setuptools python3-wheel
)
# Peers and tools for the benchmarks; only installed when asked for.
BENCH_PACKAGES=(hyperfine ripgrep fd-find time strace)
# The fuzzing compiler and its libFuzzer runtime; only installed when asked for.
FUZZ_PACKAGES=(clang libclang-rt-14-dev)
# The checker of the Debian package (scripts/package-deb.sh); only installed when asked for.
PACKAGE_PACKAGES=(lintian)

want=("${PACKAGES[@]}")
case "${1:-}" in
  --bench) want+=("${BENCH_PACKAGES[@]}") ;;
  --fuzz) want+=("${FUZZ_PACKAGES[@]}") ;;
  --package) want+=("${PACKAGE_PACKAGES[@]}") ;;
esac

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  echo "bootstrap: installing ${missing[*]}" >&2
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The Node.js client (clients/node) needs Node.js 20 or later with npm.
# Debian 12's own nodejs package is 18, too old, so it is not installed here.
if ! command -v node >/dev/null || ! command -v npm >/dev/null ||
   ! node -e 'process.exit(+process.versions.node.split(".")[0] >= 20 ? 0 : 1)'; then
  echo "bootstrap: clients/node needs Node.js >= 20 and npm (found: $(node --version 2>/dev/null || echo no node)," \
       "$(npm --version 2>/dev/null || echo no npm)); Debian 12's nodejs package is 18, too old:" \
       "install Node.js 20 or later from its upstream packages" >&2
  exit 1
fi
