# The Windows program under wine, asked for by -DROWQUILL_WINE_TESTS=ON
# (the README's test command asks): one test that builds the 64-bit
# program with mingw-w64 and runs tests/wine_smoke.py on it on both code
# pages, skipped (status 77) where mingw-w64, wine or a locale is missing.
# It is off otherwise: a packager's build does not start wine.
option(ROWQUILL_WINE_TESTS "Build the Windows program and test it under wine" OFF)
if(NOT ROWQUILL_WINE_TESTS OR ROWQUILL_SANITIZE OR CMAKE_CROSSCOMPILING)
  return()
endif()
find_package(Python3 3.7 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
  add_test(NAME wine_smoke COMMAND ${CMAKE_COMMAND} -E echo "skipped: no python3 of 3.7 or later is installed")
  set_tests_properties(wine_smoke PROPERTIES SKIP_REGULAR_EXPRESSION "^skipped: ")
  return()
endif()
add_test(NAME wine_smoke
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/wine_tests.py
    --source ${PROJECT_SOURCE_DIR} --work ${CMAKE_CURRENT_BINARY_DIR}/wine --cmake ${CMAKE_COMMAND})
# Alone: its rows, and the suite's, that wait for a stop or a console are
# timed against a machine that the other is not loading meanwhile.
set_tests_properties(wine_smoke PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 3000 RUN_SERIAL TRUE)
