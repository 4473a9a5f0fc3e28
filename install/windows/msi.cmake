# The Windows installer package: `ninja msi` builds
# tarvix-<version>-x64.msi with wixl (Debian's msitools) from
# install/windows/tarvix.wxs, holding tarvix-host.exe, the diagnostic
# client tarvix-client.exe and tarvix-manifests.exe, which the package runs
# to write the manifests.
set(TARVIX_MSI_VERSION "1.0.0" CACHE STRING "Version of the Windows installer package (a.b.c)")

add_executable(tarvix-manifests ${CMAKE_CURRENT_LIST_DIR}/write_manifests.cc)
target_link_libraries(tarvix-manifests PRIVATE tarvix_warnings)
target_link_options(tarvix-manifests PRIVATE -municode)

# Authenticode signing of the programs and the package, off unless a key and
# a certificate (PEM files; the certificate file may hold the chain) are
# given: -DTARVIX_SIGN_KEY=... -DTARVIX_SIGN_CERT=..., and optionally an
# RFC 3161 time-stamping server.
set(TARVIX_SIGN_KEY "" CACHE FILEPATH "PEM private key to sign the Windows programs and MSI with")
set(TARVIX_SIGN_CERT "" CACHE FILEPATH "PEM certificate (chain) of TARVIX_SIGN_KEY")
set(TARVIX_SIGN_TIMESTAMP_URL "" CACHE STRING "RFC 3161 time-stamping server for the signatures")
set(sign_args)
if(TARVIX_SIGN_KEY OR TARVIX_SIGN_CERT)
  if(NOT TARVIX_SIGN_KEY OR NOT TARVIX_SIGN_CERT)
    message(FATAL_ERROR "signing needs both TARVIX_SIGN_KEY and TARVIX_SIGN_CERT")
  endif()
  find_program(TARVIX_OSSLSIGNCODE osslsigncode REQUIRED)
  # sign.sh KEY CERT FILE [TIMESTAMP_URL]: the time-stamping server comes
  # after the file.
  set(sign_args ${TARVIX_SIGN_KEY} ${TARVIX_SIGN_CERT})
  foreach(program tarvix-host tarvix-manifests)
    add_custom_command(TARGET ${program} POST_BUILD
      COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/sign.sh ${sign_args} $<TARGET_FILE:${program}>
              ${TARVIX_SIGN_TIMESTAMP_URL}
      COMMENT "Signing ${program}"
      VERBATIM)
  endforeach()
endif()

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
  # The client is built in another folder, where this file cannot add a step
  # to its build: its copy in the package is signed here.
  set(sign_client)
  if(sign_args)
    set(sign_client COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/sign.sh ${TARVIX_SIGN_KEY}
                    ${TARVIX_SIGN_CERT} ${stage}/tarvix-client.exe ${TARVIX_SIGN_TIMESTAMP_URL})
  endif()
  add_custom_command(
    OUTPUT ${TARVIX_MSI}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}
    COMMAND ${CMAKE_COMMAND} -E copy ${sources} $<TARGET_FILE:tarvix-host>
            $<TARGET_FILE:tarvix-manifests> $<TARGET_FILE:tarvix-client> ${stage}
    ${sign_client}
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/build_msi.sh ${stage} ${TARVIX_MSI_VERSION} ${TARVIX_MSI}
            ${sign_args} ${TARVIX_SIGN_TIMESTAMP_URL}
    DEPENDS ${sources} ${CMAKE_CURRENT_LIST_DIR}/build_msi.sh ${CMAKE_CURRENT_LIST_DIR}/sign.sh
            tarvix-host tarvix-manifests tarvix-client
    COMMENT "Building the Windows installer package ${TARVIX_MSI}"
    VERBATIM)
  add_custom_target(msi ALL DEPENDS ${TARVIX_MSI})
else()
  message(STATUS "wixl or msibuild (msitools) not found: no Windows installer package (msi)")
endif()
