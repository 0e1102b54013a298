# Shared build helpers: one static library per folder, GoogleTest binaries,
# libFuzzer targets and Google Benchmark programs.
include_guard(GLOBAL)
enable_testing()

set(ZYNK_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${ZYNK_WARNINGS}>")

# The linker: mold, else lld; both link the sanitizer builds' test programs
# many times faster than the default one.
find_program(ZYNK_MOLD mold)
find_program(ZYNK_LLD ld.lld)
if(ZYNK_MOLD)
  add_link_options(-fuse-ld=mold)
elseif(ZYNK_LLD)
  add_link_options(-fuse-ld=lld)
endif()

if(ZYNK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The test build's programs are linked at a fixed address: a position-
  # independent test program has a million pointers to relocate each time it
  # starts, and the suite starts its programs thousands of times.
  add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>")
endif()
# The test programs' own code (GoogleTest's macros, the rigs) is compiled
# without the undefined-behaviour checks, which cost its compile a third: the
# libraries under test keep them, and every program keeps the address checks.
set(ZYNK_TEST_CODE_OPTIONS "")
if(ZYNK_SANITIZE)
  set(ZYNK_TEST_CODE_OPTIONS -fno-sanitize=undefined)
endif()
if(ZYNK_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Unity batches, for the targets the helpers below make (libraries, test
# programs): set per target, so the precompiled-header donors and the one-file
# programs are left as they are.
function(zynk_unity name)
  if(ZYNK_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZYNK_UNITY_BATCH_SIZE})
  endif()
endfunction()

find_package(GTest REQUIRED)
find_package(Threads REQUIRED)
if(ZYNK_BENCH)
  find_package(benchmark QUIET)
endif()

# Every folder's library target gets the project root on its include path, so
# headers are named by their folder: #include "common/EngineError.h".
function(zynk_library name)
  cmake_parse_arguments(ARG "SHARED" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SHARED)
    add_library(${name} SHARED ${ARG_SOURCES})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  zynk_unity(${name})
  # Qt's headers cost a Qt source file more than its own code: the Qt
  # libraries parse them once, from one precompiled set. The engine's own
  # files are small, and a precompiled set costs them more to load than it
  # saves, so they have none.
  if("${ARG_DEPS};${ARG_PRIVATE_DEPS}" MATCHES "Qt6::(Widgets|Gui)")
    zynk_qt_pch_donor(zynk_lib_pch_qt WIDGETS)
    target_precompile_headers(${name} REUSE_FROM zynk_lib_pch_qt)
    set_property(GLOBAL APPEND PROPERTY ZYNK_QT_PCH_USERS ${name})
  elseif("${ARG_DEPS};${ARG_PRIVATE_DEPS}" MATCHES "Qt6::")
    zynk_qt_pch_donor(zynk_lib_pch_qtcore CORE)
    target_precompile_headers(${name} REUSE_FROM zynk_lib_pch_qtcore)
    set_property(GLOBAL APPEND PROPERTY ZYNK_QT_PCH_USERS ${name})
  endif()
endfunction()

# A precompiled set serves only code compiled with its symbol visibility
# (clang refuses the mix, gcc silently parses the headers again). Called once
# every folder is in: a Qt library built with hidden visibility takes a set
# made with hidden visibility.
function(zynk_match_pch_visibility)
  get_property(users GLOBAL PROPERTY ZYNK_QT_PCH_USERS)
  foreach(name IN LISTS users)
    get_target_property(visibility ${name} CXX_VISIBILITY_PRESET)
    get_target_property(donor ${name} PRECOMPILE_HEADERS_REUSE_FROM)
    if(NOT visibility STREQUAL "hidden" OR NOT donor)
      continue()
    endif()
    if(NOT TARGET ${donor}_hidden)
      find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets)
      get_target_property(headers ${donor} PRECOMPILE_HEADERS)
      get_target_property(links ${donor} LINK_LIBRARIES)
      add_library(${donor}_hidden STATIC ${PROJECT_SOURCE_DIR}/cmake/TestPch.cpp)
      target_link_libraries(${donor}_hidden PRIVATE ${links})
      target_precompile_headers(${donor}_hidden PRIVATE ${headers})
      set_target_properties(${donor}_hidden PROPERTIES CXX_VISIBILITY_PRESET hidden)
    endif()
    set_target_properties(${name} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM ${donor}_hidden)
  endforeach()
endfunction()

# The precompiled header sets. Each is made by a target of its own with the
# flags its users compile with (a set made with -fPIE does not serve -fPIC
# code); users name it with REUSE_FROM. The Qt sets are made in the first
# folder that finds Qt, with every module the programs use.
set(ZYNK_PCH_STD <string> <vector> <cstdint> <cstring> <memory> <algorithm> <map> <functional> <optional>)
set(ZYNK_PCH_QTCORE <QCoreApplication> <QString> <QList> <QMap> <QVariant> <QObject> <QFile> <QDir>
    <QLocale> <QRegularExpression> <QTimer> <QUrl>)
set(ZYNK_PCH_QT ${ZYNK_PCH_QTCORE} <QApplication> <QWidget> <QColor> <QImage> <QPushButton> <QLineEdit>
    <QLabel> <QComboBox> <QKeyEvent> <QVBoxLayout> <QHBoxLayout> <QPainter> <QPixmap>)
function(zynk_qt_pch_donor donor kind)
  if(TARGET ${donor})
    return()
  endif()
  find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets)
  if(kind STREQUAL "EXECUTABLE")
    add_executable(${donor} ${PROJECT_SOURCE_DIR}/cmake/TestPch.cpp)
    # Not QTest: it defines the test folder per folder, which would make the
    # set serve one folder only.
    target_link_libraries(${donor} PRIVATE Qt6::Widgets GTest::gtest GTest::gmock Threads::Threads)
    target_compile_options(${donor} PRIVATE ${ZYNK_TEST_CODE_OPTIONS})
    target_precompile_headers(${donor} PRIVATE ${ZYNK_TEST_PCH_HEADERS} ${ZYNK_PCH_QT})
  elseif(kind STREQUAL "WIDGETS")
    add_library(${donor} STATIC ${PROJECT_SOURCE_DIR}/cmake/TestPch.cpp)
    target_link_libraries(${donor} PRIVATE Qt6::Widgets)
    target_precompile_headers(${donor} PRIVATE ${ZYNK_PCH_STD} ${ZYNK_PCH_QT})
  else()
    add_library(${donor} STATIC ${PROJECT_SOURCE_DIR}/cmake/TestPch.cpp)
    target_link_libraries(${donor} PRIVATE Qt6::Core)
    target_precompile_headers(${donor} PRIVATE ${ZYNK_PCH_STD} ${ZYNK_PCH_QTCORE})
  endif()
endfunction()

# Shared fixture images land here, one file (or folder) per fixture.
set(ZYNK_FIXTURE_DIR ${PROJECT_BINARY_DIR}/fixtures)

# The precompiled GoogleTest headers every test program reuses. A program
# of its own, so that they are made with the flags test programs compile with.
if(ZYNK_TESTS AND NOT ZYNK_FUZZ)
  add_executable(zynk_test_pch ${CMAKE_CURRENT_LIST_DIR}/TestPch.cpp)
  target_link_libraries(zynk_test_pch PRIVATE GTest::gtest GTest::gmock Threads::Threads)
  target_compile_options(zynk_test_pch PRIVATE ${ZYNK_TEST_CODE_OPTIONS})
  set(ZYNK_TEST_PCH_HEADERS <gtest/gtest.h> <gmock/gmock.h> ${ZYNK_PCH_STD})
  target_precompile_headers(zynk_test_pch PRIVATE ${ZYNK_TEST_PCH_HEADERS})
endif()

# One GoogleTest binary; each TEST becomes its own ctest entry at test time.
# FIXTURES names shared fixture images (zynk_image_fixture) the binary's tests
# read: ctest makes them before the first of those tests runs.
function(zynk_test name)
  if(NOT ZYNK_TESTS OR ZYNK_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;FIXTURES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # Libraries may add test-only pieces to the programs marked here (bio: its log folder).
  set_target_properties(${name} PROPERTIES ZYNK_TEST ON)
  zynk_unity(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_options(${name} PRIVATE ${ZYNK_TEST_CODE_OPTIONS})
  # GoogleTest's headers cost a test file more than its own code: they are
  # parsed once for all test programs. Qt compiles its users position
  # independent (-fPIC), which a header set made with -fPIE does not serve:
  # those programs share a second set, made with Qt's flags.
  if(ARG_DEPS MATCHES "Qt6::")
    # Qt's own headers cost those programs as much again as GoogleTest's.
    zynk_qt_pch_donor(zynk_test_pch_qt EXECUTABLE)
    target_precompile_headers(${name} REUSE_FROM zynk_test_pch_qt)
  else()
    target_precompile_headers(${name} REUSE_FROM zynk_test_pch)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # A message with no text that a program under test shows or logs stops it
  # (the message module's strict mode): no test passes over one unseen.
  set(props TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "ZYNK_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      ENVIRONMENT_MODIFICATION "ZVOSSEL_STRICT=set:1")
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  if(ARG_FIXTURES)
    # gtest_discover_tests drops list-valued properties, so a script that
    # ctest includes after the discovery sets them on every discovered test.
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_fixtures.cmake)
    file(WRITE ${script}
         "foreach(t IN LISTS ${name}_TESTS)\n"
         "  set_tests_properties(\"\${t}\" PROPERTIES FIXTURES_REQUIRED \"${ARG_FIXTURES}\")\n"
         "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endfunction()

# A fixture image shared read-only by the tests of a run, named NAME and made
# once per run by its recipe: COMMAND is a program and its arguments, "@OUT@"
# among them the path it creates (a file, or a folder of images). TOOLS are
# checked first (a missing one is named with its package), NEEDS lists
# facilities (root, loop, fuse). Tests reach it with testrig::SharedImage(NAME)
# once their zynk_test lists it in FIXTURES; a cleanup test fails the run if a
# test changed it.
function(zynk_image_fixture name)
  if(NOT ZYNK_TESTS OR ZYNK_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "COMMAND;TOOLS;NEEDS" ${ARGN})
  if(NOT ARG_COMMAND)
    message(FATAL_ERROR "zynk_image_fixture(${name}): COMMAND is required")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(options "")
  foreach(tool IN LISTS ARG_TOOLS)
    list(APPEND options "--tool=${tool}")
  endforeach()
  foreach(need IN LISTS ARG_NEEDS)
    list(APPEND options "--needs=${need}")
  endforeach()
  add_test(NAME fixture.${name}
           COMMAND zynk-fixture make ${name} ${ZYNK_FIXTURE_DIR} ${options} -- ${ARG_COMMAND})
  set_tests_properties(fixture.${name} PROPERTIES FIXTURES_SETUP ${name} TIMEOUT ${ARG_TIMEOUT}
                       LABELS fixture ENVIRONMENT "ZYNK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  add_test(NAME fixture.${name}.unchanged COMMAND zynk-fixture check ${name} ${ZYNK_FIXTURE_DIR})
  set_tests_properties(fixture.${name}.unchanged PROPERTIES FIXTURES_CLEANUP ${name} TIMEOUT 120 LABELS fixture)
endfunction()

# A libFuzzer target. CORPUS names a folder in the repository whose files seed
# the fuzz build's run; in the test build the same sources, with a small driver
# in place of libFuzzer, replay that corpus as one test. SHARED_API: the
# target links libzynkapi.so beside the driver (see FuzzSharedApi.cpp).
# In the fuzz build, `zynk_fuzzers` builds the targets and what they link,
# none of the programs no target needs.
set_property(GLOBAL PROPERTY ZYNK_FUZZERS "")
if(ZYNK_FUZZ AND NOT TARGET zynk_fuzzers)
  add_custom_target(zynk_fuzzers)
endif()
function(zynk_fuzzer name)
  cmake_parse_arguments(ARG "SHARED_API" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_CORPUS OR NOT IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${ARG_CORPUS})
    message(FATAL_ERROR "fuzz target ${name} needs a committed CORPUS folder")
  endif()
  if(ZYNK_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    if(ARG_SHARED_API)
      target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/FuzzSharedApi.cpp)
    endif()
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(zynk_fuzzers ${name})
    set_property(GLOBAL APPEND PROPERTY ZYNK_FUZZERS "${name}|${ARG_CORPUS}")
    get_property(list GLOBAL PROPERTY ZYNK_FUZZERS)
    string(REPLACE ";" "\n" text "${list}")
    file(WRITE ${PROJECT_BINARY_DIR}/fuzzers.txt "${text}\n")
  elseif(ZYNK_TESTS)
    # One replay driver object serves every target.
    if(NOT TARGET zynk_fuzz_replay)
      add_library(zynk_fuzz_replay OBJECT ${PROJECT_SOURCE_DIR}/cmake/FuzzReplay.cpp)
    endif()
    add_executable(${name} ${ARG_SOURCES} $<TARGET_OBJECTS:zynk_fuzz_replay>)
    set_target_properties(${name} PROPERTIES ZYNK_TEST ON)  # see zynk_test
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    add_test(NAME ${name}.corpus COMMAND ${name} ${PROJECT_SOURCE_DIR}/${ARG_CORPUS})
    set_tests_properties(${name}.corpus PROPERTIES TIMEOUT 120 LABELS fuzz-corpus)
  endif()
endfunction()

# A Google Benchmark program, run by `make bench`.
function(zynk_bench name)
  if(NOT ZYNK_BENCH OR NOT benchmark_FOUND OR ZYNK_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench-bin)
endfunction()
