# The Debian packages the build and the tests need; sourced by the run scripts.
ORV_BUILD_PACKAGES=(cmake ninja-build g++ make pkg-config git ca-certificates binutils-mingw-w64-i686 libcairo2-dev fonts-liberation2)
ORV_TEST_PACKAGES=(googletest libgtest-dev libgmock-dev)
