#!/bin/sh
# Installs this Tavlo folder for the current user: the folder goes to ~/.local/opt/tavlo
# (replacing an older one), the desktop entry to ~/.local/share/applications and the icons to
# ~/.local/share/icons, so the desktop's launcher finds Tavlo. Nothing needs root.
#   ./install.sh              install or update
#   ./install.sh --uninstall  remove what an install put there
set -eu
here=$(cd "$(dirname "$0")" && pwd)
data=${XDG_DATA_HOME:-$HOME/.local/share}
dest=$HOME/.local/opt/tavlo
app_id=app.tavlo.Tavlo
entry=$data/applications/$app_id.desktop

refresh() {
  # The desktop's caches pick up the entry and icons by themselves when these tools are missing.
  command -v update-desktop-database >/dev/null 2>&1 && update-desktop-database -q "$data/applications" || true
  command -v gtk-update-icon-cache >/dev/null 2>&1 && [ -f "$data/icons/hicolor/index.theme" ] &&
    gtk-update-icon-cache -q -t "$data/icons/hicolor" || true
}

if [ "${1:-}" = --uninstall ]; then
  rm -rf "$dest"
  rm -f "$entry" "$data/metainfo/$app_id.metainfo.xml"
  find "$data/icons/hicolor" -name "$app_id.*" -delete 2>/dev/null || true
  refresh
  echo "Tavlo removed from $dest"
  exit 0
fi
[ $# -eq 0 ] || { echo "usage: $0 [--uninstall]" >&2; exit 2; }
[ -x "$here/bin/tavlo-desktop" ] || { echo "install.sh: $here holds no Tavlo folder" >&2; exit 1; }

# The new folder is copied beside the old one and swapped in, so a failed copy leaves the old
# install working.
mkdir -p "$(dirname "$dest")"
if [ "$here" != "$dest" ]; then
  rm -rf "$dest.new"
  cp -a "$here" "$dest.new"
  rm -rf "$dest.old"
  [ ! -e "$dest" ] || mv "$dest" "$dest.old"
  mv "$dest.new" "$dest"
  rm -rf "$dest.old"
fi

mkdir -p "$data/applications" "$data/metainfo"
# The entry names the program by its full path: ~/.local/opt/tavlo/bin is not on the PATH.
sed "s|^Exec=tavlo-desktop\$|Exec=\"$dest/bin/tavlo-desktop\"|" \
  "$dest/share/applications/$app_id.desktop" >"$entry.tmp"
mv "$entry.tmp" "$entry"
cp "$dest/share/metainfo/$app_id.metainfo.xml" "$data/metainfo/"
(cd "$dest/share" && find icons -name "$app_id.*") | while read -r icon; do
  mkdir -p "$data/$(dirname "$icon")"
  cp "$dest/share/$icon" "$data/$icon"
done
refresh
echo "Tavlo installed in $dest"
echo "Start it from your desktop's launcher, or run $dest/bin/tavlo-desktop"
