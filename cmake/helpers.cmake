# kavrel_test(NAME <name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# One GoogleTest executable; each test case becomes its own CTest test.
function(kavrel_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  # kavrel_test_home (compiled once): tests never read or write the user's own data folders.
  if(NOT TARGET kavrel_test_home)
    add_library(kavrel_test_home OBJECT "${PROJECT_SOURCE_DIR}/tests/support/common/test_home.cpp")
    target_compile_definitions(kavrel_test_home PRIVATE KAVREL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  endif()
  # kavrel_test_pch (compiled once): the precompiled header every test program reuses. Its flags
  # must be every test's flags, so each test takes the Asio settings too.
  if(NOT TARGET kavrel_test_pch)
    add_library(kavrel_test_pch OBJECT "${PROJECT_SOURCE_DIR}/tests/support/common/test_pch.cpp")
    target_link_libraries(kavrel_test_pch PRIVATE GTest::gtest GTest::gmock nlohmann_json::nlohmann_json
                                                  Boost::headers kavrel_asio kavrel_warnings)
    target_precompile_headers(kavrel_test_pch PRIVATE "${PROJECT_SOURCE_DIR}/tests/support/common/test_pch.h")
    # Compiled as the test programs are (position-independent executable code).
    set_target_properties(kavrel_test_pch PROPERTIES KAVREL_PCH_FIRST ON POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(kavrel_test_pch PRIVATE -fPIE)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} kavrel_test_home GTest::gtest GTest::gmock GTest::gtest_main
                                          nlohmann_json::nlohmann_json Boost::headers kavrel_asio kavrel_warnings)
  target_precompile_headers(${T_NAME} REUSE_FROM kavrel_test_pch)
  set_target_properties(${T_NAME} PROPERTIES KAVREL_PCH_FIRST ON)
  target_include_directories(${T_NAME} PRIVATE "${PROJECT_SOURCE_DIR}")
  target_compile_definitions(${T_NAME} PRIVATE
    KAVREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KAVREL_BINARY_DIR="${PROJECT_BINARY_DIR}"
    KAVREL_DEPS_DIR="${KAVREL_DEPS_DIR}")
  # Test discovery can carry only one label per test: keep the most specific one.
  set(label "")
  if(T_LABELS)
    list(GET T_LABELS -1 label)
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${label}" TIMEOUT 300)
endfunction()

# kavrel_bench(NAME <name> SOURCES <files...> LIBS <targets...>)
function(kavrel_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark kavrel_warnings)
  target_include_directories(${B_NAME} PRIVATE "${PROJECT_SOURCE_DIR}")
endfunction()
