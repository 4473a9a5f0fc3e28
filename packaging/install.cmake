# Installing on Linux: the host, the client and the PAC helper (when built)
# into <prefix>/lib/tarvix with the registration helper; a Debian package
# whose maintainer scripts register the host for the extension ids in
# /etc/tarvix/extension-ids.
set(TARVIX_EXTENSION_IDS "" CACHE STRING
    "Extension ids (32 letters a-p, ;-separated) the Debian package registers")

set(tarvix_programs tarvix-host tarvix-client)
if(TARGET tarvix-pac)
  list(APPEND tarvix_programs tarvix-pac)
endif()
install(TARGETS ${tarvix_programs} RUNTIME DESTINATION lib/tarvix)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/tarvix-register DESTINATION lib/tarvix)

string(REPLACE ";" "\n" tarvix_ids_text "${TARVIX_EXTENSION_IDS}")
file(WRITE ${CMAKE_BINARY_DIR}/packaging/extension-ids
     "# Extension ids allowed to start tarvix-host, one per line.\n${tarvix_ids_text}\n")
install(FILES ${CMAKE_BINARY_DIR}/packaging/extension-ids DESTINATION /etc/tarvix
        COMPONENT deb EXCLUDE_FROM_ALL)
file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles "/etc/tarvix/extension-ids\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvix-host)
set(CPACK_PACKAGE_VERSION 1.0.0)
set(CPACK_PACKAGE_CONTACT "Tarvix maintainers <tarvix@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tarvix native-messaging host for the managed extension")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};tarvix;ALL;/;${CMAKE_BINARY_DIR};tarvix;deb;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libssl3")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_BINARY_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
