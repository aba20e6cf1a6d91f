# How windows fit their texts and order their buttons: Qt alone, so that the tip app links it too.
vokt_library(vokt_window_fit common/windowfit.cpp)
target_link_libraries(vokt_window_fit PUBLIC Qt6::Widgets)

# The app's shared pieces. vokt_keytool_widgets: the secure PIN field, its formatter, the PIN window
# class, the confirm-on-key window and the layout loader (also built into the module's dialog
# helper). vokt_keytool_common: those plus the string table, the PIN strength rule and the app's
# key-access facade.
vokt_library(vokt_keytool_widgets
  common/base64.cpp
  common/pinformatter.cpp
  common/safeinput.cpp
  common/layoutloader.cpp
  common/tipdisplay.cpp)
set_target_properties(vokt_keytool_widgets PROPERTIES AUTOMOC ON)
target_link_libraries(vokt_keytool_widgets PUBLIC vokt_bytes vokt_crypto vokt_platform vokt_window_fit Qt6::Widgets
                                                   Qt6::UiTools)

vokt_library(vokt_keytool_common
  common/stringtable.cpp
  common/pinstrength.cpp
  common/keyaccess.cpp
  common/keywait.cpp)
set_target_properties(vokt_keytool_common PROPERTIES AUTOMOC ON)
target_link_libraries(vokt_keytool_common PUBLIC vokt_keytool_widgets vokt_keyaccess vokt_asn1 Qt6::Widgets)
