vokt_test(test_bulk_only_wrapper SOURCES test_bulk_only_wrapper.cpp LIBS vokt_monitor_usb)
vokt_test(test_monitor_port SOURCES test_monitor_port.cpp LIBS vokt_monitor_server)

if(TARGET vokt_e2e_support)
  vokt_test(test_monitor_e2e SOURCES test_monitor_e2e.cpp LIBS vokt_e2e_support vokt_portprotocol LABELS e2e)
endif()
if(TARGET vokt_e2e_support)
  vokt_test(test_monitor_hotplug_e2e SOURCES test_monitor_hotplug_e2e.cpp
            LIBS vokt_e2e_support vokt_portprotocol vokt_platform LABELS e2e)
  vokt_test(test_monitor_robustness_e2e SOURCES test_monitor_robustness_e2e.cpp
            LIBS vokt_e2e_support vokt_portprotocol LABELS e2e)
  vokt_test(test_monitor_kernel_driver_e2e SOURCES test_monitor_kernel_driver_e2e.cpp
            LIBS vokt_e2e_support vokt_portprotocol LABELS e2e)
endif()
if(TARGET vokt_e2e_support)
  vokt_test(test_port_access SOURCES test_port_access.cpp LIBS vokt_monitor_core vokt_e2e_support)
  vokt_test(test_key_lock_keeper SOURCES test_key_lock_keeper.cpp
            LIBS vokt_monitor_core vokt_keylock vokt_e2e_support PkgConfig::LIBACL)
  vokt_test(test_monitor_start_e2e SOURCES test_monitor_start_e2e.cpp
            LIBS vokt_e2e_support vokt_portprotocol LABELS e2e)

  # A client of the port as its own process (run under other uids by the tests).
  add_executable(vokt_port_peer port_peer.cpp)
  target_link_libraries(vokt_port_peer PRIVATE vokt_keyaccess_channel vokt_keylock vokt_platform PkgConfig::LIBACL)
  target_include_directories(vokt_port_peer PRIVATE ${PROJECT_SOURCE_DIR})
  vokt_warnings(vokt_port_peer)

  vokt_test(test_monitor_access_e2e SOURCES test_monitor_access_e2e.cpp
            LIBS vokt_e2e_support vokt_portprotocol vokt_keylock PkgConfig::LIBACL LABELS e2e)
  target_compile_definitions(test_monitor_access_e2e PRIVATE VOKT_PORT_PEER_PROGRAM="$<TARGET_FILE:vokt_port_peer>")
  add_dependencies(test_monitor_access_e2e vokt_port_peer)
endif()
