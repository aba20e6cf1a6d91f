vokt_library(vokt_crypto sm3.cpp sm4.cpp des.cpp random.cpp crypto.cpp)
target_link_libraries(vokt_crypto PUBLIC vokt_bytes mbedcrypto Threads::Threads)
