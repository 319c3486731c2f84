# Run by a full install before it writes any file: adds to VEXA_FOLDERS_NOTE
# (install_folders.txt of the build tree) every folder on the way to
# VEXA_FOLDERS that does not exist yet, DESTDIR in front, so that the
# uninstall target (VexaUninstall.cmake) removes those it leaves empty.
# Notes of earlier installs stay until an uninstall removed their folders.
# A component install (cpack) makes no note.
if(CMAKE_INSTALL_COMPONENT)
  return()
endif()
set(made)
if(EXISTS "${VEXA_FOLDERS_NOTE}")
  file(STRINGS "${VEXA_FOLDERS_NOTE}" made)
endif()
# Below DESTDIR only: a stage the install makes is the caller's.
foreach(folder IN LISTS VEXA_FOLDERS)
  set(dir "${folder}")
  while(NOT dir STREQUAL "/" AND NOT dir STREQUAL "" AND NOT EXISTS "$ENV{DESTDIR}${dir}")
    list(APPEND made "$ENV{DESTDIR}${dir}")
    get_filename_component(dir "${dir}" DIRECTORY)
  endwhile()
endforeach()
list(REMOVE_DUPLICATES made)
list(JOIN made "\n" text)
file(WRITE "${VEXA_FOLDERS_NOTE}" "${text}\n")
