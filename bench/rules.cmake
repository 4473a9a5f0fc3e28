# Benchmark of the origin rules (src/rules): a probe's admission work at the limit.
find_package(benchmark REQUIRED)
add_executable(bench_rules ${CMAKE_CURRENT_SOURCE_DIR}/rules_bench.cc)
target_link_libraries(bench_rules PRIVATE tarvix_warnings)
target_link_libraries(bench_rules PRIVATE tarvix_rules benchmark::benchmark
                      benchmark::benchmark_main)
