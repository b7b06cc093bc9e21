# Read by cpack once for each generator. The Linux packages share the tool; each carries the
# documentation in its own system's form: a Debian copyright file, changelog and gzip manual,
# or LICENSE, CHANGELOG.md and the plain manual, which rpmbuild compresses, for rpm. Archives
# (the Windows ZIP, the source archive) unpack into a folder of their own, not under /usr.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL tool man deb)
elseif(CPACK_GENERATOR STREQUAL "RPM")
  set(CPACK_COMPONENTS_ALL tool doc rpm)
  # CPack asks "rpm --suggests" whether rpmbuild takes weak dependencies, through a variable it
  # never sets (CMake 3.22 and 3.25 alike); without rpm named here it drops the Suggests tag.
  find_program(RPM_EXECUTABLE rpm)
else()
  unset(CPACK_PACKAGING_INSTALL_PREFIX)
endif()

# Only the source archive copies folders instead of installing. Git's store, the build folders
# and the benchmark's frames are skipped before copying, for speed; tracked_only.cmake then
# removes whatever else git does not track.
if(CPACK_INSTALLED_DIRECTORIES)
  string(REGEX REPLACE "([][.*+?^$()|{}\\])" "\\\\\\1" top "${CPACK_NOISEDIFF_SOURCE_DIR}")
  set(CPACK_IGNORE_FILES "^${top}/\\.git(/|$)" "^${top}/build[^/]*/" "^${top}/bench/out/")
  set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/tracked_only.cmake")
endif()

# A rebuild of the same commit, in any folder and at any time, gives the same bytes. Every time
# in a package is SOURCE_DATE_EPOCH, which CPack's archives, rpmbuild (the build time and the
# files' times), strip (the time stamp of a Windows executable) and Python's byte code honour.
# Unless the caller sets it, it is the time of the source's last commit, or, in an unpacked
# source archive, the one that the archive carries in its file SOURCE_DATE_EPOCH.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "")
  if(EXISTS "${CPACK_NOISEDIFF_SOURCE_DIR}/.git")
    find_program(git git NO_CACHE)
    if(git)
      execute_process(COMMAND "${git}" -C "${CPACK_NOISEDIFF_SOURCE_DIR}" log -1 --format=%ct
                      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
  elseif(EXISTS "${CPACK_NOISEDIFF_SOURCE_DIR}/SOURCE_DATE_EPOCH")
    file(STRINGS "${CPACK_NOISEDIFF_SOURCE_DIR}/SOURCE_DATE_EPOCH" epoch LIMIT_COUNT 1)
  endif()
  if(epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  else()
    message(WARNING "No time of a commit for ${CPACK_NOISEDIFF_SOURCE_DIR} (no git, no commit, no "
                    "file SOURCE_DATE_EPOCH): the package takes this build's times, and a rebuild differs")
  endif()
endif()
list(APPEND CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/permissions.cmake")
# CPack packs an archive's files in the order in which the file system lists them, with the
# owner of whoever builds and, in a ZIP, the local time, and gives the members of a Debian
# package the builder's permissions: packed again or mended without them.
if(CPACK_GENERATOR MATCHES "^(ZIP|TGZ|DEB)$")
  list(APPEND CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/repack_archive.cmake")
endif()
