# Run by cpack before it packs the source archive: leaves in the staged copy of the source
# exactly the files that git tracks, whatever else lies in the working tree, and the file
# SOURCE_DATE_EPOCH.
cmake_policy(VERSION 3.22...3.25)
set(src "${CPACK_NOISEDIFF_SOURCE_DIR}")
set(stage "${CPACK_TEMPORARY_DIRECTORY}")
# The time of the commit, for packages built from the unpacked archive, which has no git to ask
# (cpack_generators.cmake).
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  file(WRITE "${stage}/SOURCE_DATE_EPOCH" "$ENV{SOURCE_DATE_EPOCH}\n")
endif()
if(NOT EXISTS "${src}/.git")
  # An unpacked source archive: it holds the tracked files and nothing else already.
  return()
endif()
find_program(git git)
if(NOT git)
  message(FATAL_ERROR "git is needed to tell the tracked files of ${src}")
endif()
execute_process(COMMAND "${git}" -c core.quotePath=false -C "${src}" ls-files
                OUTPUT_VARIABLE tracked RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "git ls-files failed in ${src}")
endif()
string(REPLACE "\n" ";" tracked "${tracked}")

file(GLOB_RECURSE staged LIST_DIRECTORIES false RELATIVE "${stage}" "${stage}/*")
foreach(file IN LISTS staged)
  if(NOT file IN_LIST tracked AND NOT file STREQUAL "SOURCE_DATE_EPOCH")
    file(REMOVE "${stage}/${file}")
  endif()
endforeach()
# Folders left empty held only untracked files; the deepest come first.
file(GLOB_RECURSE folders LIST_DIRECTORIES true "${stage}/*")
list(SORT folders ORDER DESCENDING)
foreach(folder IN LISTS folders)
  if(IS_DIRECTORY "${folder}")
    file(GLOB content "${folder}/*" "${folder}/.*")
    if(NOT content)
      file(REMOVE_RECURSE "${folder}")
    endif()
  endif()
endforeach()
