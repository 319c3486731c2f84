# One place that finds every outside dependency. Debian ships no CMake config
# for several of them, so pkg-config is used where that is the case.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(ZLIB REQUIRED)

pkg_check_modules(SIMPLEINI REQUIRED IMPORTED_TARGET simpleini)
add_library(vexa::simpleini INTERFACE IMPORTED GLOBAL)
target_link_libraries(vexa::simpleini INTERFACE PkgConfig::SIMPLEINI)
# Debian's SimpleIni library is built with the ICU converter; anything else fails to link.
target_compile_definitions(vexa::simpleini INTERFACE SI_CONVERT_ICU)

if(VEXA_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VEXA_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

set(CMAKE_AUTOMOC OFF)  # targets that need moc turn it on for themselves
find_package(Qt5 REQUIRED COMPONENTS Core Gui DBus Svg)

pkg_check_modules(OPENCC REQUIRED IMPORTED_TARGET opencc)
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0 glib-2.0)
pkg_check_modules(DBUS1 REQUIRED IMPORTED_TARGET dbus-1)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xtst xrandr)
pkg_check_modules(THRIFT REQUIRED IMPORTED_TARGET thrift)
pkg_check_modules(THRIFT_Z REQUIRED IMPORTED_TARGET thrift-z)
# Thrift's protocol templates load the wire's type byte into their enum before
# checking it; under UBSan that is reported for any malformed message. Code that
# uses Thrift's headers is built without that one check.
if(VEXA_SANITIZE OR VEXA_BUILD_FUZZ)
  set_property(TARGET PkgConfig::THRIFT APPEND PROPERTY INTERFACE_COMPILE_OPTIONS
    -fno-sanitize=enum)
endif()
pkg_check_modules(PULSE_SIMPLE REQUIRED IMPORTED_TARGET libpulse-simple)
find_program(VEXA_THRIFT_COMPILER thrift REQUIRED)
find_program(VEXA_GDBUS_CODEGEN gdbus-codegen REQUIRED)

# Fcitx 5 (the add-on) and Wayland (its focus-window helper and the helper's
# test compositor).
find_package(Fcitx5Core REQUIRED)
find_package(Fcitx5Module REQUIRED COMPONENTS DBus)
pkg_check_modules(WAYLAND_CLIENT REQUIRED IMPORTED_TARGET wayland-client)
pkg_check_modules(WAYLAND_SERVER REQUIRED IMPORTED_TARGET wayland-server)
pkg_get_variable(VEXA_WAYLAND_SCANNER_DEFAULT wayland-scanner wayland_scanner)
find_program(VEXA_WAYLAND_SCANNER wayland-scanner HINTS ${VEXA_WAYLAND_SCANNER_DEFAULT} REQUIRED)
