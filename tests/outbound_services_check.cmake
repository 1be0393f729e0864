# The configure step refuses a telemetry origin or an update location that is
# not an absolute https URL. Each case configures the real tree into a
# scratch folder of its own and must fail, naming the setting; the check runs
# before the compilers are probed, so each case takes a moment.
#
#   cmake -DSOURCE_DIR=<tree> -DSCRATCH_DIR=<folder> -DGENERATOR=<generator> -P outbound_services_check.cmake
set(refused
  "DATALAKE_ENDPOINT=http://datalake.example.test"
  "DATALAKE_ENDPOINT=datalake.example.test"
  "DATALAKE_ENDPOINT=https://"
  "DATALAKE_ENDPOINT=https://user:secret@datalake.example.test"
  "DATALAKE_ENDPOINT=https://datalake.example.test:99999"
  "INSTALLER_UPDATE_LOCATION=http://updates.example.test/dev-zyr-installer-ui"
  "INSTALLER_UPDATE_LOCATION=https://updates.example.test/dev-zyr-installer-ui/"
  "INSTALLER_UPDATE_LOCATION=https://updates.example.test/dev-zyr-installer-ui?x=1"
)
set(index 0)
foreach(case IN LISTS refused)
  math(EXPR index "${index} + 1")
  string(REGEX MATCH "^[^=]+" name "${case}")
  set(folder "${SCRATCH_DIR}/case-${index}")
  file(REMOVE_RECURSE "${folder}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${folder} -G ${GENERATOR} "-D${case}"
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  file(REMOVE_RECURSE "${folder}")
  if(result EQUAL 0)
    message(FATAL_ERROR "configuring with ${case} succeeded")
  endif()
  if(NOT errors MATCHES "${name} must be an absolute https URL")
    message(FATAL_ERROR "configuring with ${case} failed for another reason:\n${errors}")
  endif()
  message(STATUS "refused: ${case}")
endforeach()

# Accepted values pass the check (tried on the check alone: a whole configure
# is what every build already does with the defaults).
foreach(case
    "DATALAKE_ENDPOINT= https://datalake.example.test:8443/base?x=1#top "
    "DATALAKE_ENDPOINT=https://[::1]:8443"
    "INSTALLER_UPDATE_LOCATION=https://updates.example.test/dev-zyr-installer-ui")
  string(REGEX MATCH "^([^=]+)=(.*)$" matched "${case}")
  set(name "${CMAKE_MATCH_1}")
  set(value "${CMAKE_MATCH_2}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} "-D${name}=${value}" -P ${SOURCE_DIR}/cmake/OutboundServices.cmake
    RESULT_VARIABLE result ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the check refused ${case}:\n${errors}")
  endif()
endforeach()
