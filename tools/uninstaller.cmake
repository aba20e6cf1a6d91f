# The uninstaller: removes the installed items below the install root in a fixed order.
vokt_library(vokt_uninstaller uninstaller/uninstaller.cpp)
target_link_libraries(vokt_uninstaller PUBLIC vokt_platform)

add_executable(ZORV_VOKT_Proc uninstaller/main.cpp)
target_link_libraries(ZORV_VOKT_Proc PRIVATE vokt_uninstaller)
target_include_directories(ZORV_VOKT_Proc PRIVATE ${PROJECT_SOURCE_DIR})
vokt_warnings(ZORV_VOKT_Proc)
vokt_install(UninstallerProgram TARGET ZORV_VOKT_Proc)
