# The emulated USB device of the virtual key.
vokt_test(vokt_keysim_usb_transfers_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/usb_transfers_test.cpp
  LIBS vokt_keysim_usb)

# A plain libusb host program, run as a child of vokt-keysim by the end-to-end tests.
add_executable(usb_test_client ${CMAKE_CURRENT_LIST_DIR}/usb_test_client.cpp)
target_link_libraries(usb_test_client PRIVATE PkgConfig::LIBUSB)
vokt_warnings(usb_test_client)

# vokt-keysim and the libusb host program as separate processes.
if(TARGET vokt-keysim)
  vokt_test(vokt_keysim_usb_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/usb_keysim_e2e_test.cpp
    LABELS e2e)
  add_dependencies(vokt_keysim_usb_e2e_test vokt-keysim usb_test_client)
  target_compile_definitions(vokt_keysim_usb_e2e_test PRIVATE
    VOKT_KEYSIM_PATH="$<TARGET_FILE:vokt-keysim>"
    USB_TEST_CLIENT_PATH="$<TARGET_FILE:usb_test_client>")
endif()

if(TARGET vokt_keysim_core)
  vokt_test(vokt_keysim_usb_control_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/usb_sim_control_test.cpp
    LIBS vokt_keysim_usb vokt_keysim_core OpenSSL::Crypto
    LABELS unit threads)
endif()
