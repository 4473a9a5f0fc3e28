# Fuzz targets of the host channel: request decoding, the JSON reader and
# the reply writer.
tarvix_fuzzer(host_request ${CMAKE_CURRENT_SOURCE_DIR}/host_request_fuzz.cc)
tarvix_fuzzer(host_reply_text ${CMAKE_CURRENT_SOURCE_DIR}/host_reply_text_fuzz.cc)
