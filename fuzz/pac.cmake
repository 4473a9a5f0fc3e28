# Fuzz target of the messages between the host and its PAC helper.
if(NOT WIN32)
  tarvix_fuzzer(pac_protocol ${CMAKE_CURRENT_SOURCE_DIR}/pac_protocol_fuzz.cc)
endif()
