# Configures the project in a scratch directory with one site address after
# another. A bad one must stop the configuration at its own check. A good one
# passes that check; configuration then stops at the itch.io address, made
# bad on purpose and checked after it, so no case configures in full.

set(bad
  "http://example.org"
  "http://example.org/"
  "https://talvenor.org"
  "https:///"
  "ftp://talvenor.org/"
  "talvenor.org/"
  ""
  "https://talvenor.org/?page=/"
  "http://127.0.0.1.example.org/"
  "https://talvenor.org/a b/"
  "https://talvenor.org/\"/")
set(good
  "https://talvenor.org/"
  "https://example.org/talvenor/"
  "http://127.0.0.1/"
  "http://127.0.0.1:8765/")

file(REMOVE_RECURSE "${WORK}")
set(failures "")

function(configure address out_result out_output)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${WORK}" -G "${GENERATOR}"
            "-DTALVENOR_SITE_URL=${address}" "-DTALVENOR_ITCH_API=not an address"
            -DTALVENOR_TESTS=OFF -DTALVENOR_BENCH=OFF
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${out_result} "${result}" PARENT_SCOPE)
  set(${out_output} "${output}" PARENT_SCOPE)
endfunction()

foreach(address IN LISTS bad)
  configure("${address}" result output)
  if(result EQUAL 0 OR NOT output MATCHES "TALVENOR_SITE_URL must be")
    list(APPEND failures "accepted [${address}]")
  endif()
endforeach()
foreach(address IN LISTS good)
  configure("${address}" result output)
  if(output MATCHES "TALVENOR_SITE_URL must be" OR NOT output MATCHES "TALVENOR_ITCH_API must be")
    list(APPEND failures "refused [${address}]")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK}")
if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
