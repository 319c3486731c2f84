# One place that finds every outside dependency. Debian ships no CMake config
# for several of them, so pkg-config is used where that is the case. A missing
# dependency stops the configure step at once, naming the Debian package that
# brings it (scripts/setup.sh installs them all; the test-only ones with --tests).

function(_vexa_missing what package)
  message(FATAL_ERROR "${what} not found: install the Debian package ${package} "
    "(scripts/setup.sh installs every package the build needs, --tests those of the tests)")
endfunction()

# vexa_require_package(<package> <Debian package> [find_package arguments...])
macro(vexa_require_package name package)
  find_package(${name} ${ARGN})
  if(NOT ${name}_FOUND)
    _vexa_missing("${name}" "${package}")
  endif()
endmacro()

# vexa_require_modules(<prefix> <Debian package> <pkg-config module>...)
macro(vexa_require_modules prefix package)
  pkg_check_modules(${prefix} IMPORTED_TARGET ${ARGN})
  if(NOT ${prefix}_FOUND)
    _vexa_missing("pkg-config module(s) ${ARGN}" "${package}")
  endif()
endmacro()

# vexa_require_program(<variable> <program> <Debian package>)
macro(vexa_require_program variable program package)
  find_program(${variable} ${program})
  if(NOT ${variable})
    _vexa_missing("the program ${program}" "${package}")
  endif()
endmacro()

find_package(PkgConfig)
if(NOT PkgConfig_FOUND)
  _vexa_missing("pkg-config" "pkg-config")
endif()
find_package(Threads REQUIRED)

vexa_require_package(fmt libfmt-dev)
vexa_require_package(spdlog libspdlog-dev)
vexa_require_package(OpenSSL libssl-dev COMPONENTS Crypto)
vexa_require_package(ZLIB zlib1g-dev)

vexa_require_modules(SIMPLEINI libsimpleini-dev simpleini)
add_library(vexa::simpleini INTERFACE IMPORTED GLOBAL)
# SimpleIni is used through its header alone (its implementation section,
# char strings without conversion): Debian's library of it links ICU, whose
# loading is a large part of what the Fcitx add-ons cost at the first switch.
target_include_directories(vexa::simpleini INTERFACE ${SIMPLEINI_INCLUDE_DIRS})
target_compile_definitions(vexa::simpleini INTERFACE SI_NO_CONVERSION SI_IMPLEMENTATION)

if(VEXA_BUILD_TESTS STREQUAL "AUTO")
  find_package(GTest QUIET)
  if(GTest_FOUND)
    set(VEXA_BUILD_TESTS ON)
  else()
    set(VEXA_BUILD_TESTS OFF)
    message(STATUS "GoogleTest not found: the tests are not built (scripts/setup.sh --tests "
      "installs the test stack; -DVEXA_BUILD_TESTS=ON makes them required)")
  endif()
endif()
if(VEXA_BUILD_TESTS)
  vexa_require_package(GTest "libgtest-dev libgmock-dev")
  # Script tests (the Layout table of docs/development.md).
  vexa_require_program(VEXA_PYTHON3 python3 python3)
endif()
if(VEXA_BUILD_BENCH)
  vexa_require_package(benchmark libbenchmark-dev)
endif()

set(CMAKE_AUTOMOC OFF)  # targets that need moc turn it on for themselves
vexa_require_package(Qt5 "qtbase5-dev libqt5svg5-dev" COMPONENTS Core Gui DBus Svg)

vexa_require_modules(OPENCC libopencc-dev opencc)
vexa_require_modules(JSONCPP libjsoncpp-dev jsoncpp)
vexa_require_modules(LWS libwebsockets-dev libwebsockets)
vexa_require_modules(PUGIXML libpugixml-dev pugixml)
vexa_require_modules(LIBZIP libzip-dev libzip)
vexa_require_modules(GIO libglib2.0-dev gio-2.0 gio-unix-2.0 glib-2.0)
vexa_require_modules(DBUS1 libdbus-1-dev dbus-1)
vexa_require_modules(SYSTEMD libsystemd-dev libsystemd)
vexa_require_modules(X11 "libx11-dev libxtst-dev libxrandr-dev libxi-dev" x11 xtst xrandr xi)
vexa_require_modules(XCB libxcb1-dev xcb)
vexa_require_modules(FONTCONFIG libfontconfig-dev fontconfig)
vexa_require_modules(THRIFT libthrift-dev thrift)
vexa_require_modules(THRIFT_Z libthrift-dev thrift-z)
# Thrift's protocol templates load the wire's type byte into their enum before
# checking it; under UBSan that is reported for any malformed message. Code that
# uses Thrift's headers is built without that one check.
if(VEXA_SANITIZE OR VEXA_BUILD_FUZZ)
  set_property(TARGET PkgConfig::THRIFT APPEND PROPERTY INTERFACE_COMPILE_OPTIONS
    -fno-sanitize=enum)
endif()
vexa_require_modules(PULSE_SIMPLE libpulse-dev libpulse-simple)
vexa_require_program(VEXA_THRIFT_COMPILER thrift thrift-compiler)
vexa_require_program(VEXA_GDBUS_CODEGEN gdbus-codegen libglib2.0-dev-bin)

# Fcitx 5 (the add-on) and Wayland (its focus-window helper and the helper's
# test compositor).
vexa_require_package(Fcitx5Core libfcitx5core-dev)
vexa_require_package(Fcitx5Module fcitx5-modules-dev COMPONENTS DBus)
vexa_require_modules(WAYLAND_CLIENT libwayland-dev wayland-client)
vexa_require_modules(WAYLAND_SERVER libwayland-dev wayland-server)
pkg_get_variable(VEXA_WAYLAND_SCANNER_DEFAULT wayland-scanner wayland_scanner)
find_program(VEXA_WAYLAND_SCANNER wayland-scanner HINTS ${VEXA_WAYLAND_SCANNER_DEFAULT})
if(NOT VEXA_WAYLAND_SCANNER)
  _vexa_missing("the program wayland-scanner" "libwayland-bin")
endif()

# Test-only, optional at configure time (a typing test that needs them fails
# and names the package): KWin's fake-input protocol and xkbcommon, for the
# key driver of the KWin typing tests. Looked for only when the tests are
# built, so that a build without them says nothing of packages it never needs.
if(VEXA_BUILD_TESTS)
  find_file(VEXA_KWIN_FAKE_INPUT_XML fake-input.xml PATHS /usr/share/plasma-wayland-protocols
    NO_DEFAULT_PATH)
  pkg_check_modules(XKBCOMMON IMPORTED_TARGET xkbcommon)
endif()
