#!/bin/sh
# tikola.exe is a 32-bit console program for Windows 4.0 and later that
# needs no DLL beyond those every Windows has.
objdump=$1 exe=$2
headers=$("$objdump" -p "$exe") || exit 1
fail=0
expect() {
  printf '%s\n' "$headers" | grep -Eq "$1" || { echo "missing: $1"; fail=1; }
}
expect 'file format pei-i386'
expect '^Subsystem[[:space:]]+00000003[[:space:]]+\(Windows CUI\)'
expect '^MajorSubsystemVersion[[:space:]]+4$'
expect '^MinorSubsystemVersion[[:space:]]+0$'
dlls=$(printf '%s\n' "$headers" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
for dll in $dlls; do
  case $dll in
    kernel32.dll|msvcrt.dll) ;;
    *) echo "needs a DLL that Windows does not ship: $dll"; fail=1 ;;
  esac
done
[ -n "$dlls" ] || { echo "no import table found"; fail=1; }
[ $fail -eq 0 ] && echo "PE32 console program, subsystem 4.0, imports: $(echo $dlls)"
exit $fail
