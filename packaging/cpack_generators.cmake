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
