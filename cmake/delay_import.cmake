# Delay-loaded system libraries for the Windows build. A DLL imported the
# usual way is loaded, with everything it needs, before the program's first
# instruction; under Wine the networking, TLS, certificate, WinHTTP and
# cryptography libraries cost about 100 ms of every start, and most runs
# (status, append) use none of them. A delay-import library binds each
# function on its first call instead. The program restricts library loading
# to the system folder at start-up (see platform/windows), so a delay-loaded
# name is never looked up beside the executable.
#
# tarvix_delay_import(<target> <dll>...) links <target> against delay-import
# libraries made here from the toolchain's own import libraries.
function(tarvix_delay_import target)
  foreach(dll IN LISTS ARGN)
    find_library(TARVIX_IMPORT_${dll} NAMES lib${dll}.a REQUIRED)
    set(def ${CMAKE_BINARY_DIR}/delay/${dll}.def)
    set(lib ${CMAKE_BINARY_DIR}/delay/lib${dll}_delay.a)
    add_custom_command(
      OUTPUT ${lib}
      COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DIMPORT=${TARVIX_IMPORT_${dll}} -DDLL=${dll}.dll
              -DDEF=${def} -P ${CMAKE_SOURCE_DIR}/cmake/write_def.cmake
      COMMAND ${CMAKE_DLLTOOL} --input-def ${def} --output-delaylib ${lib}
      DEPENDS ${CMAKE_SOURCE_DIR}/cmake/write_def.cmake
      COMMENT "Delay-import library for ${dll}.dll"
      VERBATIM)
    add_custom_target(tarvix_delay_${dll} DEPENDS ${lib})
    add_dependencies(${target} tarvix_delay_${dll})
    target_link_libraries(${target} PUBLIC ${lib})
  endforeach()
  target_link_libraries(${target} PUBLIC delayimp)
endfunction()
