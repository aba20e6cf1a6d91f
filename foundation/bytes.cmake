vokt_library(vokt_bytes bytearray.cpp)
