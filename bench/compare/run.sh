#!/usr/bin/env bash
# Installs the peer tools when missing (Debian packages), then runs the comparison.
# Every argument goes to compare.py; see `run.sh --help`.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

need=()
[[ -x /usr/bin/convert ]] || need+=(imagemagick)
command -v gm >/dev/null || need+=(graphicsmagick)
command -v gegl >/dev/null || need+=(gegl)
command -v gmic >/dev/null || need+=(gmic)
command -v vips >/dev/null || need+=(libvips-tools)
command -v ffmpeg >/dev/null || need+=(ffmpeg)
/usr/bin/python3 -c 'import cv2' 2>/dev/null || need+=(python3-opencv)
[[ -x /usr/bin/time ]] || need+=(time)
command -v taskset >/dev/null || need+=(util-linux)
if ((${#need[@]})); then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  echo "installing ${need[*]}" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

exec /usr/bin/python3 "$here/compare.py" "$@"
