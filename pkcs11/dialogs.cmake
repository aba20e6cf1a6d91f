# The module's windows. The module side speaks to a helper program and links no GUI toolkit;
# the helper (Qt Widgets) and a scripted stand-in for tests live in dialoghelper/.
vokt_library(vokt_p11_dialog_protocol dialog_protocol.cpp)
vokt_library(vokt_p11_dialogs dialog_helper.cpp dialog_process.cpp journal.cpp user_ids.cpp)
target_link_libraries(vokt_p11_dialogs PUBLIC vokt_p11_dialog_protocol vokt_platform Threads::Threads)

# The scripted stand-in: same protocol, answers from a script, shows nothing.
add_executable(vokt-p11-dialog-script dialoghelper/script_main.cpp)
target_link_libraries(vokt-p11-dialog-script PRIVATE vokt_p11_dialog_protocol)
target_include_directories(vokt-p11-dialog-script PRIVATE ${PROJECT_SOURCE_DIR})
vokt_warnings(vokt-p11-dialog-script)

# The helper program with its windows (Qt Widgets), staged with its layouts and images in a
# bundle directory of the build as it is installed, so tests run it in place.
if(TARGET vokt_keytool_widgets)
  set(VOKT_P11_BUNDLE_DIR ${CMAKE_CURRENT_BINARY_DIR}/ZORVVOKTBundle)

  vokt_library(vokt_p11_dialog_windows dialoghelper/pinsheet.cpp dialoghelper/tipsign.cpp)
  set_target_properties(vokt_p11_dialog_windows PROPERTIES AUTOMOC ON)
  target_link_libraries(vokt_p11_dialog_windows PUBLIC vokt_keytool_widgets Qt6::Widgets)

  add_executable(vokt_p11_makegif dialoghelper/makegif.cpp)
  vokt_warnings(vokt_p11_makegif)

  set(_bundle_files)
  foreach(_layout PinSheet.ui tipSign.ui tipDisplay.ui)
    add_custom_command(OUTPUT ${VOKT_P11_BUNDLE_DIR}/${_layout}
      COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/dialoghelper/${_layout} ${VOKT_P11_BUNDLE_DIR}/${_layout}
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/dialoghelper/${_layout})
    list(APPEND _bundle_files ${VOKT_P11_BUNDLE_DIR}/${_layout})
  endforeach()
  add_custom_command(OUTPUT ${VOKT_P11_BUNDLE_DIR}/displaykey33.gif
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VOKT_P11_BUNDLE_DIR}
    COMMAND vokt_p11_makegif ${VOKT_P11_BUNDLE_DIR}/displaykey33.gif
    DEPENDS vokt_p11_makegif)
  list(APPEND _bundle_files ${VOKT_P11_BUNDLE_DIR}/displaykey33.gif)
  add_custom_target(vokt_p11_bundle_files DEPENDS ${_bundle_files})

  add_executable(vokt-p11-dialog dialoghelper/helper_main.cpp)
  target_link_libraries(vokt-p11-dialog PRIVATE vokt_p11_dialog_windows vokt_p11_dialog_protocol Qt6::Widgets)
  target_include_directories(vokt-p11-dialog PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(vokt-p11-dialog PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VOKT_P11_BUNDLE_DIR})
  vokt_warnings(vokt-p11-dialog)
  add_dependencies(vokt-p11-dialog vokt_p11_bundle_files)

  vokt_install(ModuleBundle TARGETS vokt-p11-dialog FILES ${_bundle_files} DEPENDS vokt_p11_bundle_files)
endif()
