# Fuzz targets of the origin and route rules (src/rules).
tarvix_fuzzer(rules_target ${CMAKE_CURRENT_SOURCE_DIR}/rules_target_fuzz.cc)
tarvix_fuzzer(rules_scope ${CMAKE_CURRENT_SOURCE_DIR}/rules_scope_fuzz.cc)
tarvix_fuzzer(rules_proxy_url ${CMAKE_CURRENT_SOURCE_DIR}/rules_proxy_url_fuzz.cc)
tarvix_fuzzer(rules_proxy_list ${CMAKE_CURRENT_SOURCE_DIR}/rules_proxy_list_fuzz.cc)
tarvix_fuzzer(rules_bypass ${CMAKE_CURRENT_SOURCE_DIR}/rules_bypass_fuzz.cc)
