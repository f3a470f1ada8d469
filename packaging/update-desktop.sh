#!/bin/sh
# After `make install`: the desktop learns the MIME type of .rbf files, that
# the window opens them, and the icons, from the files under SHARE (the
# Debian package needs none of this: the packages that own these databases
# update them when a package adds files). Quiet, and never fatal where a tool
# is missing.
#
#   update-desktop.sh SHARE     (e.g. /usr/local/share)
share=${1:?usage: $0 SHARE}
if command -v update-mime-database >/dev/null 2>&1 && [ -d "$share/mime/packages" ]; then
    update-mime-database "$share/mime" >/dev/null 2>&1 || true
fi
if command -v update-desktop-database >/dev/null 2>&1 && [ -d "$share/applications" ]; then
    update-desktop-database -q "$share/applications" || true
fi
if command -v gtk-update-icon-cache >/dev/null 2>&1 && [ -f "$share/icons/hicolor/index.theme" ]; then
    gtk-update-icon-cache -q -t "$share/icons/hicolor" || true
fi
exit 0
