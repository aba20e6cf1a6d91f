# Load and fault tests of the whole key path: the monitor under the virtual key, and key clients,
# each its own process.
vokt_test(test_command_log_check SOURCES command_log_check.cpp test_command_log_check.cpp)

if(TARGET vokt_e2e_support AND TARGET vokt_keyaccess)
  # A key-access client: complete key operations through the key-device facade under the key lock.
  add_executable(vokt_e2e_key_client key_client.cpp)
  target_link_libraries(vokt_e2e_key_client PRIVATE vokt_keyaccess OpenSSL::Crypto Threads::Threads)
  target_include_directories(vokt_e2e_key_client PRIVATE ${PROJECT_SOURCE_DIR})
  vokt_warnings(vokt_e2e_key_client)

  vokt_library(vokt_e2e_key_rig key_rig.cpp command_log_check.cpp)
  target_link_libraries(vokt_e2e_key_rig PUBLIC vokt_e2e_support)
  target_compile_definitions(vokt_e2e_key_rig PRIVATE
    VOKT_KEY_CLIENT_PROGRAM="$<TARGET_FILE:vokt_e2e_key_client>"
    VOKT_SUPERVISOR_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/monitor_supervisor.sh")
  add_dependencies(vokt_e2e_key_rig vokt_e2e_key_client)

  # The rig's key lock is private, so these do not contend with other tests for the machine's lock.
  # The load test keeps both cores busy for minutes: it runs alone.
  foreach(_test test_load_e2e test_faults_e2e)
    add_executable(${_test} ${_test}.cpp)
    target_link_libraries(${_test} PRIVATE vokt_e2e_key_rig GTest::gtest GTest::gtest_main)
    target_include_directories(${_test} PRIVATE ${PROJECT_SOURCE_DIR})
    vokt_warnings(${_test})
  endforeach()
  gtest_discover_tests(test_load_e2e DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS e2e RUN_SERIAL TRUE TIMEOUT 900)
  gtest_discover_tests(test_faults_e2e DISCOVERY_TIMEOUT 60 PROPERTIES LABELS e2e TIMEOUT 300)
endif()
