# Cross build for Windows x86-64 with Debian's mingw-w64 compilers (posix
# threads), run under wine. scripts/windows-deps.sh installs the compilers and
# wine and prepares the libraries this build links against.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(LUMO_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${LUMO_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LUMO_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${LUMO_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${LUMO_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test discovery and ctest start the .exe files through wine. Debian's wine64
# package keeps its loader in the wine library directory.
find_program(LUMO_WINE64 NAMES wine64 PATHS /usr/lib/wine /usr/lib64/wine NO_DEFAULT_PATH)
if(NOT LUMO_WINE64)
  find_program(LUMO_WINE64 NAMES wine64 wine)
endif()
if(LUMO_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LUMO_WINE64})
endif()
