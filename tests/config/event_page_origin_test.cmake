# Configuring accepts only a secure web origin with no path for the event page.
# Run as: cmake -DSOURCE_DIR=<repo> -P event_page_origin_test.cmake
set(accepted
  "https://www.halvorn-software.com"
  "https://events.example.com:8443"
  "https://a")
set(refused
  "http://www.halvorn-software.com"     # not the secure scheme
  "https://www.halvorn-software.com/"   # trailing slash
  "https://www.halvorn-software.com/x"  # a path
  "https://host?q=1"                    # a query
  "https://user@host"                   # a user name
  "https://"                            # no host
  "www.halvorn-software.com")           # no scheme
string(REPEAT "h" 794 long_host)
list(APPEND accepted "https://${long_host}")      # 802 characters: the most that fits
list(APPEND refused "https://${long_host}h")      # 803 characters

set(failures 0)
foreach(origin IN LISTS accepted refused)
  execute_process(COMMAND ${CMAKE_COMMAND} "-DCORV_EVENT_PAGE_ORIGIN=${origin}"
                          -P "${SOURCE_DIR}/cmake/EventPageOrigin.cmake"
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
  list(FIND accepted "${origin}" expected_ok)
  if(expected_ok GREATER -1 AND NOT result EQUAL 0)
    message(SEND_ERROR "refused a valid origin: ${origin}")
    math(EXPR failures "${failures} + 1")
  elseif(expected_ok EQUAL -1 AND result EQUAL 0)
    message(SEND_ERROR "accepted an origin it must refuse: ${origin}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} origin cases wrong")
endif()
