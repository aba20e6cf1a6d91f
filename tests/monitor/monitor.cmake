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
