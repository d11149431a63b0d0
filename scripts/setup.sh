#!/usr/bin/env bash
# Installs what building and testing Wispfield needs on a Debian machine (run as root,
# or with sudo available). Idempotent: packages already present are not touched.
#   scripts/setup.sh            native build, tests, the command line tool, benchmarks,
#                               and the formatter scripts/format-check.sh runs
#   scripts/setup.sh --windows  also the mingw-w64 cross compiler and Wine
#   scripts/setup.sh --fuzz     also clang's libFuzzer runtime
#   scripts/setup.sh --slurm    also the Slurm workload manager and munge, for the farm tests
#   scripts/setup.sh --browser  also headless Chromium and Selenium, for the preview's page tests
set -euo pipefail

packages=(
  cmake ninja-build g++ make pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libopenimageio-dev openimageio-tools libcli11-dev
  libspng-dev libtiff-dev libopenexr-dev libimath-dev libfreetype-dev
  # PNG's fast deflate and inflate (ISA-L).
  libisal-dev
  libcpp-httplib-dev nlohmann-json3-dev
  # The image helper's confinement (no sockets of its own).
  libseccomp-dev
  # One version: each formats the same file a little differently (Debian 12 ships 14).
  clang-format-14
  # The tests of the installed tool, its manual page, shell completions and package.
  man-db groff-base zsh bash file dpkg-dev
  # The preview server's tests (also a dependency of the build tools, but named here).
  python3
  # scripts/format-check.sh checks the files git tracks.
  git
)
for arg in "$@"; do
  case "$arg" in
    --windows) packages+=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-tools wine wine64) ;;
    --fuzz) packages+=(clang libclang-rt-14-dev) ;;
    --slurm) packages+=(slurm-wlm munge) ;;
    --browser) packages+=(chromium chromium-driver python3-selenium) ;;
    *) echo "setup.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "setup.sh: installing ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
