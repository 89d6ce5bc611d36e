# The Debian packages the build and the tests need; sourced by the run scripts.
ORV_BUILD_PACKAGES=(cmake ninja-build g++ make pkg-config git ca-certificates binutils-mingw-w64-i686 libcairo2-dev fonts-liberation2)
ORV_TEST_PACKAGES=(googletest libgtest-dev libgmock-dev python3 python3-serial tshark)
ORV_WINDOWS_PACKAGES=(g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-i686 binutils-mingw-w64-x86-64 mingw-w64-i686-dev mingw-w64-x86-64-dev)
# The second Windows the Wine tests run the images on (tests/wine): both loaders
# and the 32-bit side, Wine's own dialog fonts, and a virtual display for the
# property page.
ORV_WINE_PACKAGES=(wine wine64 wine32:i386 fonts-wine xvfb)
ORV_FUZZ_PACKAGES=(clang-14 libclang-rt-14-dev)
ORV_BENCH_PACKAGES=(valgrind)
