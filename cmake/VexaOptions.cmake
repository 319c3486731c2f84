# Compiler set-up shared by every target.

find_program(VEXA_CCACHE ccache)
if(VEXA_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER "${VEXA_CCACHE}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${VEXA_CCACHE}")
endif()

# Debug information is compressed: the build trees and staged installs of the
# test suite take about half the disk.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
check_cxx_compiler_flag(-gz VEXA_HAVE_COMPRESSED_DEBUG)
check_linker_flag(CXX -gz VEXA_HAVE_LINK_COMPRESSED_DEBUG)
if(VEXA_HAVE_COMPRESSED_DEBUG AND VEXA_HAVE_LINK_COMPRESSED_DEBUG)
  add_compile_options(-gz)
  add_link_options(-gz)
endif()

# Source files are named as the compiler does (__FILE__, in log lines and
# in the asserts of headers): relative to the source tree, or to the build
# tree for generated files, never with the path of the machine that built it.
# Every target gets the maps; the later one wins where two match. The
# relative one serves builds in which ccache (base_dir) hands the compiler
# paths relative to the build tree.
add_compile_options("-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=")
file(RELATIVE_PATH vexa_source_from_build "${PROJECT_BINARY_DIR}" "${PROJECT_SOURCE_DIR}")
string(REGEX REPLACE "/$" "" vexa_source_from_build "${vexa_source_from_build}")
if(NOT vexa_source_from_build STREQUAL "")
  add_compile_options("-fmacro-prefix-map=${vexa_source_from_build}/="
    "-fmacro-prefix-map=${PROJECT_BINARY_DIR}/=")
endif()

# An install is built for use; the test trees name their build type
# (scripts/test.sh).
if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "" FORCE)
endif()

# Build-tree layout: every library in one folder so that run-time loading by
# file name works in tests exactly as it does in the installed tree.
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/lib")
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/archive")

set(VEXA_INSTALL_LIBDIR "lib/x86_64-linux-gnu")
set(VEXA_INSTALL_BINDIR "bin")
set(VEXA_INSTALL_ETCDIR "etc")
set(VEXA_INSTALL_SHAREDIR "share")
# Installed libraries find each other beside themselves or in the application's
# third-party folder, so a bare library name in an INI file resolves there.
# Only paths relative to the library: a staged tree (DESTDIR) loads its own
# libraries, never those of a copy installed on the system.
set(CMAKE_INSTALL_RPATH "$ORIGIN;$ORIGIN/third_part")
set(CMAKE_BUILD_RPATH "${CMAKE_BINARY_DIR}/lib")

# Shared libraries and plug-ins export only their interface: everything is hidden
# unless marked with the library's VEXA_<LIB>_EXPORT from <vexa/<dir>/export.h>.
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

# Warnings for our own code; generated code uses vexa_relax_warnings(). The CI
# builds (scripts/test.sh) turn warnings into errors.
option(VEXA_WERROR "Treat warnings in the project's own code as errors" OFF)
set(VEXA_WARNINGS -Wall -Wextra)
if(VEXA_WERROR)
  list(APPEND VEXA_WARNINGS -Werror)
endif()

if(VEXA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(VEXA_BUILD_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "VEXA_BUILD_FUZZ needs clang (CC=clang CXX=clang++)")
endif()
if(VEXA_BUILD_FUZZ)
  # Instrument everything the fuzzers link for coverage feedback.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# ThreadSanitizer build (cannot be combined with VEXA_SANITIZE): for the tests
# of cross-thread code, e.g. ctest -L tsan.
option(VEXA_SANITIZE_THREAD "Build with ThreadSanitizer" OFF)
if(VEXA_SANITIZE_THREAD)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
