vokt_test(platform_eventloop_tests SOURCES eventloop_test.cpp LIBS vokt_platform LABELS unit threads)
vokt_test(platform_messageport_tests SOURCES messageport_test.cpp LIBS vokt_platform LABELS unit threads)
vokt_test(platform_descriptorbudget_tests SOURCES descriptorbudget_test.cpp LIBS vokt_platform)
vokt_test(platform_settings_tests SOURCES settings_test.cpp LIBS vokt_platform)
vokt_test(platform_log_tests SOURCES log_test.cpp LIBS vokt_platform)
vokt_test(platform_childwait_tests SOURCES childwait_test.cpp LIBS vokt_platform)
vokt_test(platform_bundle_tests SOURCES bundle_test.cpp LIBS vokt_platform)

# A stand-in for the app: records how it was started.
add_executable(platform_launch_probe launch_probe.cpp)
target_include_directories(platform_launch_probe PRIVATE ${PROJECT_SOURCE_DIR})
vokt_warnings(platform_launch_probe)
vokt_test(platform_appcontrol_tests SOURCES appcontrol_test.cpp LIBS vokt_platform LABELS unit threads)
target_compile_definitions(platform_appcontrol_tests
                           PRIVATE LAUNCH_PROBE="$<TARGET_FILE:platform_launch_probe>")
add_dependencies(platform_appcontrol_tests platform_launch_probe)

vokt_test(platform_usbevents_tests SOURCES usbevents_test.cpp LIBS vokt_platform_usb LABELS unit threads)
# Replaces bind() in its own program: kept apart from the other port tests.
vokt_test(platform_messageport_race_tests SOURCES messageport_race_test.cpp LIBS vokt_platform)

# Who is at the machine, from login records that the tests write (a mount namespace of its own).
vokt_test(platform_logind_tests SOURCES logind_test.cpp LIBS vokt_platform_login vokt_platform vokt_login_records)
