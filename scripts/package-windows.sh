#!/usr/bin/env bash
# Builds the Windows packages of holt from the cross-built holt.exe:
#   holt-VERSION-x64.msi   an installer (wixl, from Debian's msitools): holt.exe
#                          and its manual (holt.txt) under
#                          "Program Files\Holtwarden\holt", that directory on
#                          the machine's PATH, an uninstaller in the list of
#                          installed programs; needs administrator rights
#   holt-VERSION-x64.zip   the same two files, for users without them
#
#   scripts/package-windows.sh [WINDOWS_BUILD_DIR]    (default build-windows;
#                                                      relative or absolute)
# The packages go to WINDOWS_BUILD_DIR/packages. holt.exe is built first
# when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
win_build=${1:-${WINDOWS_BUILD_DIR:-build-windows}}
if [[ ! -f $win_build/holt.exe ]]; then
  scripts/simdjson-source.sh
  cmake --preset windows -B "$win_build" >/dev/null
  cmake --build "$win_build" --target holt
fi
# PACKAGE_VERSION, when set, replaces the project's version in the packages
# (scripts/test-windows.sh builds a newer one to test an upgrade).
version=${PACKAGE_VERSION:-$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$win_build/CMakeCache.txt")}
[[ -n $version ]] || { echo "package-windows: no version in $win_build/CMakeCache.txt" >&2; exit 1; }
out=$win_build/packages
stage=$out/stage
rm -rf "$stage"
mkdir -p "$stage"
cp "$win_build/holt.exe" "$stage/holt.exe"

# The manual page as plain text with Windows line ends, for Notepad: the
# page's Windows text (the roff register W set to 1: WinHTTP's proxy and the
# certificate store, PowerShell, the OpenSSH client of Windows).
sed "s/@HOLT_VERSION@/$version/" cmd/holt/holt.1.in >"$out/holt.1"
LC_ALL=C.UTF-8 MANWIDTH=80 MANROFFOPT=-rW1 man -l "$out/holt.1" | col -bx |
  sed 's/$/\r/' >"$stage/holt.txt"
rm -f "$out/holt.1"

msi=$out/holt-$version-x64.msi
zip=$out/holt-$version-x64.zip
rm -f "$msi" "$zip"
# wixl reads SourceDir relative to the current directory (an absolute one
# is not found), so the stage is named from here.
wixl -a x64 -D Version="$version" -D SourceDir="$(realpath --relative-to=. "$stage")" \
  -o "$msi" packaging/windows/holt.wxs
# wixl has no Environment element: the row that appends the installation
# directory to the machine's PATH ("=-*": set on install, removed on
# uninstall, system-wide; "[~];" keeps the value there) and the two actions
# that apply it are added to the database directly. So are the uninstall
# entry's InstallLocation (ARPINSTALLLOCATION set from INSTALLDIR right
# after costing) and the removal of the emptied "Holtwarden" folder.
# shellcheck disable=SC2016 # the backquotes are SQL's, not the shell's
msibuild "$msi" \
  -q 'CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, `Name` CHAR(255) NOT NULL LOCALIZABLE, `Value` CHAR(255) LOCALIZABLE, `Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)' \
  -q "INSERT INTO \`Environment\` (\`Environment\`, \`Name\`, \`Value\`, \`Component_\`) VALUES ('HoltOnPath', '=-*PATH', '[~];[INSTALLDIR]', 'HoltExe')" \
  -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('RemoveEnvironmentStrings', 3300)" \
  -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('WriteEnvironmentStrings', 5200)" \
  -q "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ('SetInstallLocation', 51, 'ARPINSTALLLOCATION', '[INSTALLDIR]')" \
  -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('SetInstallLocation', 1001)" \
  -q "INSERT INTO \`RemoveFile\` (\`FileKey\`, \`Component_\`, \`DirProperty\`, \`InstallMode\`) VALUES ('RemoveVendorFolder', 'HoltExe', 'VendorFolder', 2)"
(cd "$stage" && cmake -E tar cf "../$(basename "$zip")" --format=zip holt.exe holt.txt)
echo "$msi"
echo "$zip"
