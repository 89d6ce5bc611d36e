# The Wine tests: the real Windows images run in Wine, compared with the
# emulated machine. Registered only where Wine and the Windows toolchain are
# installed (the test command installs them), and only in builds without a
# sanitizer: the comparison is about the images, and one run of it is enough.
# All of them share one prefix, made by the fixture "wine_prefix" and used by
# one test at a time.
find_program(ORV_WINE64 wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(ORV_WINE32 wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(ORV_WINESERVER wineserver)
find_program(ORV_MINGW32 i686-w64-mingw32-g++)
find_program(ORV_MINGW64 x86_64-w64-mingw32-g++)
if(CMAKE_CXX_FLAGS MATCHES "sanitize")
  message(STATUS "Wine tests: not in a sanitizer build")
  return()
endif()
if(NOT ORV_WINE64 OR NOT ORV_WINE32 OR NOT ORV_WINESERVER OR NOT ORV_MINGW32 OR NOT ORV_MINGW64)
  message(STATUS "Wine tests: Wine (both loaders) or the Windows toolchain missing; not registered")
  return()
endif()

add_executable(test_wine ${area_sources})
orv_warnings(test_wine)
target_link_libraries(test_wine PRIVATE orv_test_support GTest::gtest_main)

set(wine_prefix ${CMAKE_BINARY_DIR}/wine-prefix)
set(wine_windows_build ${PROJECT_SOURCE_DIR}/build/windows)
add_test(NAME wine_prefix_setup
  COMMAND env ORV_WINDOWS_BUILD_DIR=${wine_windows_build} bash ${PROJECT_SOURCE_DIR}/scripts/run-wine.sh setup ${wine_prefix})
add_test(NAME wine_prefix_cleanup
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/run-wine.sh cleanup ${wine_prefix})
# The setup builds both Windows targets when they are not built yet.
set_tests_properties(wine_prefix_setup PROPERTIES FIXTURES_SETUP wine_prefix TIMEOUT 900 LABELS wine
  RESOURCE_LOCK wine)
set_tests_properties(wine_prefix_cleanup PROPERTIES FIXTURES_CLEANUP wine_prefix TIMEOUT 120 LABELS wine
  RESOURCE_LOCK wine)
# Where the prefix, the images and the loaders are; the environment variables
# of the same names take precedence.
target_compile_definitions(test_wine PRIVATE ORV_WINE_PREFIX_DEFAULT="${wine_prefix}"
  ORV_WINE64_DEFAULT="${ORV_WINE64}" ORV_WINE32_DEFAULT="${ORV_WINE32}"
  ORV_WINDOWS_BUILD_DIR_DEFAULT="${wine_windows_build}"
  ORV_WINE_ARTIFACTS_DEFAULT="${CMAKE_BINARY_DIR}/wine-pages"
  ORV_WINE_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/run-wine.sh")
gtest_discover_tests(test_wine DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300 LABELS wine
  FIXTURES_REQUIRED wine_prefix RESOURCE_LOCK wine)
