# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (posix threads, so std::thread
# works). scripts/build-windows passes QUINDLE_WIN_PREFIX, the folder of the cross-built
# libraries; wine64 runs the programs for CTest.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUINDLE_WIN_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${QUINDLE_WIN_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUINDLE_WIN_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QUINDLE_WIN_TRIPLE}-windres)

if(NOT QUINDLE_WIN_PREFIX AND DEFINED ENV{QUINDLE_WIN_PREFIX})
  set(QUINDLE_WIN_PREFIX "$ENV{QUINDLE_WIN_PREFIX}")
endif()
# try_compile projects read this file again and need the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUINDLE_WIN_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${QUINDLE_WIN_TRIPLE} ${QUINDLE_WIN_PREFIX})
list(APPEND CMAKE_PREFIX_PATH ${QUINDLE_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see only the Windows libraries, never the Linux .pc files.
if(QUINDLE_WIN_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${QUINDLE_WIN_PREFIX}/lib/pkgconfig")
  unset(ENV{PKG_CONFIG_PATH})
endif()

find_program(QUINDLE_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT QUINDLE_WINE64)
  find_program(QUINDLE_WINE64 NAMES wine64 wine)
endif()
if(QUINDLE_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUINDLE_WINE64})
endif()
