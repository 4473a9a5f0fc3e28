# Run by CPack after the install into its staging folder and before the
# Debian package is made. Moves each program's debug information, when the
# build carries any, into a tarvix-host-dbgsym package beside it (files
# /usr/lib/debug/.build-id/xx/yyyy.debug, found by build id), then strips
# the programs as Debian's tools do.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(stage "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
set(dbg "${CPACK_TOPLEVEL_DIRECTORY}/dbgsym")
file(REMOVE_RECURSE "${dbg}")
file(GLOB programs LIST_DIRECTORIES false "${stage}/usr/lib/tarvix/*")
set(build_ids "")
foreach(program IN LISTS programs)
  file(READ "${program}" magic LIMIT 4 HEX)
  if(IS_SYMLINK "${program}" OR NOT magic STREQUAL "7f454c46")
    continue()
  endif()
  execute_process(COMMAND readelf -S --wide "${program}" OUTPUT_VARIABLE sections
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND readelf -n "${program}" OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
  if(sections MATCHES "\\.debug_info" AND notes MATCHES "Build ID: ([0-9a-f]+)")
    set(id "${CMAKE_MATCH_1}")
    string(SUBSTRING "${id}" 0 2 head)
    string(SUBSTRING "${id}" 2 -1 tail)
    set(debug_file "${dbg}/usr/lib/debug/.build-id/${head}/${tail}.debug")
    file(MAKE_DIRECTORY "${dbg}/usr/lib/debug/.build-id/${head}")
    execute_process(COMMAND objcopy --only-keep-debug --compress-debug-sections "${program}"
                            "${debug_file}" COMMAND_ERROR_IS_FATAL ANY)
    file(CHMOD "${debug_file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    list(APPEND build_ids "${id}")
  endif()
  execute_process(COMMAND strip --remove-section=.comment --remove-section=.note "${program}"
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
if(NOT build_ids)
  return()
endif()

set(version "${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE arch
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND du -sk --exclude=DEBIAN "${dbg}" OUTPUT_VARIABLE size
                COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCH "^[0-9]+" size "${size}")
list(SORT build_ids)
string(REPLACE ";" " " build_ids "${build_ids}")
file(MAKE_DIRECTORY "${dbg}/DEBIAN" "${dbg}/usr/share/doc")
file(CREATE_LINK "${CPACK_PACKAGE_NAME}" "${dbg}/usr/share/doc/${CPACK_PACKAGE_NAME}-dbgsym"
     SYMBOLIC)
file(WRITE "${dbg}/DEBIAN/control"
     "Package: ${CPACK_PACKAGE_NAME}-dbgsym\n"
     "Source: ${CPACK_PACKAGE_NAME}\n"
     "Version: ${version}\n"
     "Auto-Built-Package: debug-symbols\n"
     "Architecture: ${arch}\n"
     "Maintainer: ${CPACK_DEBIAN_PACKAGE_MAINTAINER}\n"
     "Installed-Size: ${size}\n"
     "Depends: ${CPACK_PACKAGE_NAME} (= ${version})\n"
     "Section: debug\n"
     "Priority: optional\n"
     "Description: debug symbols for ${CPACK_PACKAGE_NAME}\n"
     "Build-Ids: ${build_ids}\n")
execute_process(COMMAND dpkg-deb --root-owner-group --build "${dbg}"
                        "${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_NAME}-dbgsym_${version}_${arch}.ddeb"
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
