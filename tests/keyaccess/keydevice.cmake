# The key-device facade: unit tests against a scripted key.
vokt_test(keydevice_tests SOURCES keydevice_test.cpp LIBS vokt_keyaccess)
