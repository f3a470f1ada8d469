#!/usr/bin/env bash
# The desktop files as `make install` and the package put them:
#
#   desktop_test.sh CMAKE BUILD_DIR VERSION
#
# Installed into a scratch folder, the desktop entry passes
# desktop-file-validate and the AppStream metadata `appstreamcli validate`
# (no error, no warning), each icon lies in the folder of its size, and a
# scratch desktop (XDG_DATA_HOME on the installed share/, its MIME and
# desktop databases made there) takes .rbf files (any letter case, or any
# name with the raw bitstream's first bytes) as application/x-raw-bitstream
# and opens them with quorvane.desktop.
set -euo pipefail

cmake=$1
build=$2
version=$3
type=application/x-raw-bitstream

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root
DESTDIR=$root "$cmake" --install "$build" --prefix /usr >/dev/null
share=$root/usr/share

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# ---- the files themselves ----
entry=$share/applications/quorvane.desktop
metainfo=$share/metainfo/org.quorvane.quorvane.metainfo.xml
out=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate refuses $entry"
[ -z "$out" ] || fail "desktop-file-validate: $out"
grep -qx 'Exec=quorvane %f' "$entry" || fail "the desktop entry does not pass the file to quorvane"
grep -Eq "^MimeType=(.*;)?$type;" "$entry" || fail "the desktop entry does not take $type"

rc=0
out=$(appstreamcli validate --no-net --pedantic "$metainfo" 2>&1) || rc=$?
echo "$out"
[ "$rc" -eq 0 ] || fail "appstreamcli validate refuses $metainfo (exit $rc)"
! grep -Eq '^[EW]: ' <<<"$out" || fail "appstreamcli validate reports errors or warnings"
launchable=$(sed -n 's|.*<launchable type="desktop-id">\(.*\)</launchable>.*|\1|p' "$metainfo")
[ -f "$share/applications/$launchable" ] || fail "the metadata launches '$launchable', which is not installed"
grep -q "<mediatype>$type</mediatype>" "$metainfo" || fail "the metadata does not name $type"
grep -q "<release version=\"$version\"" "$metainfo" || fail "the metadata has no release $version"
grep -q "type=\"$type\"" "$share/mime/packages/quorvane.xml" || fail "the MIME package does not define $type"

icons=0
for icon in "$share"/icons/hicolor/*/apps/quorvane.png; do
    read -r -a size <<<"$(od -An -tu1 -j16 -N8 "$icon")"
    width=$(((size[0] << 24) + (size[1] << 16) + (size[2] << 8) + size[3]))
    height=$(((size[4] << 24) + (size[5] << 16) + (size[6] << 8) + size[7]))
    folder=$(basename "$(dirname "$(dirname "$icon")")")
    [ "${width}x${height}" = "$folder" ] || fail "$icon is ${width}x${height}"
    icons=$((icons + 1))
done
[ "$icons" -ge 6 ] || fail "only $icons PNG icons are installed"
[ -f "$share/icons/hicolor/scalable/apps/quorvane.svg" ] || fail "no scalable icon"

# ---- a desktop that knows only what was installed ----
desktop() {
    env -i PATH="$PATH" HOME="$scratch/home" XDG_DATA_HOME="$share" XDG_DATA_DIRS="$scratch/none" \
        XDG_CONFIG_HOME="$scratch/config" XDG_CONFIG_DIRS="$scratch/none" "$@"
}
mkdir -p "$scratch/home" "$scratch/config" "$scratch/files"
desktop update-mime-database "$share/mime"
desktop update-desktop-database "$share/applications"

default=$(desktop xdg-mime query default "$type") || true
[ "$default" = quorvane.desktop ] || fail "xdg-mime query default $type gives '$default'"

# A raw bitstream: 32 bytes of 0xFF, the sync byte 0x6A, then data.
bitstream() {
    { head -c 32 /dev/zero | tr '\0' '\377'; printf '\152'; head -c 1000 /dev/zero; } >"$1"
}
bitstream "$scratch/files/design.rbf"
bitstream "$scratch/files/BOARD.RBF"
bitstream "$scratch/files/bitstream-without-suffix"
printf 'not a bitstream\n' >"$scratch/files/mixed.Rbf"
head -c 1000 /dev/zero >"$scratch/files/zeros.bin"
for name in design.rbf BOARD.RBF mixed.Rbf bitstream-without-suffix; do
    got=$(desktop xdg-mime query filetype "$scratch/files/$name") || true
    [ "$got" = "$type" ] || fail "xdg-mime query filetype $name gives '$got'"
done
got=$(desktop xdg-mime query filetype "$scratch/files/zeros.bin") || true
[ "$got" != "$type" ] || fail "a file of zeros is taken for $type"

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "the desktop files are valid, and a desktop opens .rbf files with quorvane.desktop"
