#!/usr/bin/env bash
# Checks what a build installs and packages: the desktop entry
# (desktop-file-validate), the AppStream metainfo (appstreamcli), the .deb
# (lintian: no errors; its warnings are printed) and that the .deb holds
# every file `cmake --install` puts in place.
#
# Usage: scripts/check_package.sh [build directory]   (default: build)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "package check: $*" >&2
  exit 1
}

prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
[[ "$prefix" == /usr ]] || fail "the install prefix is $prefix; a Debian package installs under /usr"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)

DESTDIR="$work/root" cmake --install "$build" >/dev/null
usr="$work/root/usr"

expected=(
  bin/quillbox
  share/applications/quillbox.desktop
  share/metainfo/quillbox.metainfo.xml
  share/man/man1/quillbox.1.gz
  share/doc/quillbox/copyright
  share/doc/quillbox/changelog.gz
)
for size in 16 32 48 128 256; do expected+=("share/icons/hicolor/${size}x${size}/apps/quillbox.png"); done
for file in "${expected[@]}"; do [[ -f "$usr/$file" ]] || fail "cmake --install did not put /usr/$file in place"; done
for size in 16 32 48 128 256; do
  kind=$(file "$usr/share/icons/hicolor/${size}x${size}/apps/quillbox.png")
  [[ "$kind" == *"PNG image data, $size x $size,"* ]] || fail "the ${size}x${size} icon is not a ${size}x${size} PNG"
done

# Debian 12's desktop-file-validate (0.26) predates version 1.5 of the entry
# format and its SingleMainWindow key: those two are checked here, the rest
# by the validator.
desktop="$usr/share/applications/quillbox.desktop"
for line in 'Version=1.5' 'SingleMainWindow=true' 'Exec=quillbox' 'Icon=quillbox' 'StartupNotify=true'; do
  grep -qx "$line" "$desktop" || fail "the desktop entry lacks $line"
done
for key in Categories Keywords; do grep -q "^$key=." "$desktop" || fail "the desktop entry lacks $key"; done
for locale in zh_CN zh_TW ja de es fr ru ko pt_BR; do
  for key in GenericName Comment; do
    grep -q "^$key\[$locale\]=." "$desktop" || fail "the desktop entry has no $key[$locale]"
  done
done
sed -e '/^SingleMainWindow=/d' -e 's/^Version=1\.5$/Version=1.4/' "$desktop" >"$work/quillbox.desktop"
desktop-file-validate "$work/quillbox.desktop"

# The component id is the desktop entry's name: the project owns no domain
# to make a reverse-DNS id of.
appstreamcli validate --no-net --override=cid-desktopapp-is-not-rdns=info \
  "$usr/share/metainfo/quillbox.metainfo.xml"
grep -q "<release version=\"$version\"" "$usr/share/metainfo/quillbox.metainfo.xml" ||
  fail "the metainfo does not name release $version"

(cd "$build" && cpack -G DEB -B "$work/package" >"$work/cpack.log") || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb="$work/package/quillbox_${version}_${arch}.deb"
[[ -f "$deb" ]] || fail "cpack made no $(basename "$deb"): $(ls "$work/package")"

depends=$(dpkg-deb -f "$deb" Depends)
[[ "$depends" == *libwebkit2gtk-4.1-0* && "$depends" == *libc6* ]] ||
  fail "Depends does not come from the linked libraries: $depends"
# Chinese, Japanese and Korean texts show as boxes without such a font.
[[ "$depends" == *"fonts-noto-cjk | fonts-wqy-zenhei"* ]] || fail "Depends names no CJK font: $depends"
# Read whole first: with pipefail, grep -q leaving early would fail the pipe.
description=$(dpkg-deb -f "$deb" Description)
[[ "$description" == *StatusNotifier* ]] || fail "the description does not mention the StatusNotifier host"

# Every installed file is in the package, and nothing else is.
(cd "$work/root" && find . \( -type f -o -type l \) | sed 's|^\.||' | sort) >"$work/installed.txt"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./|/|' | sort >"$work/packaged.txt"
if ! diff -u "$work/installed.txt" "$work/packaged.txt"; then
  fail "the package and the installed files differ (- installed only, + packaged only)"
fi

# Lintian's tags are printed as the report; an error fails the check.
status=0
lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1 || status=$?
cat "$work/lintian.txt"
((status == 0)) || fail "lintian found errors (exit status $status)"
echo "package: $(basename "$deb") checked ($(grep -c '^W: ' "$work/lintian.txt" || true) lintian warnings)"
