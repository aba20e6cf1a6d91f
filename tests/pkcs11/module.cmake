# The PKCS#11 module's code in this process, against the virtual key behind a fake monitor, with
# scripted windows; OpenSSL checks certificates and signatures.
vokt_test(p11_module_tests SOURCES p11_module_test.cpp p11_sign_test.cpp
          LIBS vokt_openssl_checks vokt_p11_core vokt_p11_nodialogs vokt_keysim_core vokt_platform OpenSSL::Crypto Threads::Threads
          LABELS unit threads)

# The shared library loaded by real hosts (pkcs11-tool, a PyKCS11 script, NSS's and GnuTLS's tools,
# pkcs11-dump, a C host that finalizes at exit), each its own process,
# against the real monitor and the virtual key; the scripted dialog helper answers the windows.
if(TARGET vokt_e2e_support AND TARGET vokt-p11-dialog-script)
  vokt_test(p11_e2e_tests SOURCES p11_e2e_test.cpp
            LIBS vokt_openssl_checks vokt_e2e_support PkgConfig::P11KIT OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} LABELS e2e)
  # A small C host that finalizes the module from an exit handler (run under valgrind).
  add_executable(p11_exit_host p11_exit_host.c)
  target_link_libraries(p11_exit_host PRIVATE PkgConfig::P11KIT ${CMAKE_DL_LIBS})
  vokt_warnings(p11_exit_host)
  target_compile_definitions(p11_e2e_tests PRIVATE
    VOKT_P11_MODULE="$<TARGET_FILE:VOKTP11_ZORV>"
    VOKT_P11_DIALOG_SCRIPT_PROGRAM="$<TARGET_FILE:vokt-p11-dialog-script>"
    VOKT_P11_CLIENT="${CMAKE_CURRENT_SOURCE_DIR}/p11_client.py"
    VOKT_P11_EXIT_HOST="$<TARGET_FILE:p11_exit_host>")
  add_dependencies(p11_e2e_tests VOKTP11_ZORV vokt-p11-dialog-script p11_exit_host)
endif()
