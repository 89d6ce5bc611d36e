# Shared build rules: warnings as errors for our own code, and the kernel-code
# restrictions for the driver.

function(orv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-unused-parameter
    -Wno-missing-field-initializers)
  # GCC 12 at -O3 reports overlapping copies and out-of-bounds reads inside the
  # standard library's own inlined string and vector code (std::string's
  # operator+, vector::insert of an initializer list), which cannot happen;
  # these warnings stay on for every other compiler and version.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict -Wno-stringop-overread -Wno-stringop-overflow)
  endif()
endfunction()

# Driver code is kernel code: no exceptions, no RTTI.
function(orv_kernel_code target)
  orv_warnings(${target})
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
endfunction()

# Every .cpp under the given folders, found again whenever a file is added.
function(orv_glob_sources out)
  set(result)
  foreach(dir IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp")
    list(APPEND result ${found})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# A static library of the given sources, or an empty interface library while the
# folder has none yet.
function(orv_library name)
  cmake_parse_arguments(ARG "KERNEL_CODE" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    if(ARG_KERNEL_CODE)
      orv_kernel_code(${name})
    else()
      orv_warnings(${name})
    endif()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()
