# Where an install puts the files that belong to Fcitx 5, Fcitx 4, D-Bus and
# systemd rather than to the application folder (docs/install.md lists every
# file). Each folder is a cache option of its own.
#
# With the standard application folder the defaults are the folders those
# programs search on this system. With any other VEXA_APP_DIR (a private or
# staged install) the defaults move under the application folder, so that
# setting VEXA_APP_DIR alone never writes into system folders; name a folder
# explicitly to put that one file set elsewhere.

# vexa_default_path(<var> <default> <doc> [OLD <old default>]): a PATH cache
# option whose default follows the configuration. A value the user gave stays;
# a value derived earlier is re-derived when its inputs changed. A tree
# configured before this rule holds OLD (the earlier built-in default), which
# counts as derived.
function(vexa_default_path var default doc)
  cmake_parse_arguments(A "" "OLD" "" ${ARGN})
  set(derived "${_VEXA_DERIVED_${var}}")
  if(NOT DEFINED _VEXA_DERIVED_${var} AND A_OLD)
    set(derived "${A_OLD}")
  endif()
  if(NOT ${var} OR "${${var}}" STREQUAL "${derived}")
    set(${var} "${default}" CACHE PATH "${doc}" FORCE)
    set(_VEXA_DERIVED_${var} "${default}" CACHE INTERNAL "")
  endif()
endfunction()

if(VEXA_APP_DIR STREQUAL VEXA_STANDARD_APP_DIR)
  get_target_property(_vexa_fcitx5_core Fcitx5::Core LOCATION)
  get_filename_component(_vexa_fcitx5_libdir "${_vexa_fcitx5_core}" DIRECTORY)
  pkg_get_variable(_vexa_dbus_services dbus-1 session_bus_services_dir)
  pkg_get_variable(_vexa_dbus_datadir dbus-1 datadir)
  set(_vexa_dbus_policy "${_vexa_dbus_datadir}/dbus-1/system.d")
  pkg_get_variable(_vexa_user_units systemd systemduserunitdir)
  if(NOT _vexa_user_units)
    set(_vexa_user_units "/usr/lib/systemd/user")
  endif()
  set(_vexa_fcitx5_addon "${_vexa_fcitx5_libdir}/fcitx5")
  set(_vexa_fcitx5_data "${FCITX_SYS_INSTALL_PREFIX}/share/fcitx5")
  # Debian's Fcitx 4 (fcitx-bin) loads modules from <libdir>/fcitx.
  set(_vexa_fcitx4_addon "/usr/lib/x86_64-linux-gnu/fcitx")
  set(_vexa_fcitx4_data "/usr/share/fcitx")
else()
  set(_vexa_fcitx5_addon "${VEXA_APP_DIR}/lib/fcitx5")
  set(_vexa_fcitx5_data "${VEXA_APP_DIR}/share/fcitx5")
  set(_vexa_dbus_services "${VEXA_APP_DIR}/share/dbus-1/services")
  set(_vexa_dbus_policy "${VEXA_APP_DIR}/share/dbus-1/system.d")
  set(_vexa_user_units "${VEXA_APP_DIR}/share/systemd/user")
  set(_vexa_fcitx4_addon "${VEXA_APP_DIR}/lib/fcitx4")
  set(_vexa_fcitx4_data "${VEXA_APP_DIR}/share/fcitx4")
endif()

# The prefix follows the application folder unless given.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(_VEXA_DERIVED_CMAKE_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}" CACHE INTERNAL "")
endif()
vexa_default_path(CMAKE_INSTALL_PREFIX "${VEXA_APP_DIR}" "Install prefix: the application folder")
vexa_default_path(VEXA_FCITX5_ADDON_DIR "${_vexa_fcitx5_addon}" "Folder of Fcitx 5 add-on libraries")
vexa_default_path(VEXA_FCITX5_DATA_DIR "${_vexa_fcitx5_data}"
  "Fcitx 5 data folder (addon/ and inputmethod/)")
vexa_default_path(VEXA_DBUS_SERVICES_DIR "${_vexa_dbus_services}"
  "Session bus service folder for activation files")
vexa_default_path(VEXA_DBUS_SYSTEM_POLICY_DIR "${_vexa_dbus_policy}"
  "System bus policy folder (vexa-uinput's policy)")
vexa_default_path(VEXA_SYSTEMD_USER_UNIT_DIR "${_vexa_user_units}" "systemd user unit folder")
vexa_default_path(VEXA_FCITX4_ADDON_DIR "${_vexa_fcitx4_addon}" "Folder of the Fcitx 4 module library"
  OLD "${CMAKE_INSTALL_PREFIX}/lib/fcitx4")
vexa_default_path(VEXA_FCITX4_DATA_DIR "${_vexa_fcitx4_data}"
  "Fcitx 4 data folder (addon/ and inputmethod/)" OLD "${CMAKE_INSTALL_PREFIX}/share/fcitx4")

# Every install() without a component belongs to the main package.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME vexa)

# The Fcitx 4 module goes into Fcitx 4's own folders only where Fcitx 4 is
# installed (its daemon, when the build was configured); a Fcitx 5 machine gets
# no Fcitx 4 folders. Folders under another application folder, or named, get
# it anyway, and so does the package vexa-fcitx4 (a component install).
if(VEXA_FCITX4_ADDON_DIR STREQUAL "/usr/lib/x86_64-linux-gnu/fcitx" AND NOT EXISTS "/usr/bin/fcitx")
  set(VEXA_FCITX4_INSTALL_OPTION EXCLUDE_FROM_ALL)
  message(STATUS "No Fcitx 4 here (/usr/bin/fcitx): an install leaves the Fcitx 4 module out")
  install(CODE "message(STATUS \"No Fcitx 4 where this build was configured: the Fcitx 4 module is left out\")"
    COMPONENT vexa)
else()
  set(VEXA_FCITX4_INSTALL_OPTION "")
endif()

# A full install notes the folders it makes outside the application folder
# (/opt/apps, Fcitx 4's folders) in install_folders.txt, so that the uninstall
# target removes them again once they are empty. A component install (cpack)
# writes no note.
set(_vexa_install_folders "${VEXA_APP_DIR}" "${VEXA_FCITX5_ADDON_DIR}"
  "${VEXA_FCITX5_DATA_DIR}/addon" "${VEXA_FCITX5_DATA_DIR}/inputmethod"
  "${VEXA_DBUS_SERVICES_DIR}" "${VEXA_DBUS_SYSTEM_POLICY_DIR}" "${VEXA_SYSTEMD_USER_UNIT_DIR}")
if(NOT VEXA_FCITX4_INSTALL_OPTION)
  list(APPEND _vexa_install_folders "${VEXA_FCITX4_ADDON_DIR}" "${VEXA_FCITX4_DATA_DIR}/addon"
    "${VEXA_FCITX4_DATA_DIR}/inputmethod")
endif()
list(JOIN _vexa_install_folders "\" \"" _vexa_quoted)
install(CODE "set(VEXA_FOLDERS_NOTE \"${CMAKE_BINARY_DIR}/install_folders.txt\")
  set(VEXA_FOLDERS \"${_vexa_quoted}\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/VexaInstallFolders.cmake\")" ALL_COMPONENTS)

# vexa_install_outside(<target> <folder> [COMPONENT <c>]): installs a library
# that another program loads from its own folder (a Fcitx add-on). It finds
# the application's libraries by a path relative to itself, so a staged tree
# (DESTDIR) loads its own copies, never those of an installed system.
function(vexa_install_outside target folder)
  cmake_parse_arguments(A "" "COMPONENT" "" ${ARGN})
  if(NOT A_COMPONENT)
    set(A_COMPONENT vexa)
  endif()
  file(RELATIVE_PATH rel "${folder}" "${VEXA_APP_DIR}/${VEXA_INSTALL_LIBDIR}")
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${rel}")
  set(only_named "")
  if(A_COMPONENT STREQUAL "fcitx4")
    set(only_named ${VEXA_FCITX4_INSTALL_OPTION})
  endif()
  install(TARGETS ${target} LIBRARY DESTINATION "${folder}" COMPONENT ${A_COMPONENT} ${only_named})
endfunction()

# `cmake --build <build> --target uninstall` removes what the last install of
# this build wrote (its install_manifest.txt), honouring DESTDIR, and the
# folders the installs made that it leaves empty.
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DVEXA_MANIFEST=${CMAKE_BINARY_DIR}/install_manifest.txt
          -DVEXA_FOLDERS=${CMAKE_BINARY_DIR}/install_folders.txt
          -DVEXA_APP_DIR=${VEXA_APP_DIR} -P ${CMAKE_CURRENT_LIST_DIR}/VexaUninstall.cmake
  COMMENT "Removing the installed files"
  USES_TERMINAL)
