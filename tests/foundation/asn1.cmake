vokt_test(asn1_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/asn1_test.cpp
  LIBS vokt_asn1)

vokt_test(x509_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/x509_name_test.cpp ${CMAKE_CURRENT_LIST_DIR}/x509_datetime_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/x509_algorithm_test.cpp ${CMAKE_CURRENT_LIST_DIR}/x509_certificate_test.cpp
  LIBS vokt_asn1 OpenSSL::Crypto)
