# Each folder of src/ is one static library; a module lists the modules it
# builds on, so a test binary links only what it exercises.
function(kestrel_module name dir)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/src/${dir}/*.c)
  if(sources)
    add_library(kestrel_${name} STATIC ${sources})
    target_include_directories(kestrel_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(kestrel_${name} PUBLIC ${M_DEPS} Threads::Threads)
  else()
    add_library(kestrel_${name} INTERFACE)
    target_include_directories(kestrel_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(kestrel_${name} INTERFACE ${M_DEPS} Threads::Threads)
  endif()
endfunction()

# tests/<dir>/*.cpp become one GoogleTest binary, registered with CTest under
# the labels given (by default its name).
function(kestrel_test name dir)
  cmake_parse_arguments(T "NEEDS_CLI" "" "DEPS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS ${name})
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(test_${name} ${sources})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} kestrel_testsupport GTest::gtest_main GTest::gmock)
  target_compile_definitions(test_${name} PRIVATE
    KESTREL_CLI="$<TARGET_FILE:kestrel>"
    KESTREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # Tests that run the `kestrel` command (e.g. to synthesise fixtures) need it built first.
  if(T_NEEDS_CLI)
    add_dependencies(test_${name} kestrel)
  endif()
  # The discovered tests get their labels from a script of their own: a list
  # cannot pass through the discovery's PROPERTIES.
  # The export log of the programs under test goes into the build tree, not the tester's home.
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 TEST_LIST test_${name}_tests PROPERTIES TIMEOUT 300
    ENVIRONMENT "XDG_DATA_HOME=${CMAKE_BINARY_DIR}/test-data-home")
  set(labels_script ${CMAKE_CURRENT_BINARY_DIR}/test_${name}_labels.cmake)
  file(WRITE ${labels_script} "set_tests_properties(\${test_${name}_tests} PROPERTIES LABELS \"${T_LABELS}\")\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_script})
endfunction()
