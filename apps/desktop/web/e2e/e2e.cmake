# Browser tests of the built page: playwright-core drives Debian's chromium
# (scripts/setup.sh installs it; no browser is ever downloaded) against
# dist/ with the stand-in shell and its stand-in core (src/stand_in/shell.ts).
# Screenshots of the views go to build/screenshots/ at the source
# root, kept as CI artefacts. Each file has a browser profile of its own and
# serves the page without a port, so they run side by side; they start early
# (the cost) so that none of them becomes the run's tail.
if(RUROV_TESTS)
  find_program(RUROV_NODE node REQUIRED)
  # The stand-in shell is bundled once per run, into the build folder, for
  # every test file (run alone, a file bundles it itself).
  set(stand_in_bundle ${CMAKE_CURRENT_BINARY_DIR}/e2e/stand_in_shell.js)
  add_test(NAME rurov-web.e2e.bundle
    COMMAND ${RUROV_NODE} ${CMAKE_CURRENT_LIST_DIR}/stand_in_bundle.mjs ${stand_in_bundle}
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/..)
  set_tests_properties(rurov-web.e2e.bundle PROPERTIES
    TIMEOUT 300
    COST 600
    FIXTURES_SETUP rurov-web-stand-in)
  foreach(suite main_road frame views details lists tooltips chunks)
    add_test(NAME rurov-web.e2e.${suite}
      COMMAND ${RUROV_NODE} --test ${CMAKE_CURRENT_LIST_DIR}/${suite}.test.mjs
      WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/..)
    set_tests_properties(rurov-web.e2e.${suite} PROPERTIES
      TIMEOUT 600
      COST 500
      FIXTURES_REQUIRED rurov-web-stand-in
      ENVIRONMENT "RUROV_WEB_DIST=${RUROV_WEB_DIST};RUROV_SCREENSHOT_DIR=${CMAKE_SOURCE_DIR}/build/screenshots;RUROV_STAND_IN_BUNDLE=${stand_in_bundle}")
  endforeach()
endif()
