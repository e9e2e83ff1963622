# Configures the project in a scratch directory with one setting after
# another. A bad value must stop the configuration at its own check. A good
# one passes that check; configuration then stops at the itch.io address,
# made bad on purpose and checked after the others, so no case configures in
# full. Each case is "SETTING|value"; the server address and key are set as
# a pair, the other one of the pair good.

set(key "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29")
set(bad
  "TALVENOR_SITE_URL|http://example.org"
  "TALVENOR_SITE_URL|http://example.org/"
  "TALVENOR_SITE_URL|https://talvenor.org"
  "TALVENOR_SITE_URL|https:///"
  "TALVENOR_SITE_URL|ftp://talvenor.org/"
  "TALVENOR_SITE_URL|talvenor.org/"
  "TALVENOR_SITE_URL|"
  "TALVENOR_SITE_URL|https://talvenor.org/?page=/"
  "TALVENOR_SITE_URL|http://127.0.0.1.example.org/"
  "TALVENOR_SITE_URL|https://talvenor.org/a b/"
  "TALVENOR_SITE_URL|https://talvenor.org/\"/"
  "TALVENOR_SERVER_URL|http://localhost:8765/updates"
  "TALVENOR_SERVER_URL|http://talvenor.org/updates"
  "TALVENOR_SERVER_URL|talvenor.org/updates"
  "TALVENOR_SERVER_URL|https:///updates"
  "TALVENOR_SERVER_URL|https://talvenor.org/updates?x=1"
  "TALVENOR_SERVER_URL|https://talvenor.org/updates#top"
  "TALVENOR_SERVER_URL|http://127.0.0.1.example.org/updates"
  "TALVENOR_SERVER_KEY|abcd"
  "TALVENOR_SERVER_KEY|${key}0"
  "TALVENOR_SERVER_KEY|3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da2g"
  "TALVENOR_SERVER_KEY| ${key}")
set(good
  "TALVENOR_SITE_URL|https://talvenor.org/"
  "TALVENOR_SITE_URL|https://example.org/talvenor/"
  "TALVENOR_SITE_URL|http://127.0.0.1/"
  "TALVENOR_SITE_URL|http://127.0.0.1:8765/"
  "TALVENOR_SERVER_URL|https://talvenor.org/updates"
  "TALVENOR_SERVER_URL|http://127.0.0.1:8765/updates"
  "TALVENOR_SERVER_KEY|${key}"
  "TALVENOR_SERVER_KEY|3B6A27BCCEB6A42D62A3A8D02A6F0D73653215771DE243A63AC048A18B59DA29")

file(REMOVE_RECURSE "${WORK}")
set(failures "")

function(configure case out_setting out_result out_output)
  string(FIND "${case}" "|" bar)
  string(SUBSTRING "${case}" 0 ${bar} setting)
  math(EXPR from "${bar} + 1")
  string(SUBSTRING "${case}" ${from} -1 value)
  set(settings "-DTALVENOR_SERVER_URL=https://talvenor.org/updates" "-DTALVENOR_SERVER_KEY=${key}")
  list(APPEND settings "-D${setting}=${value}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${WORK}" -G "${GENERATOR}" ${settings}
            "-DTALVENOR_ITCH_API=not an address" -DTALVENOR_TESTS=OFF -DTALVENOR_BENCH=OFF
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  file(REMOVE_RECURSE "${WORK}")
  set(${out_setting} "${setting}" PARENT_SCOPE)
  set(${out_result} "${result}" PARENT_SCOPE)
  set(${out_output} "${output}" PARENT_SCOPE)
endfunction()

foreach(case IN LISTS bad)
  configure("${case}" setting result output)
  if(result EQUAL 0 OR NOT output MATCHES "${setting} must be")
    list(APPEND failures "accepted [${case}]")
  endif()
endforeach()
foreach(case IN LISTS good)
  configure("${case}" setting result output)
  if(NOT output MATCHES "TALVENOR_ITCH_API must be")
    list(APPEND failures "refused [${case}]: ${output}")
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
