# The one time stamp that every file of a release carries, so that two
# builds of the same source give the same bytes:
#   include(cmake/source-date-epoch.cmake)
#   source_date_epoch(<source dir> <variable>)
# It is SOURCE_DATE_EPOCH when the builder sets it; otherwise the time of
# the commit the source was checked out at; and in a source tree without
# git, such as an unpacked tarball, the date of the latest release in
# CHANGELOG.md (at midnight UTC), which the tree itself carries.

# Seconds since 1970-01-01 for a date in the Gregorian calendar
# (Howard Hinnant's days_from_civil).
function(source_date_epoch_of_day year month day out)
  if(month LESS_EQUAL 2)
    math(EXPR year "${year} - 1")
    math(EXPR month "${month} + 9")
  else()
    math(EXPR month "${month} - 3")
  endif()
  math(EXPR era "${year} / 400")
  math(EXPR year_of_era "${year} - ${era} * 400")
  math(EXPR day_of_year "(153 * ${month} + 2) / 5 + ${day} - 1")
  math(EXPR day_of_era
    "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
  math(EXPR seconds "(${era} * 146097 + ${day_of_era} - 719468) * 86400")
  set(${out} ${seconds} PARENT_SCOPE)
endfunction()

function(source_date_epoch source_dir out)
  if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
      message(FATAL_ERROR "SOURCE_DATE_EPOCH='$ENV{SOURCE_DATE_EPOCH}' is not a number of seconds")
    endif()
    set(${out} "$ENV{SOURCE_DATE_EPOCH}" PARENT_SCOPE)
    set(${out}_FROM "SOURCE_DATE_EPOCH" PARENT_SCOPE)
    return()
  endif()

  # Only a repository whose top is this very source tree counts: a tarball
  # unpacked inside some other repository must not take that one's commit.
  # safe.directory: a checkout that belongs to another user (a build as
  # an ordinary user of root's clone) still tells its commit; and no
  # signature check, whatever the builder's git settings, may print
  # anything before the time.
  find_program(SOURCE_DATE_EPOCH_GIT git)
  mark_as_advanced(SOURCE_DATE_EPOCH_GIT)
  if(SOURCE_DATE_EPOCH_GIT)
    execute_process(
      COMMAND ${SOURCE_DATE_EPOCH_GIT} -c safe.directory=* -C ${source_dir}
        rev-parse --show-toplevel
      OUTPUT_VARIABLE top RESULT_VARIABLE failed
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT failed)
      get_filename_component(top "${top}" REALPATH)
      get_filename_component(here "${source_dir}" REALPATH)
      if(top STREQUAL here)
        execute_process(
          COMMAND ${SOURCE_DATE_EPOCH_GIT} -c safe.directory=* -C ${source_dir}
            log -1 --no-show-signature --format=%ct
          OUTPUT_VARIABLE seconds RESULT_VARIABLE failed
          OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        if(NOT failed AND seconds MATCHES "^[0-9]+$")
          set(${out} ${seconds} PARENT_SCOPE)
          set(${out}_FROM "the commit's time" PARENT_SCOPE)
          return()
        endif()
      endif()
    endif()
  endif()

  file(STRINGS "${source_dir}/CHANGELOG.md" releases ENCODING UTF-8
    REGEX "^## [^ ]+ \\([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]\\)$")
  if(NOT releases)
    message(FATAL_ERROR "${source_dir}/CHANGELOG.md: no release heading \"## VERSION (YYYY-MM-DD)\"")
  endif()
  # The latest release is the first one listed.
  list(GET releases 0 latest)
  string(REGEX MATCH "\\(([0-9]+)-([0-9]+)-([0-9]+)\\)$" date "${latest}")
  math(EXPR year "${CMAKE_MATCH_1}")
  math(EXPR month "1${CMAKE_MATCH_2} - 100")
  math(EXPR day "1${CMAKE_MATCH_3} - 100")
  source_date_epoch_of_day(${year} ${month} ${day} seconds)
  set(${out} ${seconds} PARENT_SCOPE)
  set(${out}_FROM "the latest release in CHANGELOG.md" PARENT_SCOPE)
endfunction()
