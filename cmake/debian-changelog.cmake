# Writes the Debian changelog of the package from CHANGELOG.md, so that the
# two cannot drift apart:
#   cmake -DIN=CHANGELOG.md -DOUT=changelog -DPACKAGE=rowquill
#         -DMAINTAINER="name <address>" -P cmake/debian-changelog.cmake
# CHANGELOG.md is read as: "## VERSION (YYYY-MM-DD)" starts a release,
# "### Title" a group of "- " items (continued by lines indented two
# blanks), anything else is a paragraph. Its lines are kept short enough
# for the deeper indentation here to stay within 80 columns.
foreach(var IN ITEMS IN OUT PACKAGE MAINTAINER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "debian-changelog.cmake needs -D${var}=...")
  endif()
endforeach()

# dpkg wants an RFC 5322 date with its day of the week (Sakamoto's method).
function(rfc_date iso out)
  if(NOT iso MATCHES "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
    message(FATAL_ERROR "${IN}: release date '${iso}' is not YYYY-MM-DD")
  endif()
  set(year ${CMAKE_MATCH_1})
  math(EXPR month "1${CMAKE_MATCH_2} - 100")
  math(EXPR day "1${CMAKE_MATCH_3} - 100")
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  math(EXPR index "${month} - 1")
  list(GET offsets ${index} offset)
  set(y ${year})
  if(month LESS 3)
    math(EXPR y "${y} - 1")
  endif()
  math(EXPR weekday "(${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + ${offset} + ${day}) % 7")
  set(days Sun Mon Tue Wed Thu Fri Sat)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET days ${weekday} dayname)
  list(GET months ${index} monthname)
  set(${out} "${dayname}, ${day} ${monthname} ${year} 00:00:00 +0000" PARENT_SCOPE)
endfunction()

file(STRINGS "${IN}" lines ENCODING UTF-8)
set(result "")
set(entry "")     # the lines of the release being read
set(trailer "")   # its closing line, once a release has begun
set(blank FALSE)  # a blank line is pending, written only before more text
set(heading FALSE) # the last line was a group's title

macro(finish_entry)
  if(NOT trailer STREQUAL "")
    string(APPEND result "${entry}\n${trailer}\n")
    set(entry "")
    set(blank FALSE)
  endif()
endmacro()

foreach(line IN LISTS lines)
  # Inline code reads as quoted text in a plain-text changelog.
  string(REPLACE "`" "\"" line "${line}")
  if(line MATCHES "^## ([^ ]+) \\(([^)]+)\\)$")
    set(version ${CMAKE_MATCH_1})
    rfc_date("${CMAKE_MATCH_2}" date)
    finish_entry()
    if(NOT result STREQUAL "")
      string(APPEND result "\n")
    endif()
    string(APPEND result "${PACKAGE} (${version}) unstable; urgency=medium\n\n")
    set(trailer " -- ${MAINTAINER}  ${date}")
  elseif(trailer STREQUAL "")
    # The title of CHANGELOG.md, before the first release.
  elseif(line STREQUAL "")
    # A group's items follow its title directly.
    if(NOT entry STREQUAL "" AND NOT heading)
      set(blank TRUE)
    endif()
  else()
    if(blank)
      string(APPEND entry "\n")
      set(blank FALSE)
    endif()
    set(heading FALSE)
    if(line MATCHES "^### (.*)$")
      string(APPEND entry "  * ${CMAKE_MATCH_1}:\n")
      set(heading TRUE)
    elseif(line MATCHES "^- (.*)$")
      string(APPEND entry "    - ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^  (.*)$")
      string(APPEND entry "      ${CMAKE_MATCH_1}\n")
    else()
      string(APPEND entry "  ${line}\n")
    endif()
  endif()
endforeach()
finish_entry()
if(result STREQUAL "")
  message(FATAL_ERROR "${IN}: no release heading \"## VERSION (YYYY-MM-DD)\"")
endif()
file(WRITE "${OUT}" "${result}")
