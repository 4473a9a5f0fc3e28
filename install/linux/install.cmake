# Installing on Linux: the host, the client and the PAC helper (when built)
# into <prefix>/lib/tarvix with the registration helper, the client linked
# into <prefix>/bin; and the Debian and RPM packages, whose maintainer
# scripts register the host for the extension ids in
# /etc/tarvix/extension-ids.
set(TARVIX_EXTENSION_IDS "" CACHE STRING
    "Extension ids (32 letters a-p, ;-separated) the packages register")
set(TARVIX_PACKAGE_MAINTAINER "Tarvix maintainers <tarvix-maintainers@example.org>" CACHE STRING
    "Name <address> of the packages' maintainer")
if(NOT TARVIX_PACKAGE_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+\\.[^<>@ ]+>$")
  message(FATAL_ERROR "TARVIX_PACKAGE_MAINTAINER must read 'Name <user@host.domain>', "
                      "not '${TARVIX_PACKAGE_MAINTAINER}'")
endif()
set(tarvix_version ${PROJECT_VERSION})
set(tarvix_pkg ${CMAKE_BINARY_DIR}/packaging)

set(tarvix_programs tarvix-host tarvix-client)
if(TARGET tarvix-pac)
  list(APPEND tarvix_programs tarvix-pac)
endif()
install(TARGETS ${tarvix_programs} RUNTIME DESTINATION lib/tarvix)
install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/tarvix-register DESTINATION lib/tarvix)
file(MAKE_DIRECTORY ${tarvix_pkg})
file(CREATE_LINK ../lib/tarvix/tarvix-client ${tarvix_pkg}/tarvix-client SYMBOLIC)
install(FILES ${tarvix_pkg}/tarvix-client DESTINATION bin)
# The built programs, one path a line, for install/linux/install.sh, which copies
# them (and writes nothing into the build folder).
set(tarvix_program_paths "")
foreach(program IN LISTS tarvix_programs)
  string(APPEND tarvix_program_paths "$<TARGET_FILE:${program}>\n")
endforeach()
file(GENERATE OUTPUT ${tarvix_pkg}/programs CONTENT "${tarvix_program_paths}")

# Files only the packages carry (component "pkg").
string(REPLACE ";" "\n" tarvix_ids_text "${TARVIX_EXTENSION_IDS}")
file(WRITE ${tarvix_pkg}/extension-ids
     "# Extension ids allowed to start tarvix-host, one per line.\n${tarvix_ids_text}\n")
install(FILES ${tarvix_pkg}/extension-ids DESTINATION /etc/tarvix COMPONENT pkg EXCLUDE_FROM_ALL)
file(WRITE ${tarvix_pkg}/conffiles "/etc/tarvix/extension-ids\n")
configure_file(${CMAKE_SOURCE_DIR}/install/debian/copyright ${tarvix_pkg}/copyright @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/install/debian/changelog ${tarvix_pkg}/changelog.Debian @ONLY)
# Compressed as Debian's tools do: best, without a name or time stamp.
execute_process(COMMAND gzip -9nf ${tarvix_pkg}/changelog.Debian COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND gzip -9nc ${CMAKE_CURRENT_LIST_DIR}/man/tarvix-client.1
                OUTPUT_FILE ${tarvix_pkg}/tarvix-client.1.gz COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_CURRENT_LIST_DIR}/man/tarvix-client.1
             ${CMAKE_SOURCE_DIR}/install/debian/changelog)
# The client's manual page and bash completion go wherever the client goes.
install(FILES ${tarvix_pkg}/tarvix-client.1.gz DESTINATION share/man/man1)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/bash-completion/tarvix-client
        DESTINATION share/bash-completion/completions)
install(FILES ${tarvix_pkg}/copyright ${tarvix_pkg}/changelog.Debian.gz
        DESTINATION share/doc/tarvix-host COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_SOURCE_DIR}/install/debian/lintian-overrides
        DESTINATION share/lintian/overrides RENAME tarvix-host COMPONENT deb EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvix-host)
set(CPACK_PACKAGE_VERSION ${tarvix_version})
set(CPACK_PACKAGE_CONTACT "${TARVIX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VENDOR "Tarvix")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "native-messaging host for the managed Tarvix extension")
set(CPACK_PACKAGE_DESCRIPTION
    "tarvix-host is the native-messaging host of a managed browser extension.
Chromium, Chrome and Edge start it for the extensions listed in
/etc/tarvix/extension-ids; it answers with the machine's installation
identity, stores the extension's report batches and probes HTTPS origins
directly, through proxies or through PAC scripts.

The package registers the host with the three browsers, creates the
installation identity under /var/lib/tarvix (kept on removal, deleted on
purge), and installs tarvix-client, the administrator's diagnostic command.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CMAKE_BINARY_DIR};tarvix;ALL;/;${CMAKE_BINARY_DIR};tarvix;pkg;/")

# Debian: the deb component's files too, the libraries' packages found by
# dpkg-shlibdeps.
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TARVIX_PACKAGE_MAINTAINER}")
# A Debian revision: the packaging's own changelog is changelog.Debian.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/install/debian/postinst ${CMAKE_SOURCE_DIR}/install/debian/prerm
    ${CMAKE_SOURCE_DIR}/install/debian/postrm ${tarvix_pkg}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The Debian-only files ride on a per-generator project list.
set(CPACK_PROJECT_CONFIG_FILE ${tarvix_pkg}/cpack-project.cmake)
file(WRITE ${tarvix_pkg}/cpack-project.cmake
     "if(CPACK_GENERATOR STREQUAL \"DEB\")\n"
     "  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS \"${CMAKE_BINARY_DIR};tarvix;deb;/\")\n"
     "  set(CPACK_STRIP_FILES OFF)\n"
     "endif()\n")
# Debian: the debug information split into a -dbgsym package, then the
# programs stripped (in place of CPACK_STRIP_FILES).
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/install/debian/split-debug.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/install/debian/installed-size.cmake)

# RPM (`cpack -G RPM`, rpm from Debian builds it): the same files but the
# Debian-only ones, the library requirements rpm finds in the programs, the
# same registration on install, removal on erase.
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE "Proprietary")
set(CPACK_RPM_PACKAGE_GROUP "Applications/Internet")
set(CPACK_RPM_PACKAGE_URL "https://example.org/tarvix")
# rpm has no purge: the identity stays after an erase.
string(REPLACE "(kept on removal, deleted on\npurge)" "(kept when the package\nis erased)"
       CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_PACKAGE_AUTOREQ ON)
set(CPACK_RPM_PACKAGE_AUTOPROV OFF)
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_USER_FILELIST "%config(noreplace) /etc/tarvix/extension-ids")
# Folders other packages own (the file system's) are not claimed.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/man /usr/share/man/man1
    /usr/share/bash-completion /usr/share/bash-completion/completions)
set(CPACK_RPM_POST_INSTALL_SCRIPT_FILE ${CMAKE_SOURCE_DIR}/install/rpm/post)
set(CPACK_RPM_PRE_UNINSTALL_SCRIPT_FILE ${CMAKE_SOURCE_DIR}/install/rpm/preun)
# The programs are stripped; no debuginfo package from a Release build.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define debug_package %{nil}\n%define _build_id_links none")
include(CPack)
