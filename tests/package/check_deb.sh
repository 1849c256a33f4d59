#!/usr/bin/env bash
# Checks the Debian package that tools/package builds: its control fields and
# files, its desktop entry, AppStream metainfo and manual pages, lintian; then
# installs it with apt-get, checks that its dependencies hold every library
# the programs load, runs the installed programs (a one-file batch, the window
# from its desktop entry, offscreen), removes it and checks that none of its
# files is left. Fails on the first problem.
# Usage: check_deb.sh trellin_VERSION_ARCH.deb VERSION
# The install is skipped when a trellin package is installed already (it is
# not ours to replace); TRELLIN_CHECK_INSTALL=0 skips it too.
set -euo pipefail
deb=$(realpath "$1")
version=$2
tmp=$(mktemp -d)
installed_here=0
cleanup() {
  if [ "$installed_here" = 1 ]; then
    $SUDO apt-get remove -y -qq trellin >/dev/null 2>&1 || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "check_deb: $*" >&2
  exit 1
}
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

# The control fields: name, version, runtime dependencies only.
[ "$(dpkg-deb -f "$deb" Package)" = trellin ] || fail "the package is not named trellin"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version $(dpkg-deb -f "$deb" Version), not $version"
[ "$(basename "$deb")" = "trellin_${version}_$(dpkg --print-architecture).deb" ] || fail "file name $(basename "$deb")"
depends=$(dpkg-deb -f "$deb" Depends)
for d in libqt6widgets6 libqt6gui6 libvips42 fonts-noto-cjk qt6-translations-l10n; do
  grep -Eq "(^|, )$d( |,|$)" <<<"$depends" || fail "no dependency on $d: $depends"
done
if grep -Eq -- '-dev( |,|$)' <<<"$depends"; then fail "a development package among the dependencies: $depends"; fi
dpkg-deb --info "$deb"

# The files: these, root's, all under /usr.
dpkg-deb --contents "$deb" >"$tmp/contents"
cat "$tmp/contents"
awk '{print $6}' "$tmp/contents" | sed 's|^\./|/|; s|/$||' >"$tmp/paths"
expected=(
  /usr/bin/trellin
  /usr/bin/trellin-cli
  /usr/share/trellin/assets/icon.ico
  /usr/share/applications/trellin.desktop
  /usr/share/metainfo/org.example.trellin.metainfo.xml
  /usr/share/man/man1/trellin.1.gz
  /usr/share/man/man1/trellin-cli.1.gz
  /usr/share/bash-completion/completions/trellin-cli
  /usr/lib/systemd/user/trellin-watch@.service
  /usr/share/doc/trellin/copyright
  /usr/share/doc/trellin/changelog.gz
)
for size in 16 24 32 48 64 128 256; do
  expected+=("/usr/share/icons/hicolor/${size}x${size}/apps/trellin.png")
done
for f in "${expected[@]}"; do
  grep -qxF "$f" "$tmp/paths" || fail "$f is not in the package"
done
if grep -v -e '^/usr$' -e '^/usr/' -e '^$' "$tmp/paths" | grep -q .; then fail "files outside /usr"; fi
if grep -q '^/usr/local' "$tmp/paths"; then fail "files under /usr/local"; fi
if awk '$2 != "root/root"' "$tmp/contents" | grep -q .; then fail "files not owned by root"; fi

# The desktop entry, the metainfo and the manual pages, as packaged.
dpkg-deb -x "$deb" "$tmp/root"
desktop-file-validate "$tmp/root/usr/share/applications/trellin.desktop"
grep -qx 'Exec=trellin %F' "$tmp/root/usr/share/applications/trellin.desktop" || fail "Exec is not 'trellin %F'"
appstreamcli validate --no-net "$tmp/root/usr/share/metainfo/org.example.trellin.metainfo.xml"
for page in trellin trellin-cli; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$tmp/root/usr/share/man/man1/$page.1.gz" 2>&1 >"$tmp/$page.txt")
  [ -z "$warnings" ] || fail "$page(1): $warnings"
done
grep -q -- '--conflict' "$tmp/trellin-cli.txt" || fail "trellin-cli(1) lacks the options"
grep -q -- 'Exit status' "$tmp/trellin-cli.txt" || fail "trellin-cli(1) lacks the exit statuses"
grep -q "trellin-cli $version" "$tmp/trellin-cli.txt" || fail "trellin-cli(1) lacks the version"

# lintian: no errors and no warnings (none is kept); its notes are shown.
lintian_as=()
if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1; then
  # lintian advises against root; its files must then be readable by nobody.
  cp "$deb" "$tmp/" && chmod -R a+rX "$tmp"
  lintian_as=(runuser -u nobody --)
fi
(cd "$tmp" && "${lintian_as[@]}" env HOME="$tmp" lintian --fail-on error,warning --display-info "$tmp/$(basename "$deb")") || fail "lintian"

# The install, the installed programs and the removal.
if [ "${TRELLIN_CHECK_INSTALL:-1}" = 0 ]; then
  echo "check_deb: install check skipped (TRELLIN_CHECK_INSTALL=0)"
  exit 0
fi
if [ "$(dpkg-query -W -f='${db:Status-Status}' trellin 2>/dev/null || true)" = installed ]; then
  echo "check_deb: install check skipped: a trellin package is installed on this machine"
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
installed_here=1
$SUDO apt-get install -y -qq "$deb" >/dev/null || fail "apt-get install $deb"
dpkg -L trellin >"$tmp/installed"

# The dependencies are complete: every library the programs and Qt's X11 and
# offscreen platform plugins load comes from a package that installing
# trellin pulls in (this machine has more, from the development packages).
closure=$(apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts --no-breaks \
  --no-replaces --no-enhances trellin | grep -v '^ ' | sed 's/:.*//' | sort -u)
declare -A loaded_by=() owner=()
for bin in /usr/bin/trellin /usr/bin/trellin-cli $(dpkg -L libqt6gui6 | grep -E '/platforms/libq(xcb|offscreen)\.so$'); do
  while read -r lib; do loaded_by[$lib]=$bin; done < <(ldd "$bin" | awk '$2 == "=>" && $3 ~ /^\// {print $3}')
done
[ "${#loaded_by[@]}" -gt 20 ] || fail "ldd found only ${#loaded_by[@]} libraries"
other_path() { case $1 in /usr/*) echo "${1#/usr}" ;; *) echo "/usr$1" ;; esac; }
paths=()
for lib in "${!loaded_by[@]}"; do paths+=("$lib" "$(other_path "$lib")" "$(realpath "$lib")"); done
while IFS= read -r line; do
  owner[${line#*: }]=${line%%:*}
done < <(dpkg-query -S "${paths[@]}" 2>/dev/null | grep -v '^diversion' || true)
for lib in "${!loaded_by[@]}"; do
  pkg=${owner[$lib]:-${owner[$(other_path "$lib")]:-${owner[$(realpath "$lib")]:-}}}
  [ -n "$pkg" ] || fail "no package holds $lib, which ${loaded_by[$lib]} loads"
  grep -qxF "${pkg%%,*}" <<<"$closure" || fail "${loaded_by[$lib]} loads $lib of ${pkg%%,*}, which trellin does not depend on"
done

[ "$(/usr/bin/trellin-cli --version)" = "trellin-cli $version" ] || fail "trellin-cli --version"
[ "$(env -u DISPLAY QT_QPA_PLATFORM=none /usr/bin/trellin --version)" = "trellin $version" ] || fail "trellin --version"

# A one-file batch with the installed tool, its text watermark in the default
# font: a 4 x 3 PPM in, a PNG out.
mkdir -p "$tmp/home" "$tmp/in" "$tmp/out"
export HOME="$tmp/home"
unset APPDATA
{ printf 'P6\n4 3\n255\n'; for _ in $(seq 12); do printf '\x40\x80\xc0'; done; } >"$tmp/in/tiny.ppm"
/usr/bin/trellin-cli "$tmp/in/tiny.ppm" -o "$tmp/out" --text "© 2026" --set out_format=png -q \
  || fail "the batch of the installed trellin-cli"
[ "$(head -c 8 "$tmp/out/tiny_sukasi.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] \
  || fail "the batch wrote no PNG"

# The watch's user unit, as systemd reads it, for an instance.
cp /usr/lib/systemd/user/trellin-watch@.service "$tmp/trellin-watch@check.service"
systemd-analyze verify "$tmp/trellin-watch@check.service" || fail "systemd-analyze verify trellin-watch@.service"

# The window, started as its desktop entry says with a file, offscreen; it
# must still be running after a few seconds.
exec_line=$(sed -n 's/^Exec=//p' /usr/share/applications/trellin.desktop)
read -r -a command <<<"${exec_line/\%F/$tmp/in/tiny.ppm}"
status=0
QT_QPA_PLATFORM=offscreen timeout 5 "${command[@]}" >/dev/null 2>&1 || status=$?
[ "$status" = 124 ] || fail "the window ended with status $status instead of running"

$SUDO apt-get remove -y -qq trellin >/dev/null || fail "apt-get remove trellin"
installed_here=0
[ "$(dpkg-query -W -f='${db:Status-Status}' trellin 2>/dev/null || true)" != installed ] || fail "still installed"
# Every file of the package is gone; a folder stays only while another
# package owns it too.
while IFS= read -r path; do
  [ "$path" = /. ] && continue
  if [ -d "$path" ] && [ ! -L "$path" ]; then
    dpkg-query -S "$path" >/dev/null 2>&1 || fail "the folder $path is left"
  elif [ -e "$path" ] || [ -L "$path" ]; then
    fail "$path is left"
  fi
done <"$tmp/installed"
echo "check_deb: $(basename "$deb") is fine"
