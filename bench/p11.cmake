# The PKCS#11 module as hosts load it, against the monitor and the virtual key: C_Sign's host CPU
# (with the monitor's share spent in the emulated usbfs), C_OpenSession, C_GetSlotList while the key
# is busy, and the real dialog helper's CPU per signature beside a bare Qt Widgets start.
if(TARGET vokt_e2e_support AND TARGET VOKTP11_ZORV AND TARGET vokt-p11-dialog-script)
  vokt_bench(p11_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/p11_bench.cpp
    LIBS vokt_e2e_support vokt_p11_dialogs PkgConfig::P11KIT ${CMAKE_DL_LIBS})
  target_compile_definitions(p11_bench PRIVATE
    VOKT_P11_MODULE="$<TARGET_FILE:VOKTP11_ZORV>"
    VOKT_DIALOG_SCRIPT_HELPER="$<TARGET_FILE:vokt-p11-dialog-script>")
  add_dependencies(p11_bench VOKTP11_ZORV vokt-p11-dialog-script)
  # Preloaded into the monitor: the share of its CPU that goes to umockdev's usbfs emulation.
  add_library(vokt_usbfs_meter SHARED ${CMAKE_CURRENT_LIST_DIR}/usbfs_meter.cpp)
  target_include_directories(vokt_usbfs_meter PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(vokt_usbfs_meter PRIVATE ${CMAKE_DL_LIBS})
  vokt_warnings(vokt_usbfs_meter)
  target_compile_definitions(p11_bench PRIVATE VOKT_USBFS_METER_LIB="$<TARGET_FILE:vokt_usbfs_meter>")
  add_dependencies(p11_bench vokt_usbfs_meter)
  # The programs that keep the key busy beside the listing: a signing host and the app's refresh.
  if(TARGET p11_life_host AND TARGET app_refresher)
    target_compile_definitions(p11_bench PRIVATE
      VOKT_P11_LIFE_HOST="$<TARGET_FILE:p11_life_host>"
      VOKT_APP_REFRESHER="$<TARGET_FILE:app_refresher>")
    add_dependencies(p11_bench p11_life_host app_refresher)
  endif()
  if(TARGET vokt-p11-dialog)
    add_executable(vokt_bare_qt ${CMAKE_CURRENT_LIST_DIR}/bare_qt_main.cpp)
    target_link_libraries(vokt_bare_qt PRIVATE Qt6::Widgets)
    vokt_warnings(vokt_bare_qt)
    target_compile_definitions(p11_bench PRIVATE
      VOKT_DIALOG_BUNDLE="$<TARGET_FILE_DIR:vokt-p11-dialog>"
      VOKT_BARE_QT="$<TARGET_FILE:vokt_bare_qt>")
    add_dependencies(p11_bench vokt-p11-dialog vokt_bare_qt)
  endif()
endif()
