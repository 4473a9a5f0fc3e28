# Fuzz targets of the probe (src/probe).
tarvix_fuzzer(probe_head ${CMAKE_CURRENT_SOURCE_DIR}/probe_head_fuzz.cc)
