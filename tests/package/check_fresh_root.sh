#!/usr/bin/env bash
# Installs the Debian package into a throw-away Debian 12 root made by
# debootstrap from Debian's mirror (minimal, nothing of Trellin's build in it),
# so that apt-get must pull every dependency from the package's own list; then
# runs the installed programs there (versions, a one-file batch with a text
# watermark in the default font, the window from its desktop entry,
# offscreen), removes the package and checks that none of its files is left.
# Needs root and the network; takes a few minutes. tools/test runs it when
# TRELLIN_CHECK_FRESH_ROOT=1.
# Usage: check_fresh_root.sh trellin_VERSION_ARCH.deb VERSION
set -euo pipefail
deb=$(realpath "$1")
version=$2
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
fail() {
  echo "check_fresh_root: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap and chroot)"
if ! command -v debootstrap >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
fi

root=$(mktemp -d /var/tmp/trellin-root.XXXXXX)
chmod 755 "$root"  # apt's download user must reach its cache
cleanup() {
  umount "$root/dev/pts" 2>/dev/null || true
  umount "$root/proc" 2>/dev/null || true
  rm -rf --one-file-system "$root"
}
trap cleanup EXIT

debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.log" 2>&1 || {
  tail -20 "$root.log" >&2
  rm -f "$root.log"
  fail "debootstrap"
}
rm -f "$root.log"
cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main
EOF
mount -t proc proc "$root/proc"
mount -t devpts devpts "$root/dev/pts" 2>/dev/null || true  # only quiets apt's log
cp "$deb" "$root/tmp/"

# Everything below runs inside the new root.
chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
  DEBIAN_FRONTEND=noninteractive DEB="/tmp/$(basename "$deb")" VERSION="$version" bash -euo pipefail -c '
fail() { echo "check_fresh_root: $*" >&2; exit 1; }
apt-get update -qq
apt-get install -y -qq "$DEB" >/dev/null || fail "apt-get install $DEB"
dpkg -L trellin >/tmp/installed

[ "$(trellin-cli --version)" = "trellin-cli $VERSION" ] || fail "trellin-cli --version"
[ "$(trellin --version)" = "trellin $VERSION" ] || fail "trellin --version"
[ -f /usr/share/qt6/translations/qtbase_ja.qm ] || fail "no Japanese translation of Qt"
fc-match -f "%{family}\n" "Noto Sans CJK JP" | grep -q "Noto Sans CJK JP" || fail "no Noto Sans CJK JP"

mkdir -p /tmp/in /tmp/out
{ printf "P6\n4 3\n255\n"; for _ in $(seq 12); do printf "\x40\x80\xc0"; done; } >/tmp/in/tiny.ppm
trellin-cli /tmp/in/tiny.ppm -o /tmp/out --text "透かし ©" --set out_format=jpg -q --lang en \
  || fail "the batch of the installed trellin-cli"
[ -s /tmp/out/tiny_sukasi.jpg ] || fail "the batch wrote nothing"

exec_line=$(sed -n "s/^Exec=//p" /usr/share/applications/trellin.desktop)
read -r -a command <<<"${exec_line/\%F//tmp/in/tiny.ppm}"
status=0
QT_QPA_PLATFORM=offscreen timeout 5 "${command[@]}" >/dev/null 2>&1 || status=$?
[ "$status" = 124 ] || fail "the window ended with status $status instead of running"

apt-get remove -y -qq trellin >/dev/null || fail "apt-get remove trellin"
while IFS= read -r path; do
  [ "$path" = /. ] && continue
  if [ -d "$path" ] && [ ! -L "$path" ]; then
    dpkg-query -S "$path" >/dev/null 2>&1 || fail "the folder $path is left"
  elif [ -e "$path" ] || [ -L "$path" ]; then
    fail "$path is left"
  fi
done </tmp/installed
'
echo "check_fresh_root: $(basename "$deb") installs, runs and goes in a fresh Debian 12"
