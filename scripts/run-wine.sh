#!/usr/bin/env bash
# The Wine prefix the Wine tests (tests/wine) share: one per test run, because a
# prefix takes long to make. Wine is a second implementation of the Windows
# interfaces the deliverables use; the tests run the real images in it.
#
#   bash scripts/run-wine.sh                 builds, then runs the Wine tests alone
#   bash scripts/run-wine.sh setup PREFIX    builds the Windows images and makes the prefix
#   bash scripts/run-wine.sh cleanup PREFIX  ends the prefix's Wine processes and removes it
#   bash scripts/run-wine.sh restart PREFIX  ends the prefix's Wine processes and boots it again
#
# setup and cleanup are the CTest fixture of the Wine tests. Every Wine command
# runs under a time limit; the prefix's own processes (server, services, driver
# hosts) write to PREFIX/wine.log, where the tests read the kernel's account of
# a driver load. Environment: ORV_WINDOWS_BUILD_DIR (default build/windows).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

wine_env() {
  export WINEPREFIX=$1
  # No runtime installers at prefix creation (no network), no window system for
  # the driver and setup tests; the kernel's messages go to the log.
  export WINEDLLOVERRIDES='mscoree=;mshtml='
  export WINEDEBUG=err-all,fixme-all,+ntoskrnl
}

# A persistent server and a boot that starts the services once, with their
# output in the log.
boot_services() {
  timeout -k 5 30 wineserver -p </dev/null >>"$1" 2>&1
  timeout -k 5 120 wineboot </dev/null >>"$1" 2>&1 || { echo "wineboot failed"; tail -20 "$1"; exit 1; }
}

case "${1:-}" in
  setup)
    prefix=$(realpath -m "$2")
    ORV_WINDOWS_BUILD_DIR=${ORV_WINDOWS_BUILD_DIR:-build/windows} bash scripts/build-windows.sh >"${prefix}.build.log" 2>&1 ||
      { tail -40 "${prefix}.build.log"; exit 1; }
    wine_env "$prefix"
    if [ -d "$prefix" ]; then
      timeout -k 5 30 wineserver -k 2>/dev/null || true
      [ -s "$prefix/xvfb.pid" ] && kill "$(cat "$prefix/xvfb.pid")" 2>/dev/null || true
      rm -rf "$prefix"
    fi
    mkdir -p "$prefix"
    log=$prefix/wine.log
    # A virtual screen for the property page, on a display number of its own
    # choosing, for all the prefix's programs.
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$prefix/display" </dev/null >>"$log" 2>&1 &
    echo $! >"$prefix/xvfb.pid"
    for _ in $(seq 100); do [ -s "$prefix/display" ] && break; sleep 0.1; done
    [ -s "$prefix/display" ] || { echo "Xvfb did not start"; tail -5 "$log"; exit 1; }
    export DISPLAY=:$(cat "$prefix/display")
    # The prefix is made by a first boot, which ends with the server. Then a
    # persistent server and a second boot start the services once, with their
    # output in the log, for all the tests.
    timeout -k 5 240 wineboot -i </dev/null >>"$log" 2>&1 || { echo "wineboot -i failed"; tail -20 "$log"; exit 1; }
    timeout -k 5 60 wineserver -w
    boot_services "$log"
    mkdir -p "$prefix/drive_c/windows/syswow64/drivers"
    echo "Wine prefix ready: $prefix"
    ;;
  restart)
    # For a test that leaves a driver host it cannot stop (a driver waiting on
    # a service Wine lacks): every process of the prefix ends, then the
    # services start again as at setup.
    prefix=$(realpath -m "$2")
    wine_env "$prefix"
    export DISPLAY=:$(cat "$prefix/display")
    timeout -k 5 30 wineserver -k 2>/dev/null || true
    timeout -k 5 30 wineserver -w 2>/dev/null || true
    boot_services "$prefix/wine.log"
    ;;
  cleanup)
    prefix=$(realpath -m "$2")
    wine_env "$prefix"
    timeout -k 5 30 wineserver -k 2>/dev/null || true
    timeout -k 5 30 wineserver -w 2>/dev/null || true
    [ -s "$prefix/xvfb.pid" ] && kill "$(cat "$prefix/xvfb.pid")" 2>/dev/null || true
    rm -rf "$prefix" "${prefix}.build.log"
    ;;
  "")
    source scripts/packages.sh
    bash scripts/install-deps.sh "${ORV_BUILD_PACKAGES[@]}" "${ORV_TEST_PACKAGES[@]}" \
      "${ORV_WINDOWS_PACKAGES[@]}" "${ORV_WINE_PACKAGES[@]}"
    cmake --preset default >/dev/null
    cmake --build --preset default -j "$(nproc)" --target test_wine
    ctest --preset default -L wine --output-on-failure
    ;;
  *) echo "usage: run-wine.sh [setup PREFIX | cleanup PREFIX | restart PREFIX]" >&2; exit 2 ;;
esac
