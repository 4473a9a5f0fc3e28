# Benchmarks of the append operation; bench/report.sh builds and runs them.
add_executable(bench_report ${CMAKE_CURRENT_SOURCE_DIR}/report_bench.cc)
target_link_libraries(bench_report PRIVATE tarvix_warnings)
target_link_libraries(bench_report PRIVATE tarvix_platform_native tarvix_host)
add_dependencies(bench_report tarvix-host)
