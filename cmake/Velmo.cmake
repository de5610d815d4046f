# Shared build settings and helper functions for every module.

# ccache.
find_program(VELMO_CCACHE ccache)
if(VELMO_CCACHE AND NOT VELMO_FUZZ)
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime" ${VELMO_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

set(CMAKE_AUTOMOC ON)
set(CMAKE_AUTORCC ON)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

set(VELMO_WARNINGS -Wall -Wextra)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 warns about coroutine frames and Qt internals that are not ours.
  list(APPEND VELMO_WARNINGS -Wno-mismatched-new-delete -Wno-interference-size)
endif()

# lld links the many test programs four times faster than the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" VELMO_HAVE_LLD)
if(VELMO_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()
# Each function in a section of its own, so that the program's link can put
# the code that runs at start, at rest and at a copy together and fewer of
# its pages are mapped (Velmo/CMakeLists.txt).
if(VELMO_HAVE_LLD AND NOT VELMO_SANITIZE AND NOT VELMO_FUZZ)
  add_compile_options(-ffunction-sections)
endif()

if(VELMO_SANITIZE)
  # A finding fails the test: no report-and-continue.
  add_compile_options(-fsanitize=${VELMO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${VELMO_SANITIZE})
  # What every test of a sanitiser tree runs with; leaks of third-party
  # libraries are suppressed in cmake/lsan.supp. GCC 12's runtime mistakes
  # some dynamic TLS blocks for a pre-2.25 glibc layout and its leak tracer
  # then crashes at exit: intercept_tls_get_addr=0 keeps it from them.
  set(VELMO_SANITIZER_ENV
    "ASAN_OPTIONS=detect_leaks=1:intercept_tls_get_addr=0"
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan.supp:print_suppressions=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  # The suppressions that name a function need the stack symbolised. Debian's
  # clang 16 runtime looks for llvm-symbolizer-16, which only llvm-16 brings;
  # without it no frame gets a name. Any llvm-symbolizer reads the tree's
  # line tables.
  find_program(VELMO_SYMBOLIZER NAMES llvm-symbolizer-16 llvm-symbolizer llvm-symbolizer-14)
  if(VELMO_SYMBOLIZER)
    list(APPEND VELMO_SANITIZER_ENV "ASAN_SYMBOLIZER_PATH=${VELMO_SYMBOLIZER}")
  endif()
endif()

if(VELMO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VELMO_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Unity builds compile a target's sources a batch at a time, so the Qt and
# standard headers that dominate each compile are parsed once per batch.
option(VELMO_UNITY "Compile each target's sources in batches" ON)
set(VELMO_UNITY_BATCH 8 CACHE STRING "Sources per unity batch")
set(VELMO_UNITY_DIRS "." CACHE STRING "Regular expression: only targets of matching source folders are batched")

# The test programs' own sources (test bodies, fixtures, GoogleTest's
# templates) are most of the compile time. They compile at -O0 in every tree
# (a fifth cheaper than -O1, a third cheaper than -O3; still instrumented in
# sanitiser trees), while the libraries and programs under test keep the
# build type's optimisation. Empty: the build type's flags for tests too.
set(_velmo_test_optimize_default -O0)
set(VELMO_TEST_OPTIMIZE "${_velmo_test_optimize_default}" CACHE STRING
    "Optimisation flags of the test programs' own sources")

# Precompiled headers: the standard, Qt, QCoro and JSON headers that most
# sources include are compiled once per tree, into one header for the
# libraries, programs and benchmarks and one for the test programs (with
# GoogleTest's, at the test programs' optimisation), and every target reuses
# them. clang only: it accepts the targets' extra Qt definitions beside them.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND NOT VELMO_FUZZ)
  set(_velmo_pch_default ON)
else()
  set(_velmo_pch_default OFF)
endif()
option(VELMO_PCH "Reuse precompiled headers in every target" ${_velmo_pch_default})

function(_velmo_pch_target name header)
  set(_source ${PROJECT_BINARY_DIR}/generated/${name}.cpp)
  if(NOT EXISTS ${_source})
    file(WRITE ${_source} "// The precompiled header's own compile.\n")
  endif()
  add_library(${name} STATIC ${_source})
  set_target_properties(${name} PROPERTIES AUTOMOC OFF AUTORCC OFF)
  # Only Qt Core's definitions (QT_CORE_LIB, QT_NO_DEBUG outside Debug):
  # every user has them, and a definition the header lacks is accepted.
  target_link_libraries(${name} PRIVATE Qt6::Core)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}
    $<TARGET_PROPERTY:Qt6::Widgets,INTERFACE_INCLUDE_DIRECTORIES>
    $<TARGET_PROPERTY:QCoro6::Core,INTERFACE_INCLUDE_DIRECTORIES>)
  target_precompile_headers(${name} PRIVATE ${PROJECT_SOURCE_DIR}/${header})
  # Reproducible, so that ccache can hit on the users' compiles.
  target_compile_options(${name} PRIVATE -Xclang -fno-pch-timestamp)
endfunction()

function(velmo_add_precompiled_headers)
  if(NOT VELMO_PCH)
    return()
  endif()
  _velmo_pch_target(VelmoPch cmake/pch/Common.h)
  if(VELMO_BUILD_TESTS)
    _velmo_pch_target(VelmoTestPch cmake/pch/Tests.h)
    target_include_directories(VelmoTestPch PRIVATE $<TARGET_PROPERTY:GTest::gmock,INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_options(VelmoTestPch PRIVATE ${VELMO_TEST_OPTIMIZE}
      $<TARGET_PROPERTY:GTest::gtest,INTERFACE_COMPILE_OPTIONS>)
  endif()
endfunction()

# Moc runs only for targets with Qt meta-object classes: an empty moc file per
# target still costs a compile.
function(_velmo_automoc_if_needed target)
  get_target_property(_srcs ${target} SOURCES)
  get_target_property(_dir ${target} SOURCE_DIR)
  set(_files)
  foreach(_src IN LISTS _srcs)
    if(NOT IS_ABSOLUTE "${_src}")
      set(_src "${_dir}/${_src}")
    endif()
    list(APPEND _files "${_src}")
    # Moc also looks at the header next to each source.
    get_filename_component(_base "${_src}" NAME_WLE)
    get_filename_component(_where "${_src}" DIRECTORY)
    list(APPEND _files "${_where}/${_base}.h")
  endforeach()
  foreach(_file IN LISTS _files)
    if(EXISTS "${_file}")
      file(STRINGS "${_file}" _hits REGEX "Q_OBJECT|Q_GADGET|Q_NAMESPACE" LIMIT_COUNT 1)
      if(_hits)
        return()
      endif()
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES AUTOMOC OFF)
endfunction()

function(_velmo_common target)
  target_compile_options(${target} PRIVATE ${VELMO_WARNINGS})
  if(VELMO_PCH)
    if(ARGC GREATER 1 AND ARGV1 STREQUAL "TEST")
      target_precompile_headers(${target} REUSE_FROM VelmoTestPch)
    else()
      target_precompile_headers(${target} REUSE_FROM VelmoPch)
    endif()
  endif()
  _velmo_automoc_if_needed(${target})
  if(VELMO_UNITY AND CMAKE_CURRENT_SOURCE_DIR MATCHES "${VELMO_UNITY_DIRS}")
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELMO_UNITY_BATCH})
    # A batched source counts as a header to GCC, so its file-local types
    # passed to templates would each draw a warning.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# velmo_add_library(Name SOURCES ... [PUBLIC_LINKS ...] [PRIVATE_LINKS ...] [RESOURCES ...])
# A static library whose headers are included from the repository root,
# e.g. #include "Platform/Core/Error.h".
function(velmo_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LINKS;PRIVATE_LINKS;RESOURCES" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES} ${ARG_RESOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LINKS} PRIVATE ${ARG_PRIVATE_LINKS})
  _velmo_common(${name})
endfunction()

# velmo_add_program(Name SOURCES ... LINKS ...)
function(velmo_add_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS;RESOURCES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${ARG_RESOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINKS})
  _velmo_common(${name})
endfunction()

# velmo_add_test(Name SOURCES ... LINKS ... [GUI] [X11] [TIMEOUT s])
# One GoogleTest executable, registered with CTest as one test.
#  - every test runs in a fresh temporary home (see TestSupport/TestMain.cpp);
#  - GUI: a QApplication on Qt's offscreen platform;
#  - X11: a QApplication on a private X server of its own (Xvfb with openbox,
#    see scripts/with-x11.sh), so X11 tests run in parallel.
#  - CASES a b …: one CTest test per named GoogleTest case instead
#    (Name.a runs --gtest_filter=*.a), so long cases run side by side.
function(velmo_add_test name)
  if(NOT VELMO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "GUI;X11" "TIMEOUT;COST" "SOURCES;LINKS;RESOURCES;CASES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${ARG_RESOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINKS} VelmoTestSupport GTest::gtest GTest::gmock)
  _velmo_common(${name} TEST)
  target_compile_options(${name} PRIVATE ${VELMO_TEST_OPTIMIZE})
  # Each test runs in a process group of its own that is ended with it
  # (scripts/run-test.sh): a crashed test leaves no server or child running.
  set(_tests ${name})
  set(_filters "")
  if(ARG_CASES)
    set(_tests)
    foreach(_case IN LISTS ARG_CASES)
      list(APPEND _tests ${name}.${_case})
    endforeach()
    set(_filters ${ARG_CASES})
  endif()
  set(_x11)
  if(ARG_X11)
    set(_x11 --x11)
    set(_env "VELMO_TEST_APP=gui;QT_QPA_PLATFORM=xcb")
  elseif(ARG_GUI)
    set(_env "VELMO_TEST_APP=gui;QT_QPA_PLATFORM=offscreen")
  else()
    set(_env "VELMO_TEST_APP=core")
  endif()
  foreach(_test IN LISTS _tests)
    set(_filter)
    if(ARG_CASES)
      list(POP_FRONT _filters _case)
      set(_filter --gtest_filter=*.${_case})
    endif()
    add_test(NAME ${_test} COMMAND ${PROJECT_SOURCE_DIR}/scripts/run-test.sh ${_x11} $<TARGET_FILE:${name}> ${_filter})
    if(ARG_X11)
      set_property(TEST ${_test} APPEND PROPERTY LABELS x11)
    endif()
  endforeach()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  if(VELMO_SANITIZE)
    # Sanitised programs run several times slower.
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 2")
  endif()
  # run-test.sh ends the test's whole process group (servers, Velmo
  # children) shortly before CTest would end the test alone.
  math(EXPR _group_limit "${ARG_TIMEOUT} - 15")
  if(_group_limit LESS 1)
    set(_group_limit ${ARG_TIMEOUT})
  endif()
  list(APPEND _env "VELMO_TEST_TIMEOUT=${_group_limit}")
  list(APPEND _env ${VELMO_SANITIZER_ENV})
  set_tests_properties(${_tests} PROPERTIES ENVIRONMENT "${_env}" TIMEOUT ${ARG_TIMEOUT})
  # COST: about how many seconds the test takes. A parallel run starts the
  # costliest first (until CTest has timed a run of its own), so that a long
  # test never starts last and holds up the end.
  if(ARG_COST)
    set_tests_properties(${_tests} PROPERTIES COST ${ARG_COST})
  endif()
endfunction()

# velmo_add_fuzzer(Name SOURCE file.cpp LINKS ... CORPUS dir...)
# In the clang fuzz tree: a libFuzzer program. In the ordinary tree: the same
# entry point replayed over every saved corpus and regression input, as a test.
function(velmo_add_fuzzer name)
  cmake_parse_arguments(ARG "" "SOURCE" "LINKS;CORPUS" ${ARGN})
  if(VELMO_FUZZ)
    add_executable(${name} ${ARG_SOURCE})
    target_link_libraries(${name} PRIVATE ${ARG_LINKS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_compile_options(${name} PRIVATE ${VELMO_WARNINGS})
  elseif(VELMO_BUILD_TESTS)
    # Replays run in the normal tree and, under the sanitisers, in the
    # sanitiser tree, where an input that reads out of bounds or leaks fails.
    add_executable(${name}_replay ${ARG_SOURCE} ${PROJECT_SOURCE_DIR}/TestSupport/FuzzReplayMain.cpp)
    target_link_libraries(${name}_replay PRIVATE ${ARG_LINKS})
    target_compile_options(${name}_replay PRIVATE ${VELMO_WARNINGS})
    add_test(NAME ${name}_replay COMMAND ${name}_replay ${ARG_CORPUS})
    set(_timeout 600)
    if(VELMO_SANITIZE)
      set(_timeout 1200)
    endif()
    set_tests_properties(${name}_replay PROPERTIES TIMEOUT ${_timeout} LABELS fuzz-replay
                         ENVIRONMENT "${VELMO_SANITIZER_ENV}")
  endif()
endfunction()

# velmo_add_bench(Name SOURCES ... LINKS ... [GUI] [X11])
# A Google Benchmark program; CTest runs it once, briefly, with VELMO_BENCH_QUICK=1
# so that programs can shrink their fixtures.
function(velmo_add_bench name)
  if(NOT VELMO_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "GUI;X11" "" "SOURCES;LINKS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINKS} benchmark::benchmark)
  _velmo_common(${name})
  if(VELMO_BUILD_TESTS)
    set(_env "VELMO_BENCH_QUICK=1")
    if(ARG_X11)
      # On a private X server (run it by hand through scripts/with-x11.sh).
      add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-x11.sh $<TARGET_FILE:${name}> --benchmark_min_time=0.01)
      list(APPEND _env "QT_QPA_PLATFORM=xcb" "VELMO_TEST_TIMEOUT=585")
      set_property(TEST ${name} PROPERTY RESOURCE_LOCK xserver)
    else()
      add_test(NAME ${name} COMMAND ${name} --benchmark_min_time=0.01)
    endif()
    if(ARG_GUI)
      list(APPEND _env "QT_QPA_PLATFORM=offscreen")
    endif()
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${_env}" TIMEOUT 600 LABELS bench)
  endif()
endfunction()
