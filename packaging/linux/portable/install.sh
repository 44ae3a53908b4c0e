#!/bin/sh
# Installs Grimtally AutoSync for you alone, without root: the program and its libraries in
# ~/.local/lib/grimtally-autosync, the command ~/.local/bin/grimtally-autosync, and the menu
# entry and the icon below ~/.local/share. Run it from the unpacked folder; run it again to
# update. ~/.local/lib/grimtally-autosync/uninstall.sh removes it all again.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${HOME:-}" ] || [ "${HOME#/}" = "$HOME" ]; then
  echo "install.sh: HOME must name your home folder" >&2
  exit 1
fi
data=${XDG_DATA_HOME:-}
# The base-directory rules ignore a relative value.
[ "${data#/}" != "$data" ] || data=$HOME/.local/share
app=$HOME/.local/lib/grimtally-autosync
exe=$app/bin/grimtally-autosync
menu=$data/applications/grimtally-autosync.desktop
icon=$data/icons/hicolor/128x128/apps/grimtally-autosync.png
command=$HOME/.local/bin/grimtally-autosync

# The menu entry quotes the path; these characters would need escapes no desktop reads alike.
case $exe in
*[\"\`\$\\]* | *"
"*)
  echo "install.sh: $exe holds a character a menu entry cannot carry" >&2
  exit 1
  ;;
esac

# Into a new folder first, so a running program or a failed copy leaves the old one whole.
rm -rf "$app.new"
mkdir -p "$app.new"
cp -R "$here/bin" "$here/lib" "$here/share" "$here/uninstall.sh" "$here/README" "$app.new/"
rm -rf "$app"
mv "$app.new" "$app"

# What uninstall.sh removes besides the program's own folder, listed before it is made.
printf '%s\n' "$command" "$menu" "$icon" >"$app/installed-files"
mkdir -p "$(dirname "$menu")" "$(dirname "$icon")" "$(dirname "$command")"
cp "$app/share/icons/hicolor/128x128/apps/grimtally-autosync.png" "$icon"
# "%" starts a field code in Exec, so it is doubled.
exec_line=$(printf '"%s"' "$exe" | sed 's/%/%%/g')
sed "s|@EXEC@|$(printf '%s' "$exec_line" | sed 's/[|&\\]/\\&/g')|" \
  "$app/share/applications/grimtally-autosync.desktop.in" >"$menu.tmp"
mv "$menu.tmp" "$menu"
ln -sfn "$exe" "$command"

echo "Installed Grimtally AutoSync in $app."
echo "Start it from the application menu, or run $command."
case ":${PATH:-}:" in
*":$HOME/.local/bin:"*) ;;
*) echo "($HOME/.local/bin is not on your PATH; the program itself is $exe.)" ;;
esac
echo "To remove it: $app/uninstall.sh"
