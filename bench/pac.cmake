# Benchmark of PAC route resolution through the helper process, and of its
# parts: spawning the helper, fetching the script, evaluating it.
if(NOT WIN32 AND TARGET tarvix-pac)
  find_package(benchmark REQUIRED)
  add_executable(bench_pac ${CMAKE_CURRENT_SOURCE_DIR}/pac_bench.cc
    ${PROJECT_SOURCE_DIR}/tests/e2e/harness/pac_server.cc
    ${PROJECT_SOURCE_DIR}/src/pac_helper/fetch.cc
    ${PROJECT_SOURCE_DIR}/src/pac_helper/pac_runtime.cc)
  target_link_libraries(bench_pac PRIVATE tarvix_warnings)
  target_include_directories(bench_pac PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(bench_pac PRIVATE TARVIX_PAC_HELPER="$<TARGET_FILE:tarvix-pac>"
    TARVIX_PAC_SERVER_SCRIPT="${PROJECT_SOURCE_DIR}/tests/e2e/harness/serve_pac_files.py")
  target_link_libraries(bench_pac PRIVATE tarvix_platform_native tarvix_host PkgConfig::TARVIX_PAC_DEPS
                        benchmark::benchmark benchmark::benchmark_main)
  add_dependencies(bench_pac tarvix-pac)

  # PAC-routed probes through the built host beside direct probes.
  find_package(OpenSSL 3 REQUIRED)
  add_executable(pac_host_bench ${CMAKE_CURRENT_SOURCE_DIR}/pac_host_bench.cc
    ${PROJECT_SOURCE_DIR}/tests/e2e/harness/pac_server.cc
    ${PROJECT_SOURCE_DIR}/tests/peers/pki.cc
    ${PROJECT_SOURCE_DIR}/tests/peers/process.cc)
  target_link_libraries(pac_host_bench PRIVATE tarvix_warnings)
  target_include_directories(pac_host_bench PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(pac_host_bench PRIVATE
    TARVIX_PAC_SERVER_SCRIPT="${PROJECT_SOURCE_DIR}/tests/e2e/harness/serve_pac_files.py")
  target_link_libraries(pac_host_bench PRIVATE OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
  add_dependencies(pac_host_bench tarvix-host tarvix-pac)
endif()
