# Read by cpack before it builds each package (CPACK_PROJECT_CONFIG_FILE):
# the time stamps of every package, and what goes into which.
include(${CPACK_ROWQUILL_SOURCE_DIR}/cmake/cpack-time.cmake)

if(CPACK_INSTALLED_DIRECTORIES)
  # The source tarball: the tree itself, as the builder checked it out.
  # Making it reproducible is not this file's business: the release's
  # source is its commit, and `git archive` gives the same tarball of it
  # anywhere.
  set(CPACK_POST_BUILD_SCRIPTS "")
  # A tree or build folder whose path cpack's globs cannot take (see
  # CMakeLists.txt): the tree is read through a link, and packed in a
  # folder of the temporary folder. The link is replaced, never followed
  # for removal.
  if(CPACK_ROWQUILL_SOURCE_STAGE)
    set(stage ${CPACK_ROWQUILL_SOURCE_STAGE})
    file(MAKE_DIRECTORY ${stage})
    file(REMOVE ${stage}/tree)
    file(CREATE_LINK ${CPACK_ROWQUILL_SOURCE_DIR} ${stage}/tree SYMBOLIC)
    set(CPACK_TOPLEVEL_DIRECTORY ${stage}/${CPACK_GENERATOR})
    set(CPACK_TEMPORARY_DIRECTORY ${CPACK_TOPLEVEL_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME})
    set(CPACK_TEMPORARY_INSTALL_DIRECTORY ${CPACK_TEMPORARY_DIRECTORY})
  endif()
elseif(CPACK_GENERATOR STREQUAL "DEB")
  # The .deb holds the program and the manual, and Debian's copyright and
  # changelog in the place of the plain install's documents.
  set(CPACK_INSTALL_CMAKE_PROJECTS
    ${CPACK_ROWQUILL_BINARY_DIR} rowquill program /
    ${CPACK_ROWQUILL_BINARY_DIR} rowquill debian /)
endif()
