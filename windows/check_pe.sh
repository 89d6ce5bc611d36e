#!/usr/bin/env bash
# Checks one built Windows image against what it must be: its machine, its
# subsystem, its entry point, its exported names (exactly) and the libraries it
# imports from (only those allowed, and those required present). Kernel images
# are also checked to carry no global constructors, virtual tables or type
# information. Resources named as TYPE:ID (decimal) must be in the image's
# resource directory. Reads the image with the toolchain's objdump; prints what it found
# and exits non-zero on the first image property that does not hold.
#
#   check_pe.sh --objdump OBJDUMP --machine i386|x86-64 --subsystem native|windows
#               --entry SYMBOL [--exports "NAME ..."] [--allow "DLL ..."]
#               [--require "DLL ..."] [--resources "TYPE:ID ..."] [--kernel] IMAGE
set -euo pipefail

objdump="" machine="" subsystem="" entry="" exports="" allow="" require="" resources="" kernel=0 image=""
while [ $# -gt 0 ]; do
  case "$1" in
    --objdump) objdump="$2"; shift 2 ;;
    --machine) machine="$2"; shift 2 ;;
    --subsystem) subsystem="$2"; shift 2 ;;
    --entry) entry="$2"; shift 2 ;;
    --exports) exports="$2"; shift 2 ;;
    --allow) allow="$2"; shift 2 ;;
    --require) require="$2"; shift 2 ;;
    --resources) resources="$2"; shift 2 ;;
    --kernel) kernel=1; shift ;;
    -*) echo "check_pe: unknown option $1" >&2; exit 2 ;;
    *) image="$1"; shift ;;
  esac
done
[ -n "$objdump" ] && [ -n "$machine" ] && [ -n "$subsystem" ] && [ -n "$entry" ] && [ -f "$image" ] || {
  echo "check_pe: missing arguments or image" >&2; exit 2; }

name=$(basename "$image")
fail() { echo "FAIL $name: $*" >&2; exit 1; }

headers=$("$objdump" -p "$image")
fileinfo=$("$objdump" -f "$image")
symbols=$("$objdump" -t "$image")
sections=$("$objdump" -h "$image")

# Machine.
format=$(sed -n 's/.*file format \(pei-[a-z0-9-]*\).*/\1/p' <<<"$fileinfo" | head -1)
[ "$format" = "pei-$machine" ] || fail "machine is ${format:-unknown}, expected pei-$machine"

# Subsystem: 1 native (kernel), 2 Windows GUI.
case "$subsystem" in
  native) want_subsystem=1 ;;
  windows) want_subsystem=2 ;;
  *) echo "check_pe: unknown subsystem $subsystem" >&2; exit 2 ;;
esac
got_subsystem=$(awk '$1 == "Subsystem" {print $2; exit}' <<<"$headers")
[ -n "$got_subsystem" ] && [ $((16#$got_subsystem)) -eq $want_subsystem ] ||
  fail "subsystem is ${got_subsystem:-missing}, expected $want_subsystem ($subsystem)"

# Entry point: the start address is the named symbol's address.
start=$(sed -n 's/^start address 0x\([0-9a-f]*\).*/\1/p' <<<"$fileinfo")
read -r sec value < <(awk -v sym="$entry" '$NF == sym && /\(sec/ {
    match($0, /\(sec +[0-9]+\)/); s = substr($0, RSTART + 4, RLENGTH - 5); gsub(/ /, "", s);
    v = $(NF - 1); sub(/^0x/, "", v); print s, v; exit }' <<<"$symbols") || true
[ -n "${sec:-}" ] || fail "entry symbol $entry not found"
vma=$(awk -v idx=$((sec - 1)) '$1 == idx {print $4; exit}' <<<"$sections")
[ -n "$vma" ] || fail "section $sec of $entry not found"
[ $((16#$vma + 16#$value)) -eq $((16#$start)) ] ||
  fail "entry point is 0x$start, $entry is at 0x$(printf '%x' $((16#$vma + 16#$value)))"

# Exports, exactly.
got_exports=$(awk '/^\[Ordinal\/Name Pointer\] Table/ {t = 1; next}
                   t && /^\t\[ *[0-9]+\] / {print $NF; next}
                   t && !/^\t/ {t = 0}' <<<"$headers" | sort | tr '\n' ' ' | sed 's/ $//')
want_exports=$(tr ' ' '\n' <<<"$exports" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//')
[ "$got_exports" = "$want_exports" ] || fail "exports are [${got_exports}], expected [${want_exports}]"

# Imported libraries: only the allowed ones, and every required one.
lower() { tr '[:upper:]' '[:lower:]'; }
got_imports=$(sed -n 's/^\tDLL Name: //p' <<<"$headers" | lower | sort -u)
allowed=$(tr ' ' '\n' <<<"$allow $require" | sed '/^$/d' | lower | sort -u)
for dll in $got_imports; do
  grep -qxF "$dll" <<<"$allowed" || fail "imports from $dll, which it must not"
done
for dll in $(tr ' ' '\n' <<<"$require" | sed '/^$/d' | lower); do
  grep -qxF "$dll" <<<"$got_imports" || fail "does not import from $dll"
done

# Resources: the directory lists types (first level) and their IDs (second).
if [ -n "$resources" ]; then
  got_resources=$(awk 'function hex(t,   i, v) { sub(/^0x/, "", t); sub(/,$/, "", t); v = 0
        for (i = 1; i <= length(t); i++) v = v * 16 + index("0123456789abcdef", substr(t, i, 1)) - 1
        return v }
      /^The .rsrc Resource Directory section/ {r = 1; next}
      r && /^[0-9a-f]+   Entry: ID: / {type = hex($4); next}
      r && /^[0-9a-f]+     Entry: ID: / {print type ":" hex($4)}' <<<"$headers")
  for res in $resources; do
    grep -qxF "$res" <<<"$got_resources" || fail "has no resource $res (type:id)"
  done
fi

# Kernel code: no static initialisation, no virtual tables, no type information.
if [ $kernel -eq 1 ]; then
  bad=$(awk '/\(sec/ {print $NF}' <<<"$symbols" |
        grep -E '^_?_GLOBAL__sub_I|^_?_ZTV|^_?_ZTI|^_?_ZTS|gxx_personality' | head -5 || true)
  [ -z "$bad" ] || fail "kernel image carries $(tr '\n' ' ' <<<"$bad")"
fi

echo "ok   $name: pei-$machine, subsystem $subsystem, entry $entry, exports [${got_exports}], imports [$(tr '\n' ' ' <<<"$got_imports" | sed 's/ $//')]"
