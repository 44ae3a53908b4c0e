#!/bin/sh
# Removes what install.sh put in place: the command, the menu entry, the icon, the login
# auto-start entry when it starts this program, and the program's folder. The data folder
# (settings, what was sent, the log) stays; the status page shows where it is.
set -eu
app=$(cd "$(dirname "$0")" && pwd)
exe=$app/bin/grimtally-autosync
if [ ! -x "$exe" ] || [ ! -f "$app/installed-files" ]; then
  echo "uninstall.sh: run the copy in the installed folder (~/.local/lib/grimtally-autosync)" >&2
  exit 1
fi
while IFS= read -r f; do
  rm -f "$f"
done <"$app/installed-files"

# Login would otherwise start a program that is gone.
config=${XDG_CONFIG_HOME:-}
[ "${config#/}" != "$config" ] || config=$HOME/.config
autostart=$config/autostart/grimtally-autosync.desktop
# The program names itself with links resolved and "%" doubled, as Exec wants it.
named=$(printf 'Exec="%s/grimtally-autosync"' "$(cd "$app/bin" && pwd -P)" | sed 's/%/%%/g')
if [ -f "$autostart" ] && grep -qF "$named" "$autostart"; then
  rm -f "$autostart"
fi

rm -rf "$app"
echo "Removed Grimtally AutoSync. Its data folder is kept; delete it to forget the settings."
