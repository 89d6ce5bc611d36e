#!/usr/bin/env bash
# Builds UsbTivOrv.sys, OrvCoInstaller.dll and OrvPropertyPage.dll for 32-bit
# (i686) and 64-bit (x86_64) Windows with the mingw-w64 cross toolchain, warnings
# as errors, then checks each image: machine, subsystem, entry point, exports and
# the libraries it imports from. The 32-bit layout assertions are part of the
# build. Exits non-zero if anything fails to build or a check does not hold.
#
#   bash scripts/build-windows.sh [i686] [x86_64]     (both when none is named)
#
# Environment: ORV_WINDOWS_BUILD_DIR (default build/windows) holds one tree per
# target; ORV_JOBS (default: the number of processors) is the build parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

source scripts/packages.sh
bash scripts/install-deps.sh "${ORV_BUILD_PACKAGES[@]}" "${ORV_WINDOWS_PACKAGES[@]}"

targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(i686 x86_64)
build_root=${ORV_WINDOWS_BUILD_DIR:-build/windows}
jobs=${ORV_JOBS:-$(nproc)}
failed=0

check() { bash "$root/windows/check_pe.sh" "$@" || failed=1; }

# A cast of a routine to a system routine type would hide a wrong calling
# convention from the typed hand-over (driver/platform/nt_windows.h).
routine_types='PDRIVER_(DISPATCH|ADD_DEVICE|UNLOAD|CANCEL|STARTIO|INITIALIZE)|PIO_COMPLETION_ROUTINE|PKDEFERRED_ROUTINE|PKSTART_ROUTINE|PIO_WORKITEM_ROUTINE|PREQUEST_POWER_COMPLETE|PIO_APC_ROUTINE'
if casts=$(grep -rnE "(\\(|_cast<)[[:space:]]*($routine_types)[[:space:]]*(\\)|>)" driver --include='*.cpp' --include='*.h' \
             --exclude-dir=platform); then
  echo "FAIL the driver casts a routine to a system routine type; hand it over with its own type:" >&2
  echo "$casts" | sed 's/^/  /' >&2
  failed=1
fi

for target in "${targets[@]}"; do
  case "$target" in
    i686) machine=i386 driver_entry=_DriverEntry@8 dll_entry=_DllMainCRTStartup@12
          kernel_required="ntoskrnl.exe hal.dll usbd.sys" ;;
    x86_64) machine=x86-64 driver_entry=DriverEntry dll_entry=DllMainCRTStartup
            # 64-bit Windows has the IRQL and spin lock routines in the kernel.
            kernel_required="ntoskrnl.exe usbd.sys" ;;
    *) echo "unknown target $target (i686 or x86_64)" >&2; exit 2 ;;
  esac
  dir=$build_root/$target
  log=$dir/build.log
  echo "== Windows $target: $dir"
  cmake -S windows -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-$target.cmake" >/dev/null
  # Only images linked by this run are checked.
  rm -rf "$dir/UsbTivOrv.sys" "$dir/OrvCoInstaller.dll" "$dir/OrvPropertyPage.dll" "$dir/package" \
    "$dir/wine-test/OrvWineBus.sys"
  # Keep going past a failing source so that every failure is reported.
  if ! cmake --build "$dir" -j "$jobs" -- -k 0 >"$log" 2>&1; then
    failed=1
    grep -E ': (fatal error|error|warning):|undefined reference' "$log" | sed 's/^/  /' | head -200 || true
    echo "FAIL $target build; failing steps:" >&2
    grep '^FAILED: ' "$log" | sed 's/^FAILED: /  /' >&2 || true
  fi

  objdump=$(sed -n 's/^ORV_OBJDUMP:FILEPATH=//p' "$dir/CMakeCache.txt")
  for image in UsbTivOrv.sys OrvCoInstaller.dll OrvPropertyPage.dll; do
    [ -f "$dir/$image" ] || { echo "FAIL $image for $target was not built" >&2; failed=1; }
  done
  if [ -f "$dir/UsbTivOrv.sys" ]; then
    check --objdump "$objdump" --machine $machine --subsystem native \
      --entry "$driver_entry" --exports "" --require "$kernel_required" --allow "hal.dll" \
      --kernel "$dir/UsbTivOrv.sys"
  fi
  # The Wine tests' bus driver (not in the package) is held to the same.
  if [ -f "$dir/wine-test/OrvWineBus.sys" ]; then
    check --objdump "$objdump" --machine $machine --subsystem native \
      --entry "$driver_entry" --exports "" --require "ntoskrnl.exe" --allow "hal.dll" \
      --kernel "$dir/wine-test/OrvWineBus.sys"
  else
    echo "FAIL OrvWineBus.sys for $target was not built" >&2
    failed=1
  fi
  # The page carries its dialog (type 5) 101, its icon group (14) 1007 and its
  # version information (16). The two libraries also import the C runtime and the base services that the
  # toolchain's library start-up and their own code (local heap, last error,
  # module file name) call.
  if [ -f "$dir/OrvCoInstaller.dll" ]; then
    check --objdump "$objdump" --machine $machine --subsystem windows \
      --entry "$dll_entry" --exports "OrvCoInstaller" \
      --require "setupapi.dll advapi32.dll msports.dll user32.dll" --allow "kernel32.dll msvcrt.dll" \
      "$dir/OrvCoInstaller.dll"
  fi
  # The installation package: the setup information file and the three images.
  if [ -f "$dir/package/UsbTivOrv.inf" ] && [ "$(ls "$dir/package" | wc -l)" -eq 4 ]; then
    echo "ok   package: $dir/package ($(ls "$dir/package" | tr '\n' ' '))"
  else
    echo "FAIL package for $target was not assembled" >&2
    failed=1
  fi
  if [ -f "$dir/OrvPropertyPage.dll" ]; then
    check --objdump "$objdump" --machine $machine --subsystem windows \
      --entry "$dll_entry" --exports "ORVPropPageProvider" \
      --require "setupapi.dll cfgmgr32.dll comctl32.dll user32.dll version.dll" \
      --allow "kernel32.dll msvcrt.dll" --resources "5:101 14:1007 16:1" "$dir/OrvPropertyPage.dll"
  fi
done

if [ $failed -ne 0 ]; then
  echo "Windows build: FAILED" >&2
  exit 1
fi
echo "Windows build: all images built and checked"
