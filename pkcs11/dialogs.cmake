# The module's windows. The module side speaks to a helper program and links no GUI toolkit;
# the helper (Qt Widgets) and a scripted stand-in for tests live in dialoghelper/.
vokt_library(vokt_p11_dialog_protocol dialog_protocol.cpp)
vokt_library(vokt_p11_dialogs dialog_helper.cpp dialog_process.cpp)
target_link_libraries(vokt_p11_dialogs PUBLIC vokt_p11_dialog_protocol vokt_platform Threads::Threads)

# The scripted stand-in: same protocol, answers from a script, shows nothing.
add_executable(vokt-p11-dialog-script dialoghelper/script_main.cpp)
target_link_libraries(vokt-p11-dialog-script PRIVATE vokt_p11_dialog_protocol)
target_include_directories(vokt-p11-dialog-script PRIVATE ${PROJECT_SOURCE_DIR})
vokt_warnings(vokt-p11-dialog-script)
