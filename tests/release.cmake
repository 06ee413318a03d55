# The release scripts' values, which two release builds would get wrong
# alike, so that the rebuild comparison of .ci/run cannot see them: each
# test builds the packages from a copy of the source tree as the README
# does, in a folder of its own, and is skipped (status 77) where a tool it
# needs is missing. The packages do not follow this build's options, so
# the sanitizer build and the builds for another CPU leave them to the
# plain one.
if(ROWQUILL_SANITIZE OR CMAKE_CROSSCOMPILING)
  return()
endif()
# Python 3.7 or later (RHEL 8's python3 is 3.6).
find_package(Python3 3.7 COMPONENTS Interpreter)
foreach(case IN ITEMS deb_commit deb_changelog zip)
  if(CMAKE_VERSION VERSION_LESS 3.19)
    add_test(NAME release_${case} COMMAND ${CMAKE_COMMAND} -E echo
      "skipped: CMake ${CMAKE_VERSION} runs no script after cpack (CPACK_POST_BUILD_SCRIPTS, 3.19), which makes the packages reproducible")
    set_tests_properties(release_${case} PROPERTIES SKIP_REGULAR_EXPRESSION "^skipped: ")
  elseif(Python3_Interpreter_FOUND)
    add_test(NAME release_${case}
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/release_test.py ${case}
        --source ${PROJECT_SOURCE_DIR} --work ${CMAKE_CURRENT_BINARY_DIR}/release_${case}
        --cmake ${CMAKE_COMMAND} --cpack ${CMAKE_CPACK_COMMAND})
    set_tests_properties(release_${case} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
  else()
    add_test(NAME release_${case} COMMAND ${CMAKE_COMMAND} -E echo "skipped: no python3 of 3.7 or later is installed")
    set_tests_properties(release_${case} PROPERTIES SKIP_REGULAR_EXPRESSION "^skipped: ")
  endif()
endforeach()
