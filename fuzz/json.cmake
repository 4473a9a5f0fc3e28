# Fuzz targets of the JSON reader (src/json).
tarvix_fuzzer(json_scan ${CMAKE_CURRENT_SOURCE_DIR}/json_scan_fuzz.cc)
