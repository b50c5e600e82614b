#!/bin/sh
# Remakes src/assets/fonts/drop-icon-plus.woff2: the one glyph "＋" (U+FF0B) of Droid Sans
# Fallback (Debian's fonts-droid-fallback, Apache-2.0), so that the empty drop zone's icon draws
# where no system font has fullwidth forms. Needs apt-get, python3-fonttools and python3-brotli;
# nothing else of the page's build uses them.
#
#   scripts/make_drop_icon_font.sh
set -eu
out="$(cd "$(dirname "$0")/.." && pwd)/src/assets/fonts/drop-icon-plus.woff2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get download fonts-droid-fallback >/dev/null)
dpkg-deb -x "$work"/fonts-droid-fallback_*.deb "$work/root"
# Every name record is kept: they carry the copyright, trademark and licence notices.
/usr/bin/python3 -m fontTools.subset \
  "$work/root/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf" \
  --unicodes=U+FF0B --name-IDs='*' --flavor=woff2 --output-file="$out"
echo "$out: $(wc -c < "$out") bytes"
