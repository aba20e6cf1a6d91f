# The key-management app: offscreen window and flow tests against a scripted key (unit), and the
# real app started by the real monitor under the virtual key (e2e).
if(TARGET vokt_keytool_app)
  # Where keytool/app.cmake puts the layouts and images in the build tree.
  set(VOKT_KEYTOOL_RESOURCE_DIR ${CMAKE_BINARY_DIR}/keytool-resources)
  vokt_library(vokt_keytool_app_testsupport app_test_support.cpp)
  target_link_libraries(vokt_keytool_app_testsupport PUBLIC vokt_keytool_app Qt6::Test GTest::gtest)
  target_compile_definitions(vokt_keytool_app_testsupport PRIVATE
    VOKT_KEYTOOL_RESOURCE_DIR="${VOKT_KEYTOOL_RESOURCE_DIR}"
    VOKT_TEST_SCREEN="${CMAKE_CURRENT_SOURCE_DIR}/screen-1280x800.json")
  add_dependencies(vokt_keytool_app_testsupport vokt_keytool_resources)

  foreach(_test app_flows_test app_windows_test app_main_window_test app_certificate_test)
    vokt_test(${_test} SOURCES ${_test}.cpp LIBS vokt_keytool_app_testsupport OpenSSL::Crypto)
  endforeach()
  set_target_properties(app_main_window_test PROPERTIES AUTOMOC ON)

  # The button order shared with the module's PIN sheet, loaded from the module's staged bundle.
  if(TARGET vokt_p11_dialog_windows)
    vokt_test(app_button_order_test SOURCES app_button_order_test.cpp
      LIBS vokt_keytool_app_testsupport vokt_p11_dialog_windows)
    target_compile_definitions(app_button_order_test PRIVATE VOKT_DIALOG_BUNDLE="$<TARGET_FILE_DIR:vokt-p11-dialog>")
    add_dependencies(app_button_order_test vokt_p11_bundle_files)

    # The "key in use" message against the module's windows at their default places.
    vokt_test(app_busy_message_test SOURCES app_busy_message_test.cpp
      LIBS vokt_keytool_app_testsupport vokt_p11_dialog_windows)
    target_compile_definitions(app_busy_message_test PRIVATE VOKT_DIALOG_BUNDLE="$<TARGET_FILE_DIR:vokt-p11-dialog>")
    add_dependencies(app_busy_message_test vokt_p11_bundle_files)
  endif()
endif()

# The app's refresh in a process of its own, beside hosts of the module (tests/pkcs11).
if(TARGET vokt_keytool_app)
  add_executable(app_refresher app_refresher.cpp)
  target_link_libraries(app_refresher PRIVATE vokt_keytool_app)
  target_include_directories(app_refresher PRIVATE ${PROJECT_SOURCE_DIR})
  vokt_warnings(app_refresher)
endif()

if(TARGET vokt_keytool_app AND TARGET vokt_e2e_support)
  set(VOKT_KEYTOOL_RESOURCE_DIR ${CMAKE_BINARY_DIR}/keytool-resources)
  vokt_test(app_e2e_test SOURCES app_e2e_test.cpp LIBS vokt_e2e_support vokt_keytool_app_testsupport LABELS e2e)
  target_compile_definitions(app_e2e_test PRIVATE
    VOKT_KEYTOOL_PROGRAM="$<TARGET_FILE:ZORVVOKTKeyTool>"
    VOKT_KEYTOOL_RESOURCE_DIR="${VOKT_KEYTOOL_RESOURCE_DIR}")
  add_dependencies(app_e2e_test ZORVVOKTKeyTool vokt_keytool_resources)
endif()
