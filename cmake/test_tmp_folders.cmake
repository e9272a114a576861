# Empties BASE and makes one folder in it for each name of NAMES (a list):
# the temporary folders of the tests (see ot_test_temporary_folder). Like
# /tmp they may be written by every user (with the sticky bit), since some
# tests run a part as another user.
file(REMOVE_RECURSE "${BASE}")
foreach(_name IN LISTS NAMES)
  file(MAKE_DIRECTORY "${BASE}/${_name}")
  if(NOT CMAKE_HOST_WIN32)
    execute_process(COMMAND chmod 1777 "${BASE}/${_name}" COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
