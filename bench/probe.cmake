# Probe overhead against bare OpenSSL handshakes; bench/probe.sh builds and
# runs it. The test certificates come from the tests' peer helpers.
find_package(OpenSSL 3 REQUIRED)
add_executable(probe_bench ${CMAKE_CURRENT_LIST_DIR}/probe_bench.cc
                           ${PROJECT_SOURCE_DIR}/tests/peers/pki.cc
                           ${PROJECT_SOURCE_DIR}/tests/peers/process.cc)
target_include_directories(probe_bench PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(probe_bench PRIVATE tarvix_warnings)
target_link_libraries(probe_bench PRIVATE OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
add_dependencies(probe_bench tarvix-host)
