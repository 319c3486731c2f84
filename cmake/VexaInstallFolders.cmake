# Run by a full install before it writes any file: notes in VEXA_FOLDERS_NOTE
# (install_folders.txt of the build tree) every folder on the way to
# VEXA_FOLDERS that does not exist yet, so that the uninstall target
# (VexaUninstall.cmake) removes those it leaves empty. A line is the DESTDIR,
# a tab and the folder. Notes of earlier installs stay until an uninstall with
# their DESTDIR removed their folders, or their DESTDIR is gone. A component
# install (cpack) makes no note.
if(CMAKE_INSTALL_COMPONENT)
  return()
endif()
set(destdir "$ENV{DESTDIR}")
set(made)
if(EXISTS "${VEXA_FOLDERS_NOTE}")
  file(STRINGS "${VEXA_FOLDERS_NOTE}" lines)
  foreach(line IN LISTS lines)
    string(FIND "${line}" "\t" tab)
    if(tab GREATER_EQUAL 0)
      string(SUBSTRING "${line}" 0 ${tab} root)
      if(root STREQUAL "" OR IS_DIRECTORY "${root}")
        list(APPEND made "${line}")
      endif()
    endif()
  endforeach()
endif()
# Below DESTDIR only: a stage the install makes is the caller's.
foreach(folder IN LISTS VEXA_FOLDERS)
  set(dir "${folder}")
  while(NOT dir STREQUAL "/" AND NOT dir STREQUAL "" AND NOT EXISTS "${destdir}${dir}")
    list(APPEND made "${destdir}\t${dir}")
    get_filename_component(dir "${dir}" DIRECTORY)
  endwhile()
endforeach()
list(REMOVE_DUPLICATES made)
list(JOIN made "\n" text)
file(WRITE "${VEXA_FOLDERS_NOTE}" "${text}\n")
