# Cross build for 64-bit Windows with Debian's mingw-w64 toolchain.
# The win32 thread-model compilers are used so that nothing built with them
# needs a threading runtime library beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(ORV_MINGW_TRIPLET x86_64-w64-mingw32)

find_program(CMAKE_C_COMPILER NAMES ${ORV_MINGW_TRIPLET}-gcc-win32 ${ORV_MINGW_TRIPLET}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${ORV_MINGW_TRIPLET}-g++-win32 ${ORV_MINGW_TRIPLET}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${ORV_MINGW_TRIPLET}-windres REQUIRED)
find_program(ORV_DLLTOOL NAMES ${ORV_MINGW_TRIPLET}-dlltool REQUIRED)
find_program(ORV_OBJDUMP NAMES ${ORV_MINGW_TRIPLET}-objdump REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${ORV_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
