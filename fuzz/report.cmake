# Fuzz targets of the report rules (src/report).
tarvix_fuzzer(report_batch ${CMAKE_CURRENT_SOURCE_DIR}/report_batch_fuzz.cc)
tarvix_fuzzer(report_names ${CMAKE_CURRENT_SOURCE_DIR}/report_names_fuzz.cc)
tarvix_fuzzer(report_line ${CMAKE_CURRENT_SOURCE_DIR}/report_line_fuzz.cc)
