# Run by CPack after it has made the packages (CPACK_POST_BUILD_SCRIPTS).
foreach(file IN LISTS CPACK_PACKAGE_FILES)
  if(file MATCHES "\\.ddeb$")
    execute_process(COMMAND ${CPACK_TALVENOR_FINISH_DBGSYM} ${file} RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "could not finish ${file}")
    endif()
  endif()
endforeach()
