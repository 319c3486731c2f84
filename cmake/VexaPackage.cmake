# Debian packages: `cpack -G DEB` in a build folder gives
#   vexa_<version>_amd64.deb         everything but the Fcitx 4 module
#   vexa-fcitx4_<version>_amd64.deb  the Fcitx 4 module (needs vexa and Fcitx 4's
#                                    libraries; suggests Fcitx 4)
# so that a Fcitx 5 user does not pull Fcitx 4. Depends come from the shared
# libraries (dpkg-shlibdeps). The files go where the install rules put them
# (docs/install.md); build with the standard application folder, so that the
# add-on, the activation file and the unit land where Fcitx 5, D-Bus and
# systemd look.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexa)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "vexa")
set(CPACK_PACKAGE_CONTACT "vexa developers <vexa@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Chinese input method for Fcitx 5 and Fcitx 4")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
# The Fcitx, D-Bus and systemd folders are absolute: stage through DESTDIR.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL vexa)
if(TARGET libvexa-fcitx4)
  list(APPEND CPACK_COMPONENTS_ALL fcitx4)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
# The folders base-files makes at install and no package lists (/opt above
# all): the packages do not list them either, so that removing them leaves
# those folders in place (cmake/VexaPackageUnowned.cmake).
set(CPACK_VEXA_UNOWNED_DIRS /opt /etc/opt /var/opt /srv /mnt /media /var/mail /run/lock
  /usr/local /usr/local/bin /usr/local/etc /usr/local/games /usr/local/include
  /usr/local/lib /usr/local/sbin /usr/local/share /usr/local/share/man /usr/local/src)
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/VexaPackageUnowned.cmake")

set(CPACK_DEBIAN_VEXA_PACKAGE_NAME vexa)
set(CPACK_COMPONENT_VEXA_DESCRIPTION
  "Chinese input method for Fcitx 5\n Pinyin input (26-key and 9-key, double pinyin) with its own\n candidate, status and soft-keyboard windows; the panel runs as a\n session service started by D-Bus activation.")
# Fcitx 5, or the Fcitx 4 a desktop already has: apt installs recommended
# packages by default, and fcitx5 conflicts with fcitx-bin.
set(CPACK_DEBIAN_VEXA_PACKAGE_RECOMMENDS
  "fcitx5 | fcitx-bin, fcitx5-frontend-gtk3 | fcitx-frontend-gtk3, fcitx5-frontend-qt5 | fcitx-frontend-qt5, dbus-user-session | dbus-x11, fonts-wqy-microhei")

# Maintainer scripts: the folders above the application folder that the
# package does not list (made before the unpack where missing; those not
# made by base-files taken away on removal when the package made them), the group
# vexa-uinput and vexa-uinput's root-only secret (made on install, removed on
# purge; docs/uinput.md).
set(VEXA_UNOWNED_PARENTS)
foreach(folder IN LISTS CPACK_VEXA_UNOWNED_DIRS)
  string(FIND "${VEXA_APP_DIR}/" "${folder}/" at)
  if(at EQUAL 0)
    list(APPEND VEXA_UNOWNED_PARENTS "${folder}")
  endif()
endforeach()
list(SORT VEXA_UNOWNED_PARENTS) # parents first
list(JOIN VEXA_UNOWNED_PARENTS " " VEXA_UNOWNED_PARENTS)
# The other folders on the way to the application folder (/opt/apps): a
# user may have made one before, and a package that lists a folder has dpkg
# take it away, empty, with the package. Not listed either: the preinst makes
# one that is missing and notes it, and the postrm takes away, empty, only
# those it noted.
set(VEXA_MADE_PARENTS)
get_filename_component(parent "${VEXA_APP_DIR}" DIRECTORY)
while(NOT parent STREQUAL "/" AND NOT parent STREQUAL "")
  if(NOT parent IN_LIST CPACK_VEXA_UNOWNED_DIRS)
    list(APPEND VEXA_MADE_PARENTS "${parent}")
  endif()
  get_filename_component(parent "${parent}" DIRECTORY)
endwhile()
list(APPEND CPACK_VEXA_UNOWNED_DIRS ${VEXA_MADE_PARENTS})
list(SORT VEXA_MADE_PARENTS) # parents first
list(JOIN VEXA_MADE_PARENTS " " VEXA_MADE_PARENTS)
foreach(script preinst postinst postrm)
  configure_file(${PROJECT_SOURCE_DIR}/data/debian/vexa.${script}.in
    ${CMAKE_BINARY_DIR}/debian/vexa/${script} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
      WORLD_READ WORLD_EXECUTE)
endforeach()
set(CPACK_DEBIAN_VEXA_PACKAGE_CONTROL_EXTRA "${CMAKE_BINARY_DIR}/debian/vexa/preinst"
  "${CMAKE_BINARY_DIR}/debian/vexa/postinst;${CMAKE_BINARY_DIR}/debian/vexa/postrm")
set(CPACK_DEBIAN_VEXA_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

set(CPACK_DEBIAN_FCITX4_PACKAGE_NAME vexa-fcitx4)
set(CPACK_COMPONENT_FCITX4_DEPENDS vexa)
set(CPACK_COMPONENT_FCITX4_DESCRIPTION
  "Chinese input method for Fcitx 4\n The Fcitx 4 module of vexa; the panel service comes with vexa.")
# Fcitx 4 itself is only suggested: fcitx-bin conflicts with fcitx5, and apt
# installs recommended packages by default, removing the user's Fcitx 5.
set(CPACK_DEBIAN_FCITX4_PACKAGE_SUGGESTS "fcitx-bin, fcitx-module-dbus")
# The module links Fcitx 4's libraries, which install beside Fcitx 5. Where
# they come from the private root of the build rather than from installed
# packages, dpkg-shlibdeps finds them there but knows no package for them:
# name the packages here.
set(CPACK_DEBIAN_FCITX4_PACKAGE_DEPENDS "libfcitx-core0, libfcitx-config4, libfcitx-utils0")
if(VEXA_FCITX4_ROOT_DIR)
  list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    "${VEXA_FCITX4_ROOT_DIR}/usr/lib/x86_64-linux-gnu")
endif()
# The module's own libraries come with vexa (Depends: vexa (= version)).
list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")

include(CPack)
