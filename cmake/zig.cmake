# Zig's bundled Clang as a cross compiler for a chosen glibc, so that one
# machine builds extensions that load on old Linux systems (the manylinux
# policies) for both processors. Zig links its own libc++ and compiler
# runtime statically and links against glibc stubs of the version asked for,
# so nothing newer than that glibc is referenced.
#
#   OSTREL_ZIG_TARGET  e.g. x86_64-linux-gnu.2.17 or aarch64-linux-gnu.2.17
#   OSTREL_ZIG         the zig program (PyPI's ziglang has it in its package
#                      folder; called directly, since a build front end's
#                      isolated environment hides the package from Python)
#
# Both come from the environment as well, since CMake reads a toolchain file
# again in every try_compile project, where cache values are not passed on.
foreach(var OSTREL_ZIG_TARGET OSTREL_ZIG)
  if(NOT ${var} AND DEFINED ENV{${var}})
    set(${var} "$ENV{${var}}")
  endif()
  if(NOT ${var})
    message(FATAL_ERROR "cmake/zig.cmake needs ${var}")
  endif()
  set(ENV{${var}} "${${var}}")
endforeach()

string(REGEX MATCH "^[^-]+" _zig_arch "${OSTREL_ZIG_TARGET}")
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${_zig_arch})

# CMake wants one program per language: small wrappers that call `zig cc` and
# `zig c++` for the target, written once per target beside this build.
set(_zig_bin "${CMAKE_CURRENT_LIST_DIR}/../build/zig/${OSTREL_ZIG_TARGET}")
get_filename_component(_zig_bin "${_zig_bin}" ABSOLUTE)
foreach(tool cc c++ ar ranlib)
  set(_zig_cmd "${tool} -target ${OSTREL_ZIG_TARGET}")
  if(tool STREQUAL "ar" OR tool STREQUAL "ranlib")
    set(_zig_cmd "${tool}")
  endif()
  set(_zig_script "#!/bin/sh\nexec \"${OSTREL_ZIG}\" ${_zig_cmd} \"$@\"\n")
  if(EXISTS "${_zig_bin}/${tool}")
    file(READ "${_zig_bin}/${tool}" _zig_old)
  else()
    set(_zig_old "")
  endif()
  if(NOT _zig_old STREQUAL _zig_script)
    file(WRITE "${_zig_bin}/${tool}.tmp" "${_zig_script}")
    file(CHMOD "${_zig_bin}/${tool}.tmp" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
      GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    file(RENAME "${_zig_bin}/${tool}.tmp" "${_zig_bin}/${tool}")
  endif()
endforeach()

set(CMAKE_C_COMPILER "${_zig_bin}/cc")
set(CMAKE_CXX_COMPILER "${_zig_bin}/c++")
set(CMAKE_AR "${_zig_bin}/ar" CACHE FILEPATH "Archiver" FORCE)
set(CMAKE_RANLIB "${_zig_bin}/ranlib" CACHE FILEPATH "Ranlib" FORCE)

# The host's Python headers serve every target: the extension uses only the
# stable ABI, whose headers are the same for both processors.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
