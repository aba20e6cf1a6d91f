# The tip app: one window, loaded at run time from its installed layout.
vokt_library(vokt_tipapp tipapp/app_delegate.cpp)
target_link_libraries(vokt_tipapp PUBLIC vokt_platform vokt_window_fit Qt6::Widgets Qt6::UiTools)
set_target_properties(vokt_tipapp PROPERTIES AUTOMOC ON)

add_executable(ZORV_VOKT_TipForUser tipapp/main.cpp)
target_link_libraries(ZORV_VOKT_TipForUser PRIVATE vokt_tipapp)
target_include_directories(ZORV_VOKT_TipForUser PRIVATE ${PROJECT_SOURCE_DIR})
vokt_warnings(ZORV_VOKT_TipForUser)
vokt_install(TipAppProgram TARGET ZORV_VOKT_TipForUser)
vokt_install(TipAppResources FILES tipapp/MainMenu.ui)

# A private install root in the build tree, so the app and its tests run with VOKT_ROOT pointing here.
set(VOKT_TIPAPP_ROOT ${CMAKE_BINARY_DIR}/tools/tipapp-root CACHE INTERNAL "Private install root of the tip app in the build tree")
configure_file(tipapp/MainMenu.ui ${VOKT_TIPAPP_ROOT}/usr/share/ZORV_VOKT_UKEY/tipapp/MainMenu.ui COPYONLY)
