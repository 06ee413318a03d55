# Run by cpack on each package it has built (CPACK_POST_BUILD_SCRIPTS),
# before it copies the package out and writes its checksum, so that two
# builds of one commit give the same bytes whatever the folder, clock,
# umask, time zone, locale, user and file system:
# - the .deb is packed again by dpkg-deb, from a tree whose modes, owners
#   and times are fixed, with an Installed-Size counted as dpkg-gencontrol
#   counts it (cpack adds up folder sizes as the file system reports them:
#   4096 bytes each on ext4, less on tmpfs); strip-nondeterminism then sets
#   its ar headers;
# - in the .zip, strip-nondeterminism sorts the members by name and sets
#   their times, modes and owners.

# cpack copies the packages out even after an error here: none that is
# only half done may be taken for a release.
function(fail)
  file(REMOVE ${CPACK_PACKAGE_FILES})
  message(FATAL_ERROR ${ARGN})
endfunction()

set(epoch ${CPACK_ROWQUILL_SOURCE_DATE_EPOCH})
if(NOT epoch MATCHES "^[0-9]+$")
  fail("no time stamp for the packages: cpack-time.cmake was not read")
endif()
find_program(STRIP_NONDETERMINISM strip-nondeterminism)
if(NOT STRIP_NONDETERMINISM)
  fail("strip-nondeterminism is needed to make the packages reproducible "
    "(apt-get install strip-nondeterminism)")
endif()
# The tools run in the C locale and in UTC, whatever the builder's: a
# zip's DOS times are local times.
set(tool_env ${CMAKE_COMMAND} -E env LC_ALL=C TZ=UTC0 SOURCE_DATE_EPOCH=${epoch})

function(run)
  execute_process(COMMAND ${tool_env} ${ARGN} RESULT_VARIABLE failed)
  if(failed)
    string(REPLACE ";" " " command "${ARGN}")
    fail("failed (${failed}): ${command}")
  endif()
endfunction()

function(repack_deb deb)
  find_program(DPKG_DEB dpkg-deb)
  if(NOT DPKG_DEB)
    fail("dpkg-deb is needed to pack the .deb")
  endif()
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  run(${DPKG_DEB} --raw-extract ${deb} ${tree})
  # Folders and programs 755, other files 644, whatever the umask.
  run(chmod -R u=rwX,go=rX ${tree})

  # dpkg-gencontrol's count: each file by its size in KiB rounded up,
  # each folder (the top one too) as 1 KiB.
  set(kib 1)
  file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE ${tree} ${tree}/*)
  foreach(entry IN LISTS entries)
    if(entry MATCHES "^DEBIAN(/|$)")
      continue()
    endif()
    set(entry ${tree}/${entry})
    if(IS_SYMLINK ${entry})
      file(READ_SYMLINK ${entry} target)
      string(LENGTH "${target}" size)
    elseif(IS_DIRECTORY ${entry})
      math(EXPR kib "${kib} + 1")
      continue()
    else()
      file(SIZE ${entry} size)
    endif()
    math(EXPR kib "${kib} + (${size} + 1023) / 1024")
  endforeach()
  file(READ ${tree}/DEBIAN/control control)
  string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${kib}\n" fixed "${control}")
  if(fixed STREQUAL control AND NOT control MATCHES "\nInstalled-Size: ${kib}\n")
    fail("${deb}: no Installed-Size field to correct")
  endif()
  file(WRITE ${tree}/DEBIAN/control "${fixed}")

  # dpkg-deb lowers every later time to SOURCE_DATE_EPOCH and leaves the
  # earlier ones as they are. So that each file and folder comes out at
  # exactly that time, whatever clock the build ran under (faketime's
  # shifts the times that stat reports, too), all are first dated a
  # century after it.
  math(EXPR later "${epoch} + 100 * 365 * 86400")
  run(find ${tree} -exec touch --no-dereference --date=@${later} {} +)
  run(${DPKG_DEB} --root-owner-group -Zgzip --build ${tree} ${deb}.new)
  # Its ar normalizer is one to be asked for by name.
  run(${STRIP_NONDETERMINISM} --normalizers=+ar --type ar --timestamp ${epoch} ${deb}.new)
  file(RENAME ${deb}.new ${deb})
  file(REMOVE_RECURSE ${tree})
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.deb$")
    repack_deb(${package})
  elseif(package MATCHES "\\.zip$")
    run(${STRIP_NONDETERMINISM} --type zip --timestamp ${epoch} ${package})
  else()
    fail("${package}: no way known to make this kind of package reproducible")
  endif()
endforeach()
