# kavrel_test(NAME <name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [ALONE]
#             [PROCESSORS <n> [CASES <regex>]])
# Test cases written with GoogleTest; each test case becomes its own CTest test, run in
# a process of its own.
#
# The tests of one domain (the folders below tests/<area>/<domain>) are compiled into one
# executable, test_<area>_<domain>_all in the build folder of tests/<area>/<domain>,
# where its tests run: each test program would otherwise pay for loading the
# precompiled header, unity batches of its own and a link. NAME then only says what
# the sources are. A test whose executable its folder names afterwards (definitions,
# dependencies, properties), or that brings a GoogleTest environment or a main of its
# own, says ALONE and becomes an executable of that name; so does a test run through an
# emulator (a virtual display). kavrel_test_programs() registers the domains' tests
# once every folder has added its own. PROCESSORS is how many cores one of its tests keeps
# busy, so that a parallel run does not start as many other tests beside it: every test of an
# ALONE program, or, with CASES, the cases of the domain's executable whose names match the
# regular expression (the rest of the executable counts one core a test).
# Every test is also labelled with its domain's folder ("tests/engine/asr", "tests/client/app"),
# so that a run can pick the tests of some areas (ctest -L '^tests/engine/').
function(kavrel_test)
  cmake_parse_arguments(T "ALONE" "NAME;PROCESSORS;CASES" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_PROCESSORS)
    set(T_PROCESSORS 1)
  endif()
  set(label "")
  if(T_LABELS)
    list(GET T_LABELS -1 label)
  endif()
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}/tests" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE "/" ";" parts "${rel}")
  list(LENGTH parts depth)
  if(depth GREATER 2)
    list(SUBLIST parts 0 2 parts)
  endif()
  list(JOIN parts "_" group)
  list(JOIN parts "/" folder)
  if(T_ALONE OR CMAKE_CROSSCOMPILING_EMULATOR)
    _kavrel_test_program(${T_NAME} "${CMAKE_CURRENT_BINARY_DIR}")
    target_sources(${T_NAME} PRIVATE ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS})
    set(busy "")
    if(T_CASES)
      set(busy "${T_CASES}" ${T_PROCESSORS})
      set(T_PROCESSORS 1)
    endif()
    _kavrel_discover_tests(${T_NAME} "" "${label};tests/${folder}" 900 ${T_PROCESSORS} "${busy}")
    return()
  endif()
  if(T_PROCESSORS GREATER 1 AND NOT T_CASES)
    message(FATAL_ERROR "kavrel_test(${T_NAME}): PROCESSORS of a domain's executable needs CASES (or ALONE)")
  endif()
  set(name test_${group}_all)
  if(NOT TARGET ${name})
    _kavrel_test_program(${name} "${PROJECT_BINARY_DIR}/tests/${folder}")
    set_property(GLOBAL APPEND PROPERTY KAVREL_TEST_GROUPS ${name})
  endif()
  set(sources "")
  foreach(src ${T_SOURCES})
    get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND sources "${abs}")
  endforeach()
  target_sources(${name} PRIVATE ${sources})
  # Linked from here: the imported targets a folder finds are known in its own scope.
  target_link_libraries(${name} PRIVATE ${T_LIBS})
  set_property(TARGET ${name} APPEND PROPERTY KAVREL_TEST_LABELS ${label} tests/${folder})
  if(T_CASES)
    set_property(TARGET ${name} APPEND PROPERTY KAVREL_TEST_BUSY_CASES "${T_CASES}" ${T_PROCESSORS})
  endif()
endfunction()

# kavrel_test_programs(): the tests of each domain's executable, with the labels of the
# tests it holds. A case may take ten minutes: the slowest take a minute and a half alone,
# several times that on a loaded machine.
function(kavrel_test_programs)
  get_property(programs GLOBAL PROPERTY KAVREL_TEST_GROUPS)
  foreach(name ${programs})
    get_property(labels TARGET ${name} PROPERTY KAVREL_TEST_LABELS)
    get_property(dir TARGET ${name} PROPERTY RUNTIME_OUTPUT_DIRECTORY)
    get_property(busy TARGET ${name} PROPERTY KAVREL_TEST_BUSY_CASES)
    _kavrel_discover_tests(${name} "${dir}" "${labels}" 600 1 "${busy}")
  endforeach()
endfunction()

# The test cases of program `name`, found when CTest runs, with their labels, timeout and
# processors. gtest_discover_tests hands its PROPERTIES on as one flat list, in which a list
# value (several labels) takes the place of the properties after it; so these are set by a
# script of our own, which CTest reads after the cases are found. `busy` holds pairs of a
# regular expression and a count: the cases whose names match keep that many cores busy.
function(_kavrel_discover_tests name working_dir labels timeout processors busy)
  set(where "")
  if(working_dir)
    set(where WORKING_DIRECTORY "${working_dir}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST ${where} TEST_LIST ${name}_TESTS)
  list(REMOVE_ITEM labels "")
  list(REMOVE_DUPLICATES labels)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
  file(WRITE "${script}" "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\" "
                         "TIMEOUT ${timeout} PROCESSORS ${processors})\n")
  while(busy)
    list(POP_FRONT busy cases count)
    file(APPEND "${script}" "  foreach(t IN LISTS ${name}_TESTS)\n    if(t MATCHES [=[${cases}]=])\n"
                            "      set_tests_properties(\"\${t}\" PROPERTIES PROCESSORS ${count})\n    endif()\n"
                            "  endforeach()\n")
  endwhile()
  file(APPEND "${script}" "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# One test executable, without sources yet, built into `dir`.
function(_kavrel_test_program name dir)
  # kavrel_test_home (compiled once): tests never read or write the user's own data folders,
  # and know what the build was configured with (tests/support/common/build_doors.h).
  if(NOT TARGET kavrel_test_home)
    add_library(kavrel_test_home OBJECT "${PROJECT_SOURCE_DIR}/tests/support/common/test_home.cpp"
                                        "${PROJECT_SOURCE_DIR}/tests/support/common/build_doors.cpp")
    target_compile_definitions(kavrel_test_home PRIVATE KAVREL_BINARY_DIR="${PROJECT_BINARY_DIR}")
    target_include_directories(kavrel_test_home PRIVATE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(kavrel_test_home PRIVATE GTest::gtest)
    if(KAVREL_SERVICE_DOMAIN MATCHES "\\.test$")
      target_compile_definitions(kavrel_test_home PRIVATE KAVREL_TEST_SERVICE_NAMES=1)
    endif()
    if(KAVREL_DEV_OPS)
      target_compile_definitions(kavrel_test_home PRIVATE KAVREL_DEV_OPS=1)
    endif()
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
  add_executable(${name})
  # libonig (the tokenizer's regular expressions) also exports regcomp and regexec under the C
  # library's names, with flag values and a syntax of its own: gtest's ContainsRegex,
  # MatchesRegex and death tests call them by those names and, with libonig first, read
  # "[0-9]+" as a basic expression in which "+" is a letter. The C library named first is
  # searched first.
  target_link_options(${name} PRIVATE "LINKER:--push-state,--no-as-needed,-lc,--pop-state")
  target_link_libraries(${name} PRIVATE kavrel_test_home GTest::gtest GTest::gmock GTest::gtest_main
                                        nlohmann_json::nlohmann_json Boost::headers kavrel_asio kavrel_warnings)
  target_precompile_headers(${name} REUSE_FROM kavrel_test_pch)
  set_target_properties(${name} PROPERTIES KAVREL_PCH_FIRST ON RUNTIME_OUTPUT_DIRECTORY "${dir}")
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}")
  target_compile_definitions(${name} PRIVATE
    KAVREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KAVREL_BINARY_DIR="${PROJECT_BINARY_DIR}"
    KAVREL_DEPS_DIR="${KAVREL_DEPS_DIR}")
endfunction()

# kavrel_bench(NAME <name> SOURCES <files...> LIBS <targets...>)
function(kavrel_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark kavrel_warnings)
  target_include_directories(${B_NAME} PRIVATE "${PROJECT_SOURCE_DIR}")
endfunction()

# kavrel_product_pch(<folders...>): every static library and program of ours
# defined in these folders (or below) reuses one precompiled header of the
# standard library, fmt and nlohmann/json (cmake/pch/product_pch.h), compiled
# once. g++ uses a precompiled header only where the macros it sees match the
# ones it was made with (CMake adds
# -Winvalid-pch, an error under -Werror), so each target takes the header's
# macros too; it accepts one made at -O2 in -Og and -O1 units. A target opts out with
# set_target_properties(<t> PROPERTIES KAVREL_NO_PCH ON).
function(_kavrel_collect_targets out dir)
  get_property(found DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _kavrel_collect_targets(below "${sub}")
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

set(KAVREL_PCH_DEFINITIONS BOOST_ALL_NO_LIB FMT_SHARED BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)
# -pthread (which GTK's flags bring) defines _REENTRANT: every library takes it.
set(KAVREL_PCH_OPTIONS -pthread)

function(kavrel_product_pch)
  # One for the libraries (position-independent code) and one for the programs
  # (position-independent executables): g++ refuses a header made for the other.
  foreach(kind lib exe)
    if(NOT TARGET kavrel_product_pch_${kind})
      add_library(kavrel_product_pch_${kind} OBJECT "${PROJECT_SOURCE_DIR}/cmake/pch/product_pch.cpp")
      target_link_libraries(kavrel_product_pch_${kind} PRIVATE nlohmann_json::nlohmann_json fmt::fmt Boost::headers kavrel_warnings)
      target_compile_definitions(kavrel_product_pch_${kind} PRIVATE ${KAVREL_PCH_DEFINITIONS})
      target_compile_options(kavrel_product_pch_${kind} PRIVATE ${KAVREL_PCH_OPTIONS})
      target_precompile_headers(kavrel_product_pch_${kind} PRIVATE "${PROJECT_SOURCE_DIR}/cmake/pch/product_pch.h")
    endif()
  endforeach()
  set_target_properties(kavrel_product_pch_exe PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(kavrel_product_pch_exe PRIVATE -fPIE)
  foreach(dir ${ARGN})
    _kavrel_collect_targets(targets "${CMAKE_CURRENT_SOURCE_DIR}/${dir}")
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      get_target_property(opt_out ${t} KAVREL_NO_PCH)
      if(opt_out)
        continue()
      elseif(type STREQUAL "STATIC_LIBRARY")
        target_precompile_headers(${t} REUSE_FROM kavrel_product_pch_lib)
      elseif(type STREQUAL "EXECUTABLE")
        target_precompile_headers(${t} REUSE_FROM kavrel_product_pch_exe)
      else()
        continue()
      endif()
      target_compile_definitions(${t} PRIVATE ${KAVREL_PCH_DEFINITIONS})
      target_compile_options(${t} PRIVATE ${KAVREL_PCH_OPTIONS})
      set_target_properties(${t} PROPERTIES KAVREL_PCH_FIRST ON)
    endforeach()
  endforeach()
endfunction()

# kavrel_unity_batches(<folders...>): every target defined in these folders (or
# below) that keeps the default batch size gets batches of about
# KAVREL_UNITY_BATCH sources (below tests/: KAVREL_TEST_UNITY_BATCH), filled
# evenly: at 8, 9 sources make one unit rather than 8 + 1; at 16, 28 make two
# of 14 rather than 16 + 12. A batch thus holds at most half as many again as
# asked. (Done once every folder has added its sources.)
function(_kavrel_unity_sources out t)
  get_target_property(sources ${t} SOURCES)
  set(n 0)
  foreach(src ${sources})
    if(NOT src MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    # The sources CMake leaves out of the batches (see the UNITY_BUILD property).
    set(own FALSE)
    foreach(prop SKIP_UNITY_BUILD_INCLUSION COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(value "${src}" TARGET_DIRECTORY ${t} ${prop})
      if(value)
        set(own TRUE)
      endif()
    endforeach()
    if(NOT own)
      math(EXPR n "${n} + 1")
    endif()
  endforeach()
  set(${out} ${n} PARENT_SCOPE)
endfunction()

function(kavrel_unity_batches)
  foreach(dir ${ARGN})
    set(batch ${KAVREL_UNITY_BATCH})
    if(dir STREQUAL "tests")
      set(batch ${KAVREL_TEST_UNITY_BATCH})
    endif()
    _kavrel_collect_targets(targets "${CMAKE_CURRENT_SOURCE_DIR}/${dir}")
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      get_target_property(unity ${t} UNITY_BUILD)
      get_target_property(size ${t} UNITY_BUILD_BATCH_SIZE)
      if(type STREQUAL "INTERFACE_LIBRARY" OR NOT unity OR NOT size EQUAL KAVREL_UNITY_BATCH)
        continue()
      endif()
      _kavrel_unity_sources(n ${t})
      if(n EQUAL 0)
        continue()
      endif()
      # As many batches as the nearest whole number of full ones, at least one.
      math(EXPR units "(2 * ${n} + ${batch}) / (2 * ${batch})")
      if(units LESS 1)
        set(units 1)
      endif()
      math(EXPR size "(${n} + ${units} - 1) / ${units}")
      set_target_properties(${t} PROPERTIES UNITY_BUILD_BATCH_SIZE ${size})
    endforeach()
  endforeach()
endfunction()
