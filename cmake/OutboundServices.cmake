# The installer's own outside services, fixed when the program is built: the
# telemetry origin, the update location and the release the program is. The
# two addresses must be absolute https URLs; anything else fails the
# configure step here, so the program never meets a bad one while it runs.
# Included before project(), so that a wrong value fails at once.
#
# The defaults are placeholders under .invalid, which never resolve: a
# release build sets the real ones.

set(DATALAKE_ENDPOINT "https://datalake.vantorel.invalid" CACHE STRING
  "Telemetry origin: events are posted to its /api/data-lake/v2/events (an absolute https URL)")
set(INSTALLER_UPDATE_LOCATION "https://updates.vantorel.invalid/dev-zyr-installer-ui" CACHE STRING
  "Update folder: its latest/manifest.json names the newest release (an absolute https URL, no trailing /)")
if(DEFINED ENV{CI_COMMIT_TAG} AND NOT "$ENV{CI_COMMIT_TAG}" STREQUAL "")
  set(_release_tag "$ENV{CI_COMMIT_TAG}")
else()
  set(_release_tag "6.45.6")
endif()
set(INSTALLER_RELEASE_TAG "${_release_tag}" CACHE STRING
  "The release this build is (a semantic version), compared with the published one by the update check")

# host: DNS labels or a bracketed IPv6 address; an optional port; a path of
# URL characters. No user information, no white space, no ";" (CMake would
# split the value), nothing a C string literal would have to escape.
set(_https_host "https://([A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*|\\[[0-9A-Fa-f:.]+\\])(:([0-9]+))?")
set(_url_path "(/[-A-Za-z0-9._~!$&'()*+,=:@%/]*)?")

function(installer_require_https_url name allow_query_and_trailing_slash)
  string(STRIP "${${name}}" value)
  set(pattern "^${_https_host}${_url_path}")
  if(allow_query_and_trailing_slash)
    string(APPEND pattern "(\\?[-A-Za-z0-9._~!$&'()*+,=:@%/?]*)?(#[-A-Za-z0-9._~!$&'()*+,=:@%/?]*)?")
  endif()
  string(APPEND pattern "$")
  set(ok FALSE)
  if(value MATCHES "${pattern}")
    set(ok TRUE)
    if(CMAKE_MATCH_6 AND CMAKE_MATCH_6 GREATER 65535)
      set(ok FALSE)
    endif()
    if(NOT allow_query_and_trailing_slash AND value MATCHES "/$")
      set(ok FALSE)
    endif()
  endif()
  if(NOT ok)
    message(FATAL_ERROR "${name} must be an absolute https URL (https://host[:port][/path]), not \"${value}\"")
  endif()
  set(${name} "${value}" PARENT_SCOPE)
endfunction()

installer_require_https_url(DATALAKE_ENDPOINT TRUE)
installer_require_https_url(INSTALLER_UPDATE_LOCATION FALSE)
