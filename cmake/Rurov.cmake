# Shared build settings for every RUROV target.

add_library(rurov_options INTERFACE)
target_compile_options(rurov_options INTERFACE -Wall -Wextra)
if(RUROV_WERROR)
  target_compile_options(rurov_options INTERFACE -Werror)
endif()
if(RUROV_SANITIZE)
  target_compile_options(rurov_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(rurov_options INTERFACE -fsanitize=address,undefined)
endif()

# rurov_add_library(<name> SOURCES ... [DEPS ...])
#   Creates target <name> with alias rurov::<name minus "rurov-">. Only include/ is public.
function(rurov_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  string(REPLACE "rurov-" "" short ${name})
  add_library(rurov::${short} ALIAS ${name})
  target_include_directories(${name}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE rurov_options ${ARG_PRIVATE_DEPS})
  # Sanitizer flags must reach consumers' link lines too.
  target_link_libraries(${name} INTERFACE rurov_options)
endfunction()

# rurov_add_tests(<name> SOURCES ... [DEPS ...])
#   One GoogleTest executable per library, each test case registered with ctest.
#   RUROV_SOURCE_DIR and RUROV_TEST_DATA_DIR are compiled in for fixtures.
function(rurov_add_tests name)
  if(NOT RUROV_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} rurov_options GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    RUROV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    RUROV_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data"
    RUROV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()
