# Build against musl instead of glibc with Debian's musl-tools: C through
# musl-gcc; C++ through the host g++ with musl's headers in place of glibc's
# and libstdc++'s own headers kept. Debian has no libstdc++ built for musl, so
# all C++ is built without exceptions: the kernels then need nothing of the
# C++ runtime, and the C++ test programs take libstdc++ statically.
# The programs are dynamic executables whose loader is musl's.
set(CMAKE_C_COMPILER musl-gcc)
set(CMAKE_CXX_COMPILER g++)

# libstdc++'s header directories, in the driver's order, then GCC's own.
execute_process(COMMAND g++ -xc++ -E -v /dev/null
  OUTPUT_QUIET ERROR_VARIABLE _ostrel_gxx_v RESULT_VARIABLE _ostrel_gxx_rc)
execute_process(COMMAND g++ -print-file-name=include
  OUTPUT_VARIABLE _ostrel_gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _ostrel_gxx_rc EQUAL 0)
  message(FATAL_ERROR "musl build: g++ does not run")
endif()
string(REPLACE "\n" ";" _ostrel_gxx_v "${_ostrel_gxx_v}")
set(_ostrel_cxx_includes "")
foreach(_line IN LISTS _ostrel_gxx_v)
  string(STRIP "${_line}" _dir)
  if(_dir MATCHES "/c\\+\\+/" AND IS_DIRECTORY "${_dir}")
    string(APPEND _ostrel_cxx_includes " -isystem ${_dir}")
  endif()
endforeach()
if(_ostrel_cxx_includes STREQUAL "")
  message(FATAL_ERROR "musl build: libstdc++'s headers not found")
endif()

set(CMAKE_CXX_FLAGS_INIT "-nostdinc${_ostrel_cxx_includes} -isystem /usr/include/x86_64-linux-musl \
-isystem ${_ostrel_gcc_include} -include ${CMAKE_CURRENT_LIST_DIR}/musl-libstdcxx.h -fno-exceptions")
# C++ links go through musl-gcc with g++ as the driver it wraps (REALGCC), so
# they take musl's start files, libc and loader as the C links do.
set(_ostrel_musl_link "env REALGCC=g++ musl-gcc -static-libgcc -static-libstdc++")
set(CMAKE_CXX_LINK_EXECUTABLE
  "${_ostrel_musl_link} <FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")
set(CMAKE_CXX_CREATE_SHARED_LIBRARY
  "${_ostrel_musl_link} <CMAKE_SHARED_LIBRARY_CXX_FLAGS> <LANGUAGE_COMPILE_FLAGS> \
<LINK_FLAGS> <SONAME_FLAG><TARGET_SONAME> -o <TARGET> <OBJECTS> <LINK_LIBRARIES>")

# Every test program is linked with this, for the C++ ones' libstdc++.a.
set(OSTREL_LIBSTDCXX_COMPAT ${CMAKE_CURRENT_LIST_DIR}/musl-libstdcxx-compat.c)
