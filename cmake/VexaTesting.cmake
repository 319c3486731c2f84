# Test helpers. Every test gets a private HOME, XDG folders and application
# folder under the build tree, so that no test touches the user's files.
include(GoogleTest)

# A unix socket path holds at most 107 bytes, and the tests' sockets lie deep
# in their scratch folders (test name, runtime folder, a processor's socket
# of 38 bytes): the longest fit under a root of 34 bytes. A build tree at a
# longer path gets a short root in /tmp of its own instead, reached from the
# tree through the link "test-scratch". Like a build tree it can be passed
# through by other users (a compositor runs a test's helper as nobody), but
# not listed or written.
set(VEXA_TEST_SCRATCH "${CMAKE_BINARY_DIR}/test-scratch")
string(LENGTH "${VEXA_TEST_SCRATCH}" _vexa_scratch_length)
if(_vexa_scratch_length GREATER 34)
  string(SHA1 _vexa_scratch_hash "${CMAKE_BINARY_DIR}")
  string(SUBSTRING "${_vexa_scratch_hash}" 0 8 _vexa_scratch_hash)
  set(VEXA_TEST_SCRATCH "/tmp/vexa-${_vexa_scratch_hash}")
  if(IS_DIRECTORY "${CMAKE_BINARY_DIR}/test-scratch" AND NOT IS_SYMLINK "${CMAKE_BINARY_DIR}/test-scratch")
    file(REMOVE_RECURSE "${CMAKE_BINARY_DIR}/test-scratch")
  endif()
  file(MAKE_DIRECTORY "${VEXA_TEST_SCRATCH}")
  file(CHMOD "${VEXA_TEST_SCRATCH}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_EXECUTE WORLD_EXECUTE)
  file(CREATE_LINK "${VEXA_TEST_SCRATCH}" "${CMAKE_BINARY_DIR}/test-scratch" SYMBOLIC)
endif()

# Builds every fuzz target (the fuzz build compiles only this).
add_custom_target(vexa_fuzzers)
# Builds every test labelled "tsan" (the ThreadSanitizer build compiles only this).
add_custom_target(vexa_tsan_tests)

# Shared fixtures. A test that lists `session_bus` in FIXTURES gets a private
# dbus-daemon (DBUS_SESSION_BUS_ADDRESS points at it); one that lists `display`
# gets a private Xvfb (DISPLAY). Each build tree has its own bus and display.
set(VEXA_TEST_BUS_DIR "${CMAKE_BINARY_DIR}/test-bus")
string(MD5 _vexa_build_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${_vexa_build_hash}" 0 3 _vexa_build_hash)
math(EXPR VEXA_TEST_DISPLAY "0x${_vexa_build_hash} % 400 + 100")
set(VEXA_TEST_DISPLAY_DIR "${CMAKE_BINARY_DIR}/test-display")
# `display_hidpi`: a second Xvfb whose desktop asks for 192 DPI (Xft.dpi).
math(EXPR VEXA_TEST_HIDPI_DISPLAY "${VEXA_TEST_DISPLAY} + 400")
set(VEXA_TEST_HIDPI_DISPLAY_DIR "${CMAKE_BINARY_DIR}/test-display-hidpi")
# `display_1280x800`: a third Xvfb with a laptop's screen of 1280x800.
math(EXPR VEXA_TEST_SMALL_DISPLAY "${VEXA_TEST_DISPLAY} + 800")
set(VEXA_TEST_SMALL_DISPLAY_DIR "${CMAKE_BINARY_DIR}/test-display-1280x800")
# `display_3840x2160`: a fourth Xvfb with a screen of 3840x2160.
math(EXPR VEXA_TEST_LARGE_DISPLAY "${VEXA_TEST_DISPLAY} + 1200")
set(VEXA_TEST_LARGE_DISPLAY_DIR "${CMAKE_BINARY_DIR}/test-display-3840x2160")
# `display_two_monitors`: a fifth Xvfb of 3840x1080 split into two RandR
# monitors of 1920x1080 side by side, the left one primary.
math(EXPR VEXA_TEST_TWO_MONITORS_DISPLAY "${VEXA_TEST_DISPLAY} + 1600")
set(VEXA_TEST_TWO_MONITORS_DISPLAY_DIR "${CMAKE_BINARY_DIR}/test-display-two-monitors")


# Registers the set-up and clean-up tests of a shared fixture the first time a
# test asks for it, so that no daemon is started when nothing needs it.
function(_vexa_ensure_fixture fixture)
  get_property(done GLOBAL PROPERTY VEXA_FIXTURE_${fixture})
  if(done)
    return()
  endif()
  set_property(GLOBAL PROPERTY VEXA_FIXTURE_${fixture} TRUE)
  if(fixture STREQUAL "session_bus")
    set(script ${PROJECT_SOURCE_DIR}/cmake/test_bus.sh)
    set(args ${VEXA_TEST_BUS_DIR})
  elseif(fixture STREQUAL "display")
    set(script ${PROJECT_SOURCE_DIR}/cmake/test_display.sh)
    set(args ${VEXA_TEST_DISPLAY_DIR} ${VEXA_TEST_DISPLAY})
  elseif(fixture STREQUAL "display_hidpi")
    set(script ${PROJECT_SOURCE_DIR}/cmake/test_display.sh)
    set(args ${VEXA_TEST_HIDPI_DISPLAY_DIR} ${VEXA_TEST_HIDPI_DISPLAY} 192)
  elseif(fixture STREQUAL "display_1280x800")
    set(script ${PROJECT_SOURCE_DIR}/cmake/test_display.sh)
    set(args ${VEXA_TEST_SMALL_DISPLAY_DIR} ${VEXA_TEST_SMALL_DISPLAY} - 1280x800)
  elseif(fixture STREQUAL "display_3840x2160")
    set(script ${PROJECT_SOURCE_DIR}/cmake/test_display.sh)
    set(args ${VEXA_TEST_LARGE_DISPLAY_DIR} ${VEXA_TEST_LARGE_DISPLAY} - 3840x2160)
  elseif(fixture STREQUAL "display_two_monitors")
    set(script ${PROJECT_SOURCE_DIR}/cmake/test_display.sh)
    set(args ${VEXA_TEST_TWO_MONITORS_DISPLAY_DIR} ${VEXA_TEST_TWO_MONITORS_DISPLAY} - 3840x1080
      two-monitors)
  else()
    return()
  endif()
  add_test(NAME fixture.${fixture}.start COMMAND ${script} start ${args})
  add_test(NAME fixture.${fixture}.stop COMMAND ${script} stop ${args})
  set_tests_properties(fixture.${fixture}.start PROPERTIES FIXTURES_SETUP ${fixture} LABELS fixture)
  set_tests_properties(fixture.${fixture}.stop PROPERTIES FIXTURES_CLEANUP ${fixture} LABELS fixture)
endfunction()

# vexa_test_fixtures(<test> <fixture>...): a test registered with add_test
# itself needs shared fixtures; it is given their addresses itself (the
# display numbers are VEXA_TEST_*DISPLAY).
function(vexa_test_fixtures test)
  foreach(fixture IN LISTS ARGN)
    _vexa_ensure_fixture(${fixture})
  endforeach()
  set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED ${ARGN})
endfunction()

# vexa_sanitizer_runtime(<variable>): in a sanitizer build, the path of the
# sanitizer runtime (GCC's or clang's) that an uninstrumented host, or a
# process with an LD_PRELOAD library of its own, must load first; "" in other
# builds. <variable>_OK is FALSE when a sanitizer build has no runtime to load.
function(vexa_sanitizer_runtime variable)
  set(found_path "")
  set(ok TRUE)
  if(VEXA_SANITIZE)
    set(ok FALSE)
    foreach(runtime libasan.so libclang_rt.asan-x86_64.so)
      execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
        OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(NOT ok AND IS_ABSOLUTE "${found}" AND EXISTS "${found}")
        set(found_path "${found}")
        set(ok TRUE)
      endif()
    endforeach()
  endif()
  set(${variable} "${found_path}" PARENT_SCOPE)
  set(${variable}_OK ${ok} PARENT_SCOPE)
endfunction()

# vexa_test_cost(<seconds> <test>...): about how long the tests take (ctest's
# COST). ctest starts the costliest first; it learns the costs from a run's
# timings (Testing/Temporary/CTestCostData.txt), which a clean clone does not
# have, and then starts tests in the order they were added: a long test added
# late would end the run alone. Set on the tests that take 20 s or more.
function(vexa_test_cost seconds)
  set_tests_properties(${ARGN} PROPERTIES COST ${seconds})
endfunction()

# End-to-end tests: a real Fcitx 5 or Fcitx 4 with the staged services, on a
# private session bus with a home, runtime folder and application folder of
# their own under their scratch folder (and an Xvfb of their own where they
# start one). Nothing of one reaches another, so they run beside other tests
# instead of alone; each takes VEXA_E2E_PROCESSORS of ctest's job slots, so
# that its front-end, services, bus daemon and driver find cores free as the
# bounds they wait on expect. (One that shares something, an X display of the
# fixtures or a compositor, takes a lock or runs alone: its own registration
# says which.)
set(VEXA_E2E_PROCESSORS 3)
# vexa_e2e_test(<test>...): marks end-to-end tests so.
function(vexa_e2e_test)
  set_tests_properties(${ARGN} PROPERTIES PROCESSORS ${VEXA_E2E_PROCESSORS})
endfunction()

# vexa_add_test(<name> SOURCES ... [LINK ...] [LABELS ...] [ENVIRONMENT ...]
#               [FIXTURES session_bus display ...] [TIMEOUT <s>])
# Builds a GoogleTest binary and registers it with ctest as one test (the
# binary runs every case; ctest prints the failing ones with --output-on-failure).
function(vexa_add_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LINK;LABELS;ENVIRONMENT;FIXTURES" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${VEXA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_LINK} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/common)
  _vexa_register_test(${name} ${name} ${ARGN})
endfunction()

# vexa_add_test_variant(<name> <binary target> [LABELS ...] [ENVIRONMENT ...]
#                       [FIXTURES ...] [TIMEOUT <s>]): runs a test binary built by
# vexa_add_test once more as its own ctest test, in another environment.
function(vexa_add_test_variant name target)
  _vexa_register_test(${name} ${target} ${ARGN})
endfunction()

function(_vexa_register_test name target)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LINK;LABELS;ENVIRONMENT;FIXTURES" ${ARGN})
  set(scratch "${VEXA_TEST_SCRATCH}/${name}")
  add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/cmake/run_test.sh ${scratch} $<TARGET_FILE:${target}>)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${A_TIMEOUT}
    LABELS "${A_LABELS}"
    ENVIRONMENT "HOME=${scratch}/home;XDG_CONFIG_HOME=${scratch}/home/.config;XDG_DATA_HOME=${scratch}/home/.local/share;XDG_RUNTIME_DIR=${scratch}/run;VEXA_APP_DIR=${scratch}/app;VEXA_TEST_SCRATCH=${scratch};VEXA_SOURCE_DIR=${PROJECT_SOURCE_DIR};VEXA_BINARY_DIR=${PROJECT_BINARY_DIR};${A_ENVIRONMENT}")
  if("tsan" IN_LIST A_LABELS)
    add_dependencies(vexa_tsan_tests ${target})
  endif()
  if(A_FIXTURES)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "${A_FIXTURES}")
    set(fixture_env "")
    foreach(fixture IN LISTS A_FIXTURES)
      _vexa_ensure_fixture(${fixture})
    endforeach()
    if("session_bus" IN_LIST A_FIXTURES)
      list(APPEND fixture_env "DBUS_SESSION_BUS_ADDRESS=unix:path=${VEXA_TEST_BUS_DIR}/bus")
    endif()
    if("display" IN_LIST A_FIXTURES)
      list(APPEND fixture_env "DISPLAY=:${VEXA_TEST_DISPLAY}")
    endif()
    if("display_hidpi" IN_LIST A_FIXTURES)
      list(APPEND fixture_env "DISPLAY=:${VEXA_TEST_HIDPI_DISPLAY}")
    endif()
    if("display_1280x800" IN_LIST A_FIXTURES)
      list(APPEND fixture_env "DISPLAY=:${VEXA_TEST_SMALL_DISPLAY}")
    endif()
    if("display_3840x2160" IN_LIST A_FIXTURES)
      list(APPEND fixture_env "DISPLAY=:${VEXA_TEST_LARGE_DISPLAY}")
    endif()
    if("display_two_monitors" IN_LIST A_FIXTURES)
      list(APPEND fixture_env "DISPLAY=:${VEXA_TEST_TWO_MONITORS_DISPLAY}")
    endif()
    if(fixture_env)
      set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT ${fixture_env})
    endif()
  endif()
endfunction()

# vexa_add_fuzzer(<name> SOURCES ... [LINK ...] [CORPUS <dir>])
# With VEXA_BUILD_FUZZ (clang) this is a libFuzzer binary run for a few seconds
# as a ctest smoke test (fixed seed, so a CI run replays a prefix of what a
# developer's run covered); otherwise the same source is linked with a small driver
# that replays the seed corpus and a bounded number of generated inputs, so
# every build exercises the parser under its sanitizers.
function(vexa_add_fuzzer name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;LINK" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LINK})
  set(corpus "")
  if(A_CORPUS)
    set(corpus "${A_CORPUS}")
  endif()
  if(VEXA_BUILD_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set(work "${CMAKE_BINARY_DIR}/fuzz-work/${name}")
    add_test(NAME ${name}
      COMMAND ${PROJECT_SOURCE_DIR}/cmake/run_fuzz.sh ${work} $<TARGET_FILE:${name}> ${corpus})
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/driver_main.cc)
    add_test(NAME ${name} COMMAND ${name} ${corpus})
  endif()
  # The timeout only catches a hung replay: a busy CI machine may run one for minutes.
  set_tests_properties(${name} PROPERTIES LABELS "fuzz" TIMEOUT 900)
  add_dependencies(vexa_fuzzers ${name})
endfunction()
