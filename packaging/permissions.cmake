# Run by cpack before it packs any package: the staged files get the permissions that git keeps,
# 0755 for folders and executables and 0644 for the rest, whatever the builder's umask made of
# them, so that a rebuild gives the same package.
cmake_policy(VERSION 3.22...3.25)
file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
set(open_folder OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
foreach(path IN LISTS staged)
  if(IS_SYMLINK "${path}")
    continue()
  elseif(IS_DIRECTORY "${path}")
    file(CHMOD "${path}" PERMISSIONS ${open_folder})
  else()
    # Executable for anyone, if executable for its owner.
    execute_process(COMMAND test -x "${path}" RESULT_VARIABLE executable)
    if(executable EQUAL 0)
      file(CHMOD "${path}" PERMISSIONS ${open_folder})
    else()
      file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
  endif()
endforeach()
