vokt_test(bytearray_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bytearray_test.cpp ${CMAKE_CURRENT_LIST_DIR}/fixedbuffer_test.cpp
  LIBS vokt_bytes)
