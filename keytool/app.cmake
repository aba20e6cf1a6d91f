# The key-management app ZORVVOKTKeyTool: its windows and flows (vokt_keytool_app, shared with the
# tests), the program, its layouts and the images drawn at build time.
vokt_library(vokt_keytool_app
  app/appconfig.cpp
  app/appdelegate.cpp
  app/certfields.cpp
  app/certviewer.cpp
  app/defaultpin.cpp
  app/dialoghelper.cpp
  app/factory.cpp
  app/keyimagetip.cpp
  app/keyoperations.cpp
  app/messagebox.cpp
  app/modalwindow.cpp
  app/notices.cpp
  app/passwordchange.cpp
  app/pinrules.cpp
  app/refreshqueue.cpp
  app/resources.cpp
  app/router.cpp
  app/systemcheck.cpp)
set_target_properties(vokt_keytool_app PROPERTIES AUTOMOC ON)
target_link_libraries(vokt_keytool_app PUBLIC vokt_keytool_common vokt_platform vokt_asn1 Qt6::Widgets Qt6::UiTools)

add_executable(ZORVVOKTKeyTool app/main.cpp)
target_link_libraries(ZORVVOKTKeyTool PRIVATE vokt_keytool_app)
target_include_directories(ZORVVOKTKeyTool PRIVATE ${PROJECT_SOURCE_DIR})
vokt_warnings(ZORVVOKTKeyTool)

# Draws zorv.jpg, key.ico, cert.ico and displaykey.gif.
add_executable(vokt_keytool_imagegen app/imagegen.cpp)
target_link_libraries(vokt_keytool_imagegen PRIVATE Qt6::Gui)
vokt_warnings(vokt_keytool_imagegen)

# The resource directory as installed, in the build tree: layouts and images. Tests and local runs
# point KEY_TOOL_RESOURCE_DIR at it.
set(VOKT_KEYTOOL_RESOURCE_DIR ${CMAKE_BINARY_DIR}/keytool-resources)
file(GLOB _keytool_layouts CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/layouts/*.ui)
set(_keytool_images zorv.jpg key.ico cert.ico displaykey.gif)
list(TRANSFORM _keytool_images PREPEND ${VOKT_KEYTOOL_RESOURCE_DIR}/ OUTPUT_VARIABLE _keytool_image_files)
add_custom_command(OUTPUT ${_keytool_image_files}
  COMMAND vokt_keytool_imagegen ${VOKT_KEYTOOL_RESOURCE_DIR}
  DEPENDS vokt_keytool_imagegen
  COMMENT "Drawing the key-management app's images")
add_custom_target(vokt_keytool_resources ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VOKT_KEYTOOL_RESOURCE_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${_keytool_layouts} ${VOKT_KEYTOOL_RESOURCE_DIR}
  DEPENDS ${_keytool_image_files} ${_keytool_layouts})
add_dependencies(ZORVVOKTKeyTool vokt_keytool_resources)

vokt_install(KeyToolProgram TARGET ZORVVOKTKeyTool)
vokt_install(KeyToolResources FILES ${_keytool_layouts} ${_keytool_image_files} DEPENDS vokt_keytool_resources)
vokt_item_path(KeyToolProgram KeyToolProgram)
vokt_item_path(KeyToolResources KeyToolResources)
configure_file(app/ZORVVOKTKeyTool.desktop.in ${CMAKE_CURRENT_BINARY_DIR}/ZORVVOKTKeyTool.desktop @ONLY)
vokt_install(KeyToolDesktopEntry FILE ${CMAKE_CURRENT_BINARY_DIR}/ZORVVOKTKeyTool.desktop)
