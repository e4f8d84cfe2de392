# Runs `npm ci` in WEB_DIR when node_modules is missing or older than the
# lock file; otherwise does nothing. Called on every build of rurov-web.
set(marker "${WEB_DIR}/node_modules/.package-lock.json")
set(lock "${WEB_DIR}/package-lock.json")
if(EXISTS "${marker}" AND NOT "${lock}" IS_NEWER_THAN "${marker}")
  return()
endif()
message(STATUS "rurov-web: npm ci")
execute_process(COMMAND "${NPM}" ci --no-audit --no-fund
  WORKING_DIRECTORY "${WEB_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "rurov-web: npm ci failed (${rc})")
endif()
# npm ci may keep the marker's old time when nothing changed; touch it so the
# check above stays quiet until the lock changes again.
file(TOUCH "${marker}")
