# The code is built in layers, one static library each, from the bottom
# (base) up. A layer names the layers it uses; it may name only layers
# declared before it (the root CMakeLists.txt adds the folders from the
# bottom up), so a link that runs up stops the configure. A source may
# include headers of its own layer and of the layers its layer links, and
# nothing else: tools/check_layers.py (the ctest "layering") holds every
# include to the graph that this file writes into the build folder
# (layers.txt), since CMake alone lets a source include any header it finds.
#
# tarvix_layer(<name> [DIR <folder>] [RECORD_ONLY]
#              [LINKS <layer>...] [TEST_LINKS <layer>...] [SOURCES <file>...])
#   Declares the layer <name>, whose code is <folder> under src/ (the current
#   folder by default; a file name for a layer of one file), and builds its
#   SOURCES as the static library tarvix_<name>, linked against
#   tarvix_<layer> for each of LINKS. Its tests may use the TEST_LINKS layers
#   beside those (fakes, or a layer above for an integration test).
#   RECORD_ONLY declares the layer for the check without building it (the
#   other system's platform implementation).
#
# tarvix_layer_tests(<name> [LINKS <target>...] SOURCES <file>...)
#   Adds tests of layer <name> to their own binary, tarvix_<name>_tests,
#   linked against the layer, its TEST_LINKS and LINKS, and registered with
#   CTest under the label <name> (ctest -L <name> runs one layer's tests).
#   Called again, it adds to the same binary. With TARVIX_ONE_TEST_BINARY
#   (the Windows build, whose tests run under Wine where every process is
#   costly) all tests go into one binary, tarvix_tests.
#   tarvix_test_binary(<name> <variable>) names the binary.
#
# The warning flags come from the interface target tarvix_warnings, which
# every target links.

set_property(GLOBAL PROPERTY TARVIX_LAYERS "")

function(tarvix_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "RECORD_ONLY" "DIR" "LINKS;TEST_LINKS;SOURCES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tarvix_layer(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  get_property(declared GLOBAL PROPERTY TARVIX_LAYERS)
  if(name IN_LIST declared)
    message(FATAL_ERROR "layer ${name} is declared twice")
  endif()
  foreach(link IN LISTS arg_LINKS)
    if(NOT link IN_LIST declared)
      message(FATAL_ERROR "layer ${name} links ${link}, which is not a layer below it "
                          "(declared so far: ${declared})")
    endif()
  endforeach()
  if(DEFINED arg_DIR)
    set(dir ${arg_DIR})
  else()
    file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set_property(GLOBAL APPEND PROPERTY TARVIX_LAYERS ${name})
  set_property(GLOBAL PROPERTY TARVIX_LAYER_${name}_DIR ${dir})
  set_property(GLOBAL PROPERTY TARVIX_LAYER_${name}_LINKS ${arg_LINKS})
  set_property(GLOBAL PROPERTY TARVIX_LAYER_${name}_TEST_LINKS ${arg_TEST_LINKS})
  if(arg_RECORD_ONLY)
    return()
  endif()
  add_library(tarvix_${name} STATIC ${arg_SOURCES})
  target_include_directories(tarvix_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tarvix_${name} PRIVATE tarvix_warnings)
  foreach(link IN LISTS arg_LINKS)
    target_link_libraries(tarvix_${name} PUBLIC tarvix_${link})
  endforeach()
endfunction()

# Declares platform_native, the platform implementation of the system built
# for; a layer that links it may include either implementation's headers.
function(tarvix_native_platform layer)
  set_property(GLOBAL APPEND PROPERTY TARVIX_LAYERS platform_native)
  set_property(GLOBAL PROPERTY TARVIX_LAYER_platform_native_DIR "")
  set_property(GLOBAL PROPERTY TARVIX_LAYER_platform_native_LINKS ${layer})
  add_library(tarvix_platform_native ALIAS tarvix_${layer})
endfunction()

# tarvix_test_binary(<name> <variable>): the test binary of layer <name>.
function(tarvix_test_binary name variable)
  if(TARVIX_ONE_TEST_BINARY)
    set(${variable} tarvix_tests PARENT_SCOPE)
  else()
    set(${variable} tarvix_${name}_tests PARENT_SCOPE)
  endif()
endfunction()

function(tarvix_layer_tests name)
  if(NOT TARGET tarvix_test_main)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LINKS;SOURCES")
  tarvix_test_binary(${name} binary)
  if(NOT TARGET ${binary})
    add_executable(${binary})
    target_include_directories(${binary} PRIVATE ${PROJECT_SOURCE_DIR}/src
                                                 ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${binary} PRIVATE tarvix_warnings tarvix_test_main)
    if(NOT TARVIX_ONE_TEST_BINARY)
      # The end-to-end tests find the programs through the environment.
      gtest_discover_tests(${binary} DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS ${name} ENVIRONMENT
        "TARVIX_HOST_BINARY=$<TARGET_FILE:tarvix-host>;TARVIX_CLIENT_BINARY=$<TARGET_FILE:tarvix-client>")
    endif()
  endif()
  target_sources(${binary} PRIVATE ${arg_SOURCES})
  get_property(test_links GLOBAL PROPERTY TARVIX_LAYER_${name}_TEST_LINKS)
  # (A layer above is declared later; a folder that is not a layer, or is
  # not built as a library, has no target to link.)
  foreach(link IN ITEMS ${name} LISTS test_links)
    target_link_libraries(${binary} PRIVATE $<TARGET_NAME_IF_EXISTS:tarvix_${link}>)
  endforeach()
  target_link_libraries(${binary} PRIVATE ${arg_LINKS})
endfunction()

# Writes the layer graph for the layering check: one line per layer, in
# the order declared, "<name>|<folder>|<links>|<test links>".
function(tarvix_write_layer_graph path)
  get_property(layers GLOBAL PROPERTY TARVIX_LAYERS)
  set(text "")
  foreach(layer IN LISTS layers)
    get_property(dir GLOBAL PROPERTY TARVIX_LAYER_${layer}_DIR)
    get_property(links GLOBAL PROPERTY TARVIX_LAYER_${layer}_LINKS)
    get_property(test_links GLOBAL PROPERTY TARVIX_LAYER_${layer}_TEST_LINKS)
    foreach(link IN LISTS test_links)
      if(NOT link IN_LIST layers)
        message(FATAL_ERROR "the tests of layer ${layer} link ${link}, which is not a layer")
      endif()
    endforeach()
    list(JOIN links " " links)
    list(JOIN test_links " " test_links)
    string(APPEND text "${layer}|${dir}|${links}|${test_links}\n")
  endforeach()
  file(CONFIGURE OUTPUT ${path} CONTENT "${text}")
endfunction()

# Includes the named fragments (<folder>/<name>.cmake) of a folder, and
# stops the configure when one is missing or when the folder holds a
# fragment that is not named: a misnamed fragment is never silently left out.
function(tarvix_include_fragments)
  set(listed "")
  foreach(name IN LISTS ARGN)
    list(APPEND listed ${name}.cmake)
  endforeach()
  file(GLOB present RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  foreach(file IN LISTS present)
    if(NOT file IN_LIST listed)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${file} is not among the fragments "
                          "this folder includes (${ARGN}): name it in CMakeLists.txt")
    endif()
  endforeach()
  foreach(file IN LISTS listed)
    include(${CMAKE_CURRENT_SOURCE_DIR}/${file})
  endforeach()
endfunction()

# The warning list was once a variable applied target by target; a fragment
# that still reads or extends it would build without those warnings. Stop
# it instead.
function(tarvix_warnings_variable_removed variable access)
  if(access MATCHES "READ_ACCESS|MODIFIED_ACCESS")
    message(FATAL_ERROR "${variable} is gone: link the target tarvix_warnings instead")
  endif()
endfunction()
variable_watch(TARVIX_WARNINGS tarvix_warnings_variable_removed)
