# The app's shared pieces: secure PIN field, formatter, PIN window class, confirm-on-key window,
# string table, strength rule and key-access facade. Widget tests run headless.
function(vokt_common_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/common_test_main.cpp)
  target_link_libraries(${name} PRIVATE ${T_LIBS} Qt6::Test GTest::gtest GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE VOKT_TEST_LAYOUT_DIR="${PROJECT_SOURCE_DIR}/keytool/layouts")
  vokt_warnings(${name})
  set(labels unit)
  if(T_LABELS)
    set(labels ${T_LABELS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${labels}" ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()

vokt_common_test(common_pin_rules_tests SOURCES common_pin_rules_test.cpp LIBS vokt_keytool_common)
vokt_common_test(common_safeinput_tests SOURCES common_safeinput_test.cpp LIBS vokt_keytool_widgets OpenSSL::Crypto)
vokt_common_test(common_tipdisplay_tests SOURCES common_tipdisplay_test.cpp LIBS vokt_keytool_common)
vokt_common_test(common_keyaccess_tests SOURCES common_keyaccess_test.cpp LIBS vokt_keytool_common OpenSSL::Crypto)

# The key-access facade against the real monitor and the virtual key.
if(TARGET vokt_e2e_support)
  vokt_common_test(common_keyaccess_e2e_tests SOURCES common_keyaccess_e2e_test.cpp
                   LIBS vokt_keytool_common vokt_e2e_support OpenSSL::Crypto Threads::Threads LABELS e2e)
endif()

# Waits on the key away from the GUI thread, on a private X server (its own main starts one).
add_executable(common_keywait_tests common_keywait_test.cpp)
target_link_libraries(common_keywait_tests PRIVATE vokt_keytool_common vokt_xserver Qt6::Test GTest::gtest)
target_include_directories(common_keywait_tests PRIVATE ${PROJECT_SOURCE_DIR})
vokt_warnings(common_keywait_tests)
gtest_discover_tests(common_keywait_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
