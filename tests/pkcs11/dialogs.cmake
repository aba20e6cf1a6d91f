# The module's windows: the module side against the scripted helper and the real helper.
if(TARGET vokt-p11-dialog-script)
  vokt_test(p11dialog_helper_tests SOURCES p11dialog_helper_test.cpp LIBS vokt_p11_dialogs LABELS e2e threads)
  target_compile_definitions(p11dialog_helper_tests PRIVATE
    VOKT_DIALOG_SCRIPT_HELPER="$<TARGET_FILE:vokt-p11-dialog-script>")
  add_dependencies(p11dialog_helper_tests vokt-p11-dialog-script)
endif()
if(TARGET vokt-p11-dialog-script AND NOT VOKT_SANITIZE)
  # Replaces the global allocator to search freed blocks, which the sanitizers' own would fight.
  vokt_test(p11dialog_wipe_tests SOURCES p11dialog_wipe_test.cpp LIBS vokt_p11_dialogs LABELS e2e)
  target_compile_definitions(p11dialog_wipe_tests PRIVATE
    VOKT_DIALOG_SCRIPT_HELPER="$<TARGET_FILE:vokt-p11-dialog-script>")
  add_dependencies(p11dialog_wipe_tests vokt-p11-dialog-script)
endif()
if(TARGET vokt-p11-dialog AND TARGET vokt_e2e_support)
  vokt_test(p11dialog_window_tests SOURCES p11dialog_window_test.cpp
    LIBS vokt_p11_dialogs vokt_p11_dialog_windows vokt_e2e_support LABELS e2e)
  target_compile_definitions(p11dialog_window_tests PRIVATE VOKT_DIALOG_BUNDLE="$<TARGET_FILE_DIR:vokt-p11-dialog>")
  add_dependencies(p11dialog_window_tests vokt-p11-dialog)
endif()
if(TARGET vokt_p11_dialog_windows)
  vokt_test(p11dialog_text_tests SOURCES p11dialog_text_test.cpp LIBS vokt_p11_dialog_windows)
  target_compile_definitions(p11dialog_text_tests PRIVATE
    VOKT_TIPSIGN_LAYOUT_DIR="${PROJECT_SOURCE_DIR}/pkcs11/dialoghelper")
endif()
# The real windows inside a real host: pkcs11-tool signs through the module and the helper.
if(TARGET vokt-p11-dialog AND TARGET vokt_e2e_support AND TARGET VOKTP11_ZORV)
  vokt_test(p11dialog_e2e_tests SOURCES p11dialog_e2e_test.cpp
    LIBS vokt_openssl_checks vokt_e2e_support OpenSSL::Crypto Threads::Threads LABELS e2e)
  target_compile_definitions(p11dialog_e2e_tests PRIVATE
    VOKT_P11_MODULE="$<TARGET_FILE:VOKTP11_ZORV>"
    VOKT_DIALOG_BUNDLE="$<TARGET_FILE_DIR:vokt-p11-dialog>")
  add_dependencies(p11dialog_e2e_tests VOKTP11_ZORV vokt-p11-dialog)
endif()
# The shared library in this process as a host loads it, against the real monitor and the virtual
# key, with the scripted helper: the windows of a signature, and C_Finalize while one is up or from
# an exit handler.
if(TARGET vokt-p11-dialog-script AND TARGET vokt_e2e_support AND TARGET VOKTP11_ZORV)
  vokt_test(p11dialog_module_tests SOURCES p11dialog_module_test.cpp
    LIBS vokt_e2e_support PkgConfig::P11KIT Threads::Threads ${CMAKE_DL_LIBS} LABELS e2e)
  target_compile_definitions(p11dialog_module_tests PRIVATE
    VOKT_P11_MODULE="$<TARGET_FILE:VOKTP11_ZORV>"
    VOKT_DIALOG_SCRIPT_HELPER="$<TARGET_FILE:vokt-p11-dialog-script>")
  add_dependencies(p11dialog_module_tests VOKTP11_ZORV vokt-p11-dialog-script)
endif()
