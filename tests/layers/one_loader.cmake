# Fails when a C/C++ source under ROOT's DIRS (a ;-list) calls the dynamic
# loader directly: every run-time load goes through vexa::helper::SharedLibrary
# (platform/utility/src/shared_library.cc, the one allowed caller).
#   cmake -DROOT=<folder> -DDIRS=<a;b> -P one_loader.cmake
set(owner "platform/utility/src/shared_library.cc")
set(offences "")
foreach(dir IN LISTS DIRS)
  file(GLOB_RECURSE files RELATIVE ${ROOT}
    ${ROOT}/${dir}/*.cc ${ROOT}/${dir}/*.cpp ${ROOT}/${dir}/*.c ${ROOT}/${dir}/*.h)
  foreach(file IN LISTS files)
    if(file STREQUAL owner)
      continue()
    endif()
    file(STRINGS ${ROOT}/${file} calls REGEX "(^|[^A-Za-z_])(dlopen|dlmopen|dlsym|dlclose)[ \t]*\\(")
    if(calls)
      list(APPEND offences ${file})
    endif()
  endforeach()
endforeach()
if(offences)
  list(JOIN offences ", " offences)
  message(FATAL_ERROR "raw dynamic-loader calls outside SharedLibrary: ${offences}")
endif()
message(STATUS "one loader: no raw dynamic-loader calls")
