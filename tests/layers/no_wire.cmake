# Fails when a C/C++ source under ROOT's DIRS (a ;-list) builds or sends a
# D-Bus message by hand: the front-ends call the panel service through the
# panel clients' core and transports (vexa/panel_dbus/panel_caller.h), which
# own the wire format.
#   cmake -DROOT=<folder> -DDIRS=<a;b> -P no_wire.cmake
set(offences "")
foreach(dir IN LISTS DIRS)
  file(GLOB_RECURSE files RELATIVE ${ROOT}
    ${ROOT}/${dir}/*.cc ${ROOT}/${dir}/*.cpp ${ROOT}/${dir}/*.c ${ROOT}/${dir}/*.h)
  foreach(file IN LISTS files)
    file(STRINGS ${ROOT}/${file} calls REGEX
      "(^|[^A-Za-z_])(sd_bus_call|sd_bus_message_new_method_call|dbus_connection_send|dbus_message_new_method_call)[A-Za-z_]*[ \t]*\\(")
    if(calls)
      list(APPEND offences ${file})
    endif()
  endforeach()
endforeach()
if(offences)
  list(JOIN offences ", " offences)
  message(FATAL_ERROR "D-Bus calls built by hand outside the panel caller: ${offences}")
endif()
message(STATUS "no wire: no D-Bus calls built by hand")
