# libssh2 1.10.0 built into Taliko as a static library: Debian 12's source package (with Debian's
# own patches, the security fixes among them) plus our patches in this folder, applied in the order
# of their names (NN-what-it-mends.patch, each with its reasons at its head). Sessions, SFTP and tunnels all link this
# target (taliko_libssh2); nothing links the system's libssh2.so.
#
# scripts/install-deps fetches the source with scripts/debian-source into build/deps of the
# checkout (TALIKO_LIBSSH2_SOURCE names another folder). At configure time the sources are checked
# (every patch of Debian's series must be in), copied into the build tree and patched there; the
# copy is made again when the source folder or one of our patches changes.

set(TALIKO_LIBSSH2_SOURCE "${CMAKE_SOURCE_DIR}/build/deps/libssh2-1.10.0" CACHE PATH
  "libssh2 1.10.0 from Debian's source package, as scripts/install-deps unpacks it")
set(_ssh2_src "${TALIKO_LIBSSH2_SOURCE}")
file(GLOB _ssh2_patches CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/*.patch")
list(SORT _ssh2_patches)
set(_ssh2_copy "${CMAKE_BINARY_DIR}/libssh2")

if(NOT EXISTS "${_ssh2_src}/src/transport.c" OR NOT EXISTS "${_ssh2_src}/debian/patches/series")
  message(FATAL_ERROR
    "The source of libssh2 1.10.0 (Debian's source package) is missing: expected it in\n"
    "  ${_ssh2_src}\n"
    "Run scripts/install-deps, which fetches it (scripts/debian-source libssh2 build/deps), or point\n"
    "-DTALIKO_LIBSSH2_SOURCE=DIR at an unpacked copy of Debian's libssh2 1.10.0 source package.")
endif()
find_program(TALIKO_PATCH_PROGRAM patch REQUIRED)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_ssh2_patches} "${_ssh2_src}/debian/patches/series"
  "${_ssh2_src}/src/transport.c")

set(_ssh2_patch_hash "")
foreach(_p IN LISTS _ssh2_patches)
  file(SHA256 "${_p}" _h)
  get_filename_component(_n "${_p}" NAME)
  string(APPEND _ssh2_patch_hash "${_n}=${_h},")
endforeach()
file(SHA256 "${_ssh2_src}/debian/patches/series" _ssh2_series_hash)
set(_ssh2_stamp "${_ssh2_src};${_ssh2_series_hash};${_ssh2_patch_hash}")
set(_ssh2_stamp_file "${_ssh2_copy}/taliko-stamp.txt")
set(_ssh2_old_stamp "")
if(EXISTS "${_ssh2_stamp_file}")
  file(READ "${_ssh2_stamp_file}" _ssh2_old_stamp)
endif()

if(NOT _ssh2_old_stamp STREQUAL _ssh2_stamp)
  # Debian's patches must all be in the source: taken out again in reverse order on a scratch
  # copy, each one must come out cleanly.
  file(STRINGS "${_ssh2_src}/debian/patches/series" _ssh2_series REGEX "^[^#]")
  list(REVERSE _ssh2_series)
  set(_ssh2_check "${CMAKE_BINARY_DIR}/libssh2-check")
  file(REMOVE_RECURSE "${_ssh2_check}")
  file(COPY "${_ssh2_src}/" DESTINATION "${_ssh2_check}")
  foreach(_p IN LISTS _ssh2_series)
    string(STRIP "${_p}" _p)
    string(REGEX REPLACE "[ \t].*$" "" _p "${_p}")
    if(_p STREQUAL "")
      continue()
    endif()
    execute_process(COMMAND "${TALIKO_PATCH_PROGRAM}" -p1 -R -s -f -i "debian/patches/${_p}"
      WORKING_DIRECTORY "${_ssh2_check}" RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT _rc EQUAL 0)
      file(REMOVE_RECURSE "${_ssh2_check}")
      message(FATAL_ERROR "libssh2: Debian's patch ${_p} is not applied in ${_ssh2_src}. Remove that folder "
        "and run scripts/install-deps to fetch the source package again.")
    endif()
  endforeach()
  file(REMOVE_RECURSE "${_ssh2_check}")
  file(REMOVE_RECURSE "${_ssh2_copy}")
  file(MAKE_DIRECTORY "${_ssh2_copy}")
  file(COPY "${_ssh2_src}/src" "${_ssh2_src}/include" DESTINATION "${_ssh2_copy}")
  foreach(_p IN LISTS _ssh2_patches)
    execute_process(COMMAND "${TALIKO_PATCH_PROGRAM}" -p1 -s -f -i "${_p}"
      WORKING_DIRECTORY "${_ssh2_copy}" RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
    if(NOT _rc EQUAL 0)
      file(REMOVE_RECURSE "${_ssh2_copy}")
      message(FATAL_ERROR "libssh2: ${_p} does not apply to ${_ssh2_src}:\n${_out}")
    endif()
  endforeach()
  file(WRITE "${_ssh2_stamp_file}" "${_ssh2_stamp}")
  message(STATUS "libssh2: ${_ssh2_src} with Debian's patches and ours, copied to ${_ssh2_copy}")
endif()

find_package(ZLIB REQUIRED)
set(_ssh2_sources channel.c comp.c crypt.c hostkey.c kex.c mac.c misc.c packet.c publickey.c scp.c session.c
  sftp.c userauth.c transport.c version.c knownhost.c agent.c openssl.c pem.c keepalive.c global.c blowfish.c
  bcrypt_pbkdf.c agent_win.c)
list(TRANSFORM _ssh2_sources PREPEND "${_ssh2_copy}/src/")
add_library(taliko_libssh2 STATIC ${_ssh2_sources})
target_include_directories(taliko_libssh2 PUBLIC "${_ssh2_copy}/include")
target_include_directories(taliko_libssh2 PRIVATE "${CMAKE_CURRENT_LIST_DIR}" "${_ssh2_copy}/src")
target_compile_options(taliko_libssh2 PRIVATE -w)
set_target_properties(taliko_libssh2 PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(taliko_libssh2 PUBLIC PkgConfig::LIBCRYPTO ZLIB::ZLIB)
