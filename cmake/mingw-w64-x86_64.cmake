# Cross build for 64-bit Windows with Debian's MinGW-w64 compilers (package
# g++-mingw-w64-x86-64-posix: GCC with the POSIX thread model, so std::thread
# and std::mutex work). Programs built here run on Linux under Wine, which
# CMake and CTest use as the emulator for every Windows program they start.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TARVOK_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TARVOK_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARVOK_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TARVOK_MINGW_TRIPLET}-windres)

# Headers and libraries come from the MinGW-w64 tree only; programs (Wine,
# objdump, python3) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${TARVOK_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything static, so that a program needs no DLL beyond those Windows
# ships: no libstdc++-6.dll, libgcc_s_seh-1.dll or libwinpthread-1.dll.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Wine in a prefix of the build tree's own, silent. The prefix is made once
# by the build (see tests/windows) before any program runs in it. The
# emulator's first word is an absolute path, as the command-line tests
# start it themselves.
find_program(TARVOK_WINE NAMES wine wine64 REQUIRED)
find_program(TARVOK_ENV env REQUIRED)
set(TARVOK_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TARVOK_ENV} WINEPREFIX=${TARVOK_WINE_PREFIX} WINEDEBUG=-all ${TARVOK_WINE})
