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
