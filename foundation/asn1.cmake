vokt_library(vokt_asn1 asn1.cpp datetime.cpp x509name.cpp x509.cpp)
target_link_libraries(vokt_asn1 PUBLIC vokt_bytes)
