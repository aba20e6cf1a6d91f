# Tests of the installer support tools.
vokt_test(tools_uninstaller_test SOURCES uninstaller_test.cpp LIBS vokt_uninstaller)

# The uninstaller program itself, run as its own process.
vokt_test(tools_uninstaller_e2e SOURCES uninstaller_e2e.cpp LIBS vokt_platform LABELS e2e)
target_include_directories(tools_uninstaller_e2e PRIVATE ${VOKT_GENERATED_DIR})
target_compile_definitions(tools_uninstaller_e2e PRIVATE VOKT_UNINSTALLER_PROGRAM="$<TARGET_FILE:ZORV_VOKT_Proc>")
add_dependencies(tools_uninstaller_e2e ZORV_VOKT_Proc)

# The tip app's window, offscreen, with its layout from the build tree's private root.
vokt_test(tools_tipapp_test SOURCES tipapp_test.cpp LIBS vokt_tipapp Qt6::Test)
target_compile_definitions(tools_tipapp_test PRIVATE VOKT_TIPAPP_ROOT="${VOKT_TIPAPP_ROOT}"
                                                     VOKT_TEST_SCREEN="${PROJECT_SOURCE_DIR}/tests/keytool/screen-1280x800.json")

# The tip app program itself, as its own process.
vokt_test(tools_tipapp_e2e SOURCES tipapp_e2e.cpp LIBS vokt_platform LABELS e2e)
target_compile_definitions(tools_tipapp_e2e PRIVATE VOKT_TIPAPP_ROOT="${VOKT_TIPAPP_ROOT}"
                                                    VOKT_TIPAPP_PROGRAM="$<TARGET_FILE:ZORV_VOKT_TipForUser>")
add_dependencies(tools_tipapp_e2e ZORV_VOKT_TipForUser)
