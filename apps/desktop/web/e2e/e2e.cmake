# Browser tests of the built page: playwright-core drives Debian's chromium
# (scripts/setup.sh installs it; no browser is ever downloaded) against
# dist/ with the stand-in shell and its stand-in core (src/stand_in/shell.ts).
# Screenshots of the views go to build/screenshots/ at the source
# root, kept as CI artefacts. One browser at a time, started early (the
# cost) so that the chain of them does not become the run's tail.
if(RUROV_TESTS)
  find_program(RUROV_NODE node REQUIRED)
  foreach(suite main_road frame views details lists tooltips chunks)
    add_test(NAME rurov-web.e2e.${suite}
      COMMAND ${RUROV_NODE} --test ${CMAKE_CURRENT_LIST_DIR}/${suite}.test.mjs
      WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/..)
    set_tests_properties(rurov-web.e2e.${suite} PROPERTIES
      TIMEOUT 600
      RESOURCE_LOCK chromium
      COST 500
      ENVIRONMENT "RUROV_WEB_DIST=${RUROV_WEB_DIST};RUROV_SCREENSHOT_DIR=${CMAKE_SOURCE_DIR}/build/screenshots")
  endforeach()
endif()
