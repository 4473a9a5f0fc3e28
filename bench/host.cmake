# Host benchmarks: cold start against a minimal C host (the floor), and the
# throughput of status requests on one connection.
add_executable(floor_host ${CMAKE_CURRENT_LIST_DIR}/floor_host.c)
add_executable(host_bench ${CMAKE_CURRENT_LIST_DIR}/host_bench.cc)
target_link_libraries(host_bench PRIVATE tarvix_warnings)
target_include_directories(host_bench PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(host_bench PRIVATE Threads::Threads)
add_dependencies(host_bench tarvix-host floor_host)
