# Run by cpack after it made the Debian packages (CPACK_POST_BUILD_SCRIPTS):
# takes the entries of the folders in CPACK_VEXA_UNOWNED_DIRS out of each
# package's data. cpack lists every parent folder of what a package holds, and
# dpkg takes a listed folder away when the last package listing it goes and the
# folder is empty: a package listing /opt, which base-files makes at install and
# no package lists, removes an empty /opt on purge. Unlisted, such a folder is
# left as it was; dpkg unpacks below it as below any folder that is there.
# Every other entry stays as cpack made it (name, order, type, mode, owner,
# time, content).
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(dir "${deb}.members")
  file(REMOVE_RECURSE "${dir}")
  file(MAKE_DIRECTORY "${dir}")
  execute_process(COMMAND ar x "${deb}" WORKING_DIRECTORY "${dir}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "ar x ${deb}: ${rc}")
  endif()
  file(GLOB control RELATIVE "${dir}" "${dir}/control.tar*")
  if(NOT EXISTS "${dir}/debian-binary" OR NOT control OR NOT EXISTS "${dir}/data.tar.gz")
    file(GLOB members RELATIVE "${dir}" "${dir}/*")
    message(FATAL_ERROR "${deb}: expected debian-binary, control.tar and data.tar.gz, "
      "found ${members}")
  endif()
  # The data as cpack made it, unpacked, and packed again in the same order
  # without those entries (owners root, as cpack gives every entry).
  file(MAKE_DIRECTORY "${dir}/root")
  execute_process(COMMAND tar -xpzf "${dir}/data.tar.gz" -C "${dir}/root"
    --delay-directory-restore
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "tar -x data.tar.gz of ${deb}: ${rc}")
  endif()
  execute_process(COMMAND tar -tzf "${dir}/data.tar.gz" --quoting-style=literal
    OUTPUT_VARIABLE entries RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "tar -t data.tar.gz of ${deb}: ${rc}")
  endif()
  string(STRIP "${entries}" entries)
  string(REPLACE "\n" ";" entries "${entries}")
  foreach(folder IN LISTS CPACK_VEXA_UNOWNED_DIRS)
    list(REMOVE_ITEM entries ".${folder}" ".${folder}/")
  endforeach()
  list(JOIN entries "\n" listed)
  file(WRITE "${dir}/entries" "${listed}\n")
  file(REMOVE "${dir}/data.tar.gz")
  execute_process(COMMAND tar -czf "${dir}/data.tar.gz" -C "${dir}/root" --no-recursion
      --format=gnu --owner=root:0 --group=root:0 --verbatim-files-from -T "${dir}/entries"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "tar -c data.tar.gz of ${deb}: ${rc}")
  endif()
  # debian-binary first, then the control and the data, as dpkg-deb reads them.
  file(REMOVE "${deb}")
  execute_process(COMMAND ar rcD "${deb}" debian-binary ${control} data.tar.gz
    WORKING_DIRECTORY "${dir}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "ar rcD ${deb}: ${rc}")
  endif()
  file(REMOVE_RECURSE "${dir}")
endforeach()
