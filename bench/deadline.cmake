# Lateness of probes past their deadline, quiet and beside busy processes;
# bench/deadline.sh builds and runs it.
add_executable(deadline_bench ${CMAKE_CURRENT_LIST_DIR}/deadline_bench.cc
                              ${PROJECT_SOURCE_DIR}/tests/peers/loopback.cc)
target_include_directories(deadline_bench PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(deadline_bench PRIVATE tarvix_warnings)
target_link_libraries(deadline_bench PRIVATE Threads::Threads)
add_dependencies(deadline_bench tarvix-host)
