# The origin of the maker's web site, in front of the install event page's
# path. It is fixed at build time and checked here, so a build can never
# carry an origin that would change where the page's address leads.
set(CORV_EVENT_PAGE_ORIGIN "https://www.halvorn-software.com" CACHE STRING
  "Origin of the install event page: https://host[:port], no path, no trailing slash, at most 802 characters")

string(LENGTH "${CORV_EVENT_PAGE_ORIGIN}" _origin_length)
if(_origin_length GREATER 802)
  message(FATAL_ERROR "CORV_EVENT_PAGE_ORIGIN is ${_origin_length} characters long; at most 802 fit the page address.")
endif()
if(NOT CORV_EVENT_PAGE_ORIGIN MATCHES "^https://[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?$")
  message(FATAL_ERROR "CORV_EVENT_PAGE_ORIGIN must be https:// followed by a host name (and an optional port), "
                      "with no path, query, user name or trailing slash; it is \"${CORV_EVENT_PAGE_ORIGIN}\".")
endif()
