# Cross build for 64-bit Windows with Debian's MinGW-w64 (win32 thread
# model, so the kernels run on their own Win32 threads layer, as under MSVC);
# ctest runs the programs under Wine. The C and C++ runtimes are linked
# statically, so the programs need no DLLs beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# printf with C99's formats (%zu), as the tests print sizes.
set(CMAKE_C_FLAGS_INIT "-D__USE_MINGW_ANSI_STDIO=1")
set(CMAKE_CXX_FLAGS_INIT "-D__USE_MINGW_ANSI_STDIO=1")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# The test programs' POSIX pieces that Windows lacks (cmake/mingw/): their
# <pthread.h> is the kernels' own threads layer; setenv and unsetenv come
# from a header included into each.
set(OSTREL_TEST_COMPAT_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/mingw)
set(OSTREL_TEST_COMPAT_HEADER ${CMAKE_CURRENT_LIST_DIR}/mingw/posix_env.h)

# Wine (Debian's wine64 keeps its program out of PATH); its prefix lives in
# the build tree, made on the first run.
find_program(OSTREL_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(OSTREL_WINE NAMES wine64 wine)
if(OSTREL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR env;WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix;WINEDEBUG=-all;${OSTREL_WINE})
endif()
