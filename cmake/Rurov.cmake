# Shared build settings for every RUROV target.

add_library(rurov_options INTERFACE)
target_compile_options(rurov_options INTERFACE -Wall -Wextra)
if(RUROV_WERROR)
  target_compile_options(rurov_options INTERFACE -Werror)
endif()
if(RUROV_SANITIZE)
  # Without the vptr check: the desktop program exports every symbol (GTK's
  # gmodule links with --export-dynamic), so WebKit's JavaScriptCore binds to
  # the program's instrumented copies of libstdc++'s inline helpers (such as
  # shared_ptr's release) and the check then fails on JavaScriptCore's own
  # objects, whose types it cannot know. The rest of UBSan and ASan stay.
  target_compile_options(rurov_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(rurov_options INTERFACE -fsanitize=address,undefined -fno-sanitize=vptr)
endif()

# clang before 16 cannot read libstdc++ 12's <expected>; cmake/compat supplies
# it then (see the header).
include(CheckCXXSourceCompiles)
check_cxx_source_compiles([[
#include <expected>
int main() { std::expected<int, int> e = 1; return *e - 1; }
]] RUROV_HAVE_STD_EXPECTED)
if(NOT RUROV_HAVE_STD_EXPECTED)
  target_include_directories(rurov_options SYSTEM BEFORE INTERFACE ${PROJECT_SOURCE_DIR}/cmake/compat)
endif()

find_package(Threads REQUIRED)

# rurov_library(<name> [DEPS ...] [PRIVATE_DEPS ...])
#   Target <name> (alias rurov::<name without "rurov-">) from every .cpp under
#   src/. Only include/ is public, so headers in src/ stay private.
function(rurov_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(RUROV_FUZZ AND DEFINED RUROV_FUZZ_SOURCES_${name})
    # The fuzz build compiles only the files its targets link (fuzz/sources.cmake).
    list(TRANSFORM RUROV_FUZZ_SOURCES_${name} PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/src/
         OUTPUT_VARIABLE sources)
    list(TRANSFORM sources APPEND .cpp)
  endif()
  if(NOT sources)
    # A library whose first sources have not landed yet.
    set(empty ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${empty} "")
    set(sources ${empty})
  endif()
  add_library(${name} STATIC ${sources})
  string(REPLACE "rurov-" "" short ${name})
  add_library(rurov::${short} ALIAS ${name})
  target_include_directories(${name}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC rurov_options ${ARG_DEPS} Threads::Threads
                                PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# rurov_tests(<name> [DEPS ...])
#   One GoogleTest executable from every .cpp under tests/, each test case
#   registered with ctest. RUROV_TEST_DATA_DIR points at tests/data. Tests
#   may include the library's private headers in src/.
function(rurov_tests name)
  if(NOT RUROV_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests
                                             ${CMAKE_CURRENT_SOURCE_DIR}/src
                                             ${PROJECT_SOURCE_DIR}/testing/include)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} rurov_options
                        GTest::gtest GTest::gmock GTest::gtest_main)
  # ctest starts the executable once per test: linked at fixed addresses it
  # has no relocations to apply at each start (a third of an instrumented
  # test executable's start-up).
  target_link_options(${name} PRIVATE -no-pie)
  # The test files are a Debug build's biggest compiles (three fifths of its
  # compile time): they are compiled without optimisation, in well under half
  # the time, while the libraries they test keep the build's level.
  target_compile_options(${name} PRIVATE $<$<CONFIG:Debug>:-O0>)
  target_compile_definitions(${name} PRIVATE
    RUROV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    RUROV_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
    RUROV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 600)
endfunction()
