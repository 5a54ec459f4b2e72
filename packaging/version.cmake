# The package's version and date, from git when the source is a checkout,
# computed when CMake configures the build (scripts/package always does).
#
# Every commit gets its own version, one that sorts above the versions of
# the commits before it, so that a rebuilt package upgrades the installed
# one instead of being "already the newest version":
#   git describe      package version
#   v0.2.0            0.2.0
#   v0.2.0-5-g1a2b3c  0.2.0+git5.1a2b3c     5 commits after the tag
#   1a2b3c (no tag)   0.1.0+git40.1a2b3c    the project's version, 40 commits in all
# A build with uncommitted changes gets ".dirty" on top. "+" sorts after the
# bare version, so 0.1.0+git40.1a2b3c is an upgrade from 0.1.0, and the
# commit count (not the hash) decides between two builds.
#
# Sets DUNECRAWL_PACKAGE_VERSION, DUNECRAWL_PACKAGE_DATE (RFC 5322, for the
# Debian changelog), DUNECRAWL_PACKAGE_DAY (YYYY-MM-DD, for the manual
# page), DUNECRAWL_PACKAGE_COMMIT and DUNECRAWL_MAINTAINER.

set(DUNECRAWL_MAINTAINER "dunecrawl developers <packaging@dunecrawl.org>")

set(DUNECRAWL_PACKAGE_VERSION ${PROJECT_VERSION})
set(DUNECRAWL_PACKAGE_COMMIT "an unknown commit")
# Outside a checkout, the time of the build, or SOURCE_DATE_EPOCH when set.
string(TIMESTAMP DUNECRAWL_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP DUNECRAWL_PACKAGE_DAY "%Y-%m-%d" UTC)

find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --always --dirty --abbrev=7 --match "v[0-9]*"
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE describe
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE describe_failed ERROR_QUIET)
endif()
if(GIT_FOUND AND NOT describe_failed)
  set(dirty "")
  if(describe MATCHES "-dirty$")
    set(dirty .dirty)
    string(REGEX REPLACE "-dirty$" "" describe "${describe}")
  endif()
  if(describe MATCHES "^v([0-9][0-9A-Za-z.~]*)-([0-9]+)-g([0-9a-f]+)$")
    set(DUNECRAWL_PACKAGE_VERSION "${CMAKE_MATCH_1}+git${CMAKE_MATCH_2}.${CMAKE_MATCH_3}${dirty}")
  elseif(describe MATCHES "^v([0-9][0-9A-Za-z.~]*)$")
    set(DUNECRAWL_PACKAGE_VERSION "${CMAKE_MATCH_1}")
    if(dirty)
      string(APPEND DUNECRAWL_PACKAGE_VERSION "+dirty")
    endif()
  elseif(describe MATCHES "^[0-9a-f]+$")
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE count OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    set(DUNECRAWL_PACKAGE_VERSION "${PROJECT_VERSION}+git${count}.${describe}${dirty}")
  else()
    message(FATAL_ERROR "git describe gave \"${describe}\", which has no package version")
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --abbrev=7 --format=%cD%n%cs%n%h WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE dates OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" dates "${dates}")
  list(GET dates 0 DUNECRAWL_PACKAGE_DATE)
  list(GET dates 1 DUNECRAWL_PACKAGE_DAY)
  list(GET dates 2 DUNECRAWL_PACKAGE_COMMIT)
endif()
message(STATUS "Package version: ${DUNECRAWL_PACKAGE_VERSION}")
