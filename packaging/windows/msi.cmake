# The Windows installer package: `ninja msi` builds
# tarvix-<version>-x64.msi with wixl (Debian's msitools) from
# packaging/windows/tarvix.wxs, holding tarvix-host.exe and
# tarvix-manifests.exe, which the package runs to write the manifests.
set(TARVIX_MSI_VERSION "1.0.0" CACHE STRING "Version of the Windows installer package (a.b.c)")

add_executable(tarvix-manifests ${CMAKE_CURRENT_LIST_DIR}/write_manifests.cc)
target_compile_options(tarvix-manifests PRIVATE ${TARVIX_WARNINGS})
target_link_options(tarvix-manifests PRIVATE -municode)

find_program(TARVIX_WIXL wixl)
find_program(TARVIX_MSIBUILD msibuild)
if(TARVIX_WIXL AND TARVIX_MSIBUILD)
  # wixl finds the files of the package relative to the .wxs, so everything
  # is gathered in one folder first (which the package's test builds an
  # older version from).
  set(stage ${CMAKE_BINARY_DIR}/msi-stage)
  set(TARVIX_MSI ${CMAKE_BINARY_DIR}/tarvix-${TARVIX_MSI_VERSION}-x64.msi)
  set(sources ${CMAKE_CURRENT_LIST_DIR}/tarvix.wxs ${CMAKE_CURRENT_LIST_DIR}/native-host.json
              ${CMAKE_CURRENT_LIST_DIR}/com.tarvix.host.json)
  set(TARVIX_MSI_STAGE ${stage})
  add_custom_command(
    OUTPUT ${TARVIX_MSI}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}
    COMMAND ${CMAKE_COMMAND} -E copy ${sources} $<TARGET_FILE:tarvix-host>
            $<TARGET_FILE:tarvix-manifests> ${stage}
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/build_msi.sh ${stage} ${TARVIX_MSI_VERSION} ${TARVIX_MSI}
    DEPENDS ${sources} ${CMAKE_CURRENT_LIST_DIR}/build_msi.sh tarvix-host tarvix-manifests
    COMMENT "Building the Windows installer package ${TARVIX_MSI}"
    VERBATIM)
  add_custom_target(msi ALL DEPENDS ${TARVIX_MSI})
else()
  message(STATUS "wixl or msibuild (msitools) not found: no Windows installer package (msi)")
endif()
