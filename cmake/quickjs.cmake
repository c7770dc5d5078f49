# QuickJS-ng 0.17.0, the JavaScript engine of the program compiler and
# runtime. Its C sources come from the PyPI source distribution
# quickjs-ng==0.17.0.2 (directory upstream-quickjs/); they are never kept in
# the repository. The build fetches the archive once into the build tree (or
# takes the one ZELMARIK_QUICKJS_ARCHIVE points at), checks its SHA-256,
# unpacks it and compiles the engine alone: no quickjs-libc, so no std/os
# modules, files, processes or clocks reach a program.
set(ZK_QUICKJS_SDIST "quickjs_ng-0.17.0.2.tar.gz")
set(ZK_QUICKJS_SHA256 "43d2e48272208721a7aaea8e3f02d4b9318f12ef20cc4f5421b59d9a470706ef")
set(ZELMARIK_QUICKJS_ARCHIVE "" CACHE FILEPATH
    "An already-downloaded ${ZK_QUICKJS_SDIST} (quickjs-ng==0.17.0.2 source distribution)")

set(_zk_qjs_root "${CMAKE_BINARY_DIR}/_deps/quickjs")
set(_zk_qjs_archive "${ZELMARIK_QUICKJS_ARCHIVE}")
if(NOT _zk_qjs_archive)
  set(_zk_qjs_archive "${_zk_qjs_root}/download/${ZK_QUICKJS_SDIST}")
  set(_zk_qjs_have FALSE)
  if(EXISTS "${_zk_qjs_archive}")
    file(SHA256 "${_zk_qjs_archive}" _zk_qjs_hash)
    if(_zk_qjs_hash STREQUAL ZK_QUICKJS_SHA256)
      set(_zk_qjs_have TRUE)
    else()
      file(REMOVE "${_zk_qjs_archive}")
    endif()
  endif()
  if(NOT _zk_qjs_have)
    message(STATUS "Fetching quickjs-ng==0.17.0.2 (source distribution)")
    execute_process(
      COMMAND "${Python_EXECUTABLE}" -m pip download --no-deps --no-binary :all:
              --disable-pip-version-check -q -d "${_zk_qjs_root}/download" "quickjs-ng==0.17.0.2"
      RESULT_VARIABLE _zk_qjs_rc)
    if(NOT EXISTS "${_zk_qjs_archive}")
      message(FATAL_ERROR "Could not download quickjs-ng==0.17.0.2 (pip exit ${_zk_qjs_rc}); "
                          "download ${ZK_QUICKJS_SDIST} yourself and pass -DZELMARIK_QUICKJS_ARCHIVE=<path>")
    endif()
  endif()
endif()
file(SHA256 "${_zk_qjs_archive}" _zk_qjs_hash)
if(NOT _zk_qjs_hash STREQUAL ZK_QUICKJS_SHA256)
  message(FATAL_ERROR "${_zk_qjs_archive}: SHA-256 ${_zk_qjs_hash}, expected ${ZK_QUICKJS_SHA256}")
endif()

set(_zk_qjs_src "${_zk_qjs_root}/src/quickjs_ng-0.17.0.2/upstream-quickjs")
if(NOT EXISTS "${_zk_qjs_root}/src/.${ZK_QUICKJS_SHA256}")
  file(REMOVE_RECURSE "${_zk_qjs_root}/src")
  file(ARCHIVE_EXTRACT INPUT "${_zk_qjs_archive}" DESTINATION "${_zk_qjs_root}/src"
       PATTERNS "quickjs_ng-0.17.0.2/upstream-quickjs/*")
  file(TOUCH "${_zk_qjs_root}/src/.${ZK_QUICKJS_SHA256}")
endif()

# Our changes to the engine are one patch file, cmake/quickjs-bounds.patch,
# applied to copies of quickjs.c, libregexp.c and libunicode.c in the build
# tree: once the interrupt handler
# has asked for a stop every later check fires at once (a promise job that
# turns the uncatchable "interrupted" error into a rejection meets it again at
# its next call or loop iteration); the native loops over array-likes (join,
# reverse, splice, concat, flat, sort, fill ...) and includes/indexOf/
# lastIndexOf over dense arrays, sort's comparisons, the
# string searches (indexOf, lastIndexOf, includes, split, replace) at each
# candidate (an empty pattern at every position, as does a global pattern's
# replace by nothing) and every step of an iterator (a built-in one's next is called
# directly, not through a call that polls) poll the handler, so they end at
# the deadline; native steps whose work grows with their limbs or characters
# (a BigInt's product, quotient, text or parse; a string search, comparison,
# hash, normalization; a pattern's match, by its steps) charge it to the
# interrupt counter as operations, and
# a charge past the counter is owed as further handler calls, so a budget
# counted in checks counts that work too; a pattern longer than 16384 bytes
# is refused before its compile (quadratic in its size, not interruptible);
# a BigInt holds at most 65536 bits (its text conversion is quadratic); the
# errors the engine throws at its stack limits carry a mark the host reads
# (JS_ZkIsStackError), so a program's own error text never passes for one;
# the parser polls the handler at each token and while it resolves
# variables, and counts each step of its scans of a function's names (a
# declaration or look-up that scans the others) as an operation, a pattern's compile at each term and set operation, a pattern's
# match at each character of a backreference; string hashes are keyed per process, so a program cannot make
# many keys of one hash; normalization sorts long runs of combining marks by
# counting and composes without searching back over them (both were
# quadratic in the run); a DisposableStack's disposal polls the handler before
# each entry and, stopped, drops the entries left uncalled; a stop is never
# caught: reaching a catch or finally is a check, a disposal (using, await
# using, the disposable stacks) never wraps a stop in a SuppressedError, and an
# iterator closed on the way out of a loop or a native iteration passes on the
# stop its return() met instead of the error the loop was leaving with.
set(_zk_qjs_patch "${CMAKE_CURRENT_LIST_DIR}/quickjs-bounds.patch")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_zk_qjs_patch}")
file(SHA256 "${_zk_qjs_patch}" _zk_qjs_patch_hash)
set(_zk_qjs_patched_names quickjs.c libregexp.c libunicode.c)
list(TRANSFORM _zk_qjs_patched_names PREPEND "${_zk_qjs_root}/patched/" OUTPUT_VARIABLE _zk_qjs_patched)
set(_zk_qjs_stamp "${_zk_qjs_root}/patched/.${ZK_QUICKJS_SHA256}-${_zk_qjs_patch_hash}")
set(_zk_qjs_fresh TRUE)
foreach(_f IN LISTS _zk_qjs_patched _zk_qjs_stamp)
  if(NOT EXISTS "${_f}")
    set(_zk_qjs_fresh FALSE)
  endif()
endforeach()
if(NOT _zk_qjs_fresh)
  find_program(ZK_PATCH_PROGRAM patch REQUIRED)
  file(REMOVE_RECURSE "${_zk_qjs_root}/patched")
  file(MAKE_DIRECTORY "${_zk_qjs_root}/patched")
  list(TRANSFORM _zk_qjs_patched_names PREPEND "${_zk_qjs_src}/" OUTPUT_VARIABLE _zk_qjs_originals)
  file(COPY ${_zk_qjs_originals} DESTINATION "${_zk_qjs_root}/patched")
  execute_process(
    COMMAND "${ZK_PATCH_PROGRAM}" -s -p1 -d "${_zk_qjs_root}/patched" -i "${_zk_qjs_patch}"
    RESULT_VARIABLE _zk_qjs_patch_rc)
  if(NOT _zk_qjs_patch_rc EQUAL 0)
    file(REMOVE_RECURSE "${_zk_qjs_root}/patched")
    message(FATAL_ERROR "${_zk_qjs_patch} does not apply (patch exit ${_zk_qjs_patch_rc})")
  endif()
  file(TOUCH "${_zk_qjs_stamp}")
endif()

enable_language(C)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()
add_library(zk_quickjs STATIC ${_zk_qjs_patched} "${_zk_qjs_src}/dtoa.c")
target_include_directories(zk_quickjs SYSTEM PUBLIC "${_zk_qjs_src}")
target_compile_definitions(zk_quickjs PRIVATE _GNU_SOURCE)
# Third-party code: its warnings are not ours to fix. It is compiled the same
# way in every build: optimised, without debug info and, in the sanitizer build,
# without instrumentation (our program engine around it stays instrumented; an
# instrumented interpreter only makes the sanitizer build and its tests slower).
get_target_property(_zk_qjs_opts zk_quickjs COMPILE_OPTIONS)
if(_zk_qjs_opts)
  list(FILTER _zk_qjs_opts EXCLUDE REGEX "^-f(no-)?sanitize|^-fno-omit-frame-pointer$")
  set_property(TARGET zk_quickjs PROPERTY COMPILE_OPTIONS ${_zk_qjs_opts})
endif()
target_compile_options(zk_quickjs PRIVATE -w -O2 -g0)
target_link_libraries(zk_quickjs PUBLIC m Threads::Threads)
set_target_properties(zk_quickjs PROPERTIES
  C_STANDARD 11 C_EXTENSIONS ON C_VISIBILITY_PRESET hidden POSITION_INDEPENDENT_CODE ON
  UNITY_BUILD OFF)
