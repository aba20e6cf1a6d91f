# The emulated USB device that carries the virtual key, and the program that runs it.
vokt_library(vokt_keysim_usb
  ${CMAKE_CURRENT_LIST_DIR}/usb_descriptors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/usb_transfers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/usb_device.cpp)
target_link_libraries(vokt_keysim_usb PUBLIC PkgConfig::UMOCKDEV Threads::Threads)


# The program needs the virtual key itself.
if(TARGET vokt_keysim_core)
  target_sources(vokt_keysim_usb PRIVATE ${CMAKE_CURRENT_LIST_DIR}/usb_sim_control.cpp)
  target_link_libraries(vokt_keysim_usb PUBLIC vokt_keysim_core)
  add_executable(vokt-keysim ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
  target_link_libraries(vokt-keysim PRIVATE vokt_keysim_usb)
  vokt_warnings(vokt-keysim)
endif()
