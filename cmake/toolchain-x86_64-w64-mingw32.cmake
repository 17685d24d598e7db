# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the posix
# threads variant: the win32 one has no std::thread). Programs built with it
# run under wine, so CTest and gtest_discover_tests work as on Linux.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-x86_64-w64-mingw32.cmake \
#         -DCMAKE_PREFIX_PATH=<the Windows libraries' prefix> ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZULPROXY_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZULPROXY_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZULPROXY_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZULPROXY_MINGW_TRIPLE}-windres)

# Libraries and headers come from the mingw sysroot and from the prefixes
# given in CMAKE_PREFIX_PATH, never from the build machine; programs the
# other way round.
set(CMAKE_FIND_ROOT_PATH /usr/${ZULPROXY_MINGW_TRIPLE} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(ZULPROXY_WINE wine)
if(ZULPROXY_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZULPROXY_WINE})
endif()
