# Run by cpack after it made the Windows ZIP, the source archive or the Debian package: packs it
# again or mends it with repack_archive.py, so that a rebuild of the same commit anywhere gives
# the same bytes.
cmake_policy(VERSION 3.22...3.25)
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  # cpack_generators.cmake has said why.
  return()
endif()
find_program(python NAMES python3 python NO_CACHE)
if(NOT python)
  message(WARNING "python3 is not installed (apt-get install python3): ${CPACK_PACKAGE_FILES} "
                  "keep the order, owners and times of this build, and a rebuild differs")
  return()
endif()
foreach(archive IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND "${python}" "${CMAKE_CURRENT_LIST_DIR}/repack_archive.py" "${archive}"
                          "$ENV{SOURCE_DATE_EPOCH}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "repack_archive.py failed on ${archive}")
  endif()
endforeach()
