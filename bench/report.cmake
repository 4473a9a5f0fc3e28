# Benchmarks of the append operation; bench/report.sh builds and runs them.
add_executable(bench_report ${CMAKE_CURRENT_SOURCE_DIR}/report_bench.cc)
target_compile_options(bench_report PRIVATE ${TARVIX_WARNINGS})
target_link_libraries(bench_report PRIVATE tarvix_platform tarvix_logic)
add_dependencies(bench_report tarvix-host)
