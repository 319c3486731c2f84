# Target helpers: one call per deliverable keeps naming, output names,
# warnings, visibility and install rules the same everywhere.
include(CMakeParseArguments)

# vexa_add_library(<name> [SHARED|STATIC|MODULE|OBJECT] ALIAS <ns::name>
#                  SOURCES ... [PUBLIC_INCLUDE <dir>] [LINK_PUBLIC ...] [LINK_PRIVATE ...]
#                  [NO_INSTALL] [WITH_TRACE])
# Targets are named as the deliverable ("libvexa-fldb") and produce exactly that
# file name ("libvexa-fldb.so").
function(vexa_add_library name)
  cmake_parse_arguments(A "SHARED;STATIC;MODULE;OBJECT;NO_INSTALL;WITH_TRACE"
    "ALIAS;PUBLIC_INCLUDE" "SOURCES;LINK_PUBLIC;LINK_PRIVATE" ${ARGN})
  set(kind SHARED)
  foreach(k STATIC MODULE OBJECT)
    if(A_${k})
      set(kind ${k})
    endif()
  endforeach()
  add_library(${name} ${kind} ${A_SOURCES})
  if(A_ALIAS)
    add_library(${A_ALIAS} ALIAS ${name})
  endif()
  if(NOT kind STREQUAL "OBJECT")
    set_target_properties(${name} PROPERTIES PREFIX "")
  endif()
  target_compile_options(${name} PRIVATE ${VEXA_WARNINGS})
  if(A_PUBLIC_INCLUDE)
    target_include_directories(${name} PUBLIC
      $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/${A_PUBLIC_INCLUDE}>)
  endif()
  if(A_LINK_PUBLIC)
    target_link_libraries(${name} PUBLIC ${A_LINK_PUBLIC})
  endif()
  if(A_LINK_PRIVATE)
    target_link_libraries(${name} PRIVATE ${A_LINK_PRIVATE})
  endif()
  if(A_WITH_TRACE)
    target_link_libraries(${name} PRIVATE vexa::trace)
  endif()
  if(NOT A_NO_INSTALL AND (kind STREQUAL "SHARED" OR kind STREQUAL "MODULE"))
    install(TARGETS ${name} LIBRARY DESTINATION ${VEXA_INSTALL_LIBDIR})
  endif()
endfunction()

# vexa_add_executable(<name> SOURCES ... [LINK ...] [NO_INSTALL] [WITH_TRACE])
function(vexa_add_executable name)
  cmake_parse_arguments(A "NO_INSTALL;WITH_TRACE" "" "SOURCES;LINK" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${VEXA_WARNINGS})
  # Programs live in bin/ and load the libraries of the application folder
  # they are in, so a staged tree runs its own libraries.
  set_target_properties(${name} PROPERTIES
    INSTALL_RPATH "$ORIGIN/../${VEXA_INSTALL_LIBDIR};$ORIGIN/../${VEXA_INSTALL_LIBDIR}/third_part")
  if(A_LINK)
    target_link_libraries(${name} PRIVATE ${A_LINK})
  endif()
  if(A_WITH_TRACE)
    target_link_libraries(${name} PRIVATE vexa::trace)
  endif()
  if(NOT A_NO_INSTALL)
    install(TARGETS ${name} RUNTIME DESTINATION ${VEXA_INSTALL_BINDIR})
  endif()
endfunction()

# vexa_relax_warnings(<target>): for targets built from generated code.
function(vexa_relax_warnings target)
  target_compile_options(${target} PRIVATE -w)
endfunction()

# vexa_thrift_protocol(<target> ALIAS <ns::name> SERVICE <Name> COMMENT <text>)
# Generates the C++ code of <Name>.thrift (in the calling folder) into the
# build tree at build time (cpp:no_skeleton, the replies patched by
# ThriftPatchReplies.cmake) and builds it into a static library with relaxed
# warnings and hidden symbols, its generated folder public.
function(vexa_thrift_protocol target)
  cmake_parse_arguments(A "" "ALIAS;SERVICE;COMMENT" "" ${ARGN})
  set(gen_dir ${CMAKE_CURRENT_BINARY_DIR}/gen-cpp)
  set(gen_sources
    ${gen_dir}/${A_SERVICE}.cpp
    ${gen_dir}/${A_SERVICE}.h
    ${gen_dir}/${A_SERVICE}_types.cpp
    ${gen_dir}/${A_SERVICE}_types.h)
  add_custom_command(
    OUTPUT ${gen_sources}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gen_dir}
    COMMAND ${VEXA_THRIFT_COMPILER} --gen cpp:no_skeleton -out ${gen_dir}
      ${CMAKE_CURRENT_SOURCE_DIR}/${A_SERVICE}.thrift
    COMMAND ${CMAKE_COMMAND} -DFILE=${gen_dir}/${A_SERVICE}.cpp
      -P ${PROJECT_SOURCE_DIR}/cmake/ThriftPatchReplies.cmake
    DEPENDS ${A_SERVICE}.thrift ${PROJECT_SOURCE_DIR}/cmake/ThriftPatchReplies.cmake
    COMMENT "${A_COMMENT}"
    VERBATIM)
  add_library(${target} STATIC ${gen_sources})
  add_library(${A_ALIAS} ALIAS ${target})
  vexa_relax_warnings(${target})
  target_compile_options(${target} PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden)
  target_include_directories(${target} PUBLIC ${gen_dir})
  target_link_libraries(${target} PUBLIC PkgConfig::THRIFT)
endfunction()

# vexa_version_script(<target>): links the shared library with the version
# script <target>.map beside its CMakeLists.txt, so that it exports only its
# interface.
function(vexa_version_script target)
  set(map ${CMAKE_CURRENT_SOURCE_DIR}/${target}.map)
  target_link_options(${target} PRIVATE -Wl,--version-script=${map})
  set_target_properties(${target} PROPERTIES LINK_DEPENDS ${map})
endfunction()
