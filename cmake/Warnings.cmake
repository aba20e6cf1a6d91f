# Our own targets build warning-free; third-party headers come in as SYSTEM.
function(vokt_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# A static library of our own: sources relative to the calling folder, includes from the repository root.
function(vokt_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  vokt_warnings(${name})
endfunction()

# A GoogleTest executable registered with CTest.
function(vokt_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  vokt_warnings(${name})
  set(labels unit)
  if(T_LABELS)
    set(labels ${T_LABELS})
  endif()
  # The discovery flattens a list-valued property (LABELS unit threads would keep only "unit"), so
  # a second label is set on each discovered test by an include of its own.
  list(GET labels 0 first)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${first})
  list(LENGTH labels count)
  if(count GREATER 1)
    set(more ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${more} "foreach(_test IN LISTS ${name}_TESTS)\n"
                       "  set_tests_properties(\"\${_test}\" PROPERTIES LABELS \"${labels}\")\n"
                       "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${more})
  endif()
endfunction()

# A libFuzzer target (only in the VOKT_FUZZ build); the fuzz script runs every fuzz_* program.
function(vokt_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  vokt_warnings(${name})
endfunction()

# A Google Benchmark program.
function(vokt_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  vokt_warnings(${name})
endfunction()
