# Run by CPack after it has made the Debian package. CPack counts its own
# data archive, left in the staging folder, in Installed-Size; the field is
# set again to what the files take, as dpkg-gencontrol counts it (each file
# rounded up to a KiB), and the package rebuilt.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(work "${CPACK_TOPLEVEL_DIRECTORY}/resize")
  file(REMOVE_RECURSE "${work}")
  execute_process(COMMAND dpkg-deb -R "${deb}" "${work}" COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND find "${work}" -path "${work}/DEBIAN" -prune -o ! -type d -printf "%s\\n"
                  OUTPUT_VARIABLE sizes COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "[0-9]+" sizes "${sizes}")
  set(kib 0)
  foreach(size IN LISTS sizes)
    math(EXPR kib "${kib} + (${size} + 1023) / 1024")
  endforeach()
  file(READ "${work}/DEBIAN/control" control)
  string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${kib}\n" control "${control}")
  file(WRITE "${work}/DEBIAN/control" "${control}")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build "${work}" "${deb}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${work}")
endforeach()
