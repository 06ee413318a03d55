# Read by cpack before it builds a package (CPACK_PROJECT_CONFIG_FILE):
# every time stamp in the packages is the one that source-date-epoch.cmake
# finds. It goes into cpack's own environment, so that strip, dpkg-deb and
# the archive writers that cpack runs all see the same time, and into
# CPACK_ROWQUILL_SOURCE_DATE_EPOCH for reproducible-package.cmake.
include(${CPACK_ROWQUILL_SOURCE_DIR}/cmake/source-date-epoch.cmake)
source_date_epoch(${CPACK_ROWQUILL_SOURCE_DIR} CPACK_ROWQUILL_SOURCE_DATE_EPOCH)
if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL CPACK_ROWQUILL_SOURCE_DATE_EPOCH)
  message(STATUS "Time stamps: ${CPACK_ROWQUILL_SOURCE_DATE_EPOCH}, ${CPACK_ROWQUILL_SOURCE_DATE_EPOCH_FROM}")
  set(ENV{SOURCE_DATE_EPOCH} ${CPACK_ROWQUILL_SOURCE_DATE_EPOCH})
endif()
