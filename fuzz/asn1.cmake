vokt_fuzzer(fuzz_certificate SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_certificate.cpp LIBS vokt_asn1)
