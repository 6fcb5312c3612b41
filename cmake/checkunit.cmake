# checkunit.cmake: fails unless systemd-analyze finds nothing to say about a unit and rates its exposure 2.0 or lower, and, for a template, unless its instance for a stable device name serves that device and logs directly in /var/log/vantord and takes requests at /run/vantord/INSTANCE.sock.
#
# cmake -DANALYZE=systemd-analyze -DUNIT=path/to/unit [-DMAN=yes] -P checkunit.cmake
# verify exits 0 on unknown keys and bad values, so any message it prints is
# taken as a failure. MAN=yes also checks the Documentation= pages, which
# exist only once the package is installed.
if(NOT DEFINED MAN)
  set(MAN no)
endif()
execute_process(COMMAND ${ANALYZE} verify --man=${MAN} ${UNIT}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "")
  message(FATAL_ERROR "systemd-analyze verify ${UNIT} (status ${rc}):\n${out}")
endif()

# The threshold is on systemd's scale of 0 to 100, ten times the figure shown.
execute_process(COMMAND ${ANALYZE} security --offline=yes --threshold=20 --no-pager ${UNIT}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX MATCH "Overall exposure level[^\n]*" verdict "${out}")
message(STATUS "${verdict}")
if(NOT rc EQUAL 0 OR verdict STREQUAL "")
  message(FATAL_ERROR "systemd-analyze security ${UNIT} (status ${rc}):\n${out}${err}")
endif()

# A template is also loaded as the instance for an adapter's stable name, as
# users are told to enable it, and its expanded command line is read back from
# systemd's own dump of the unit (printed by verify at the debug log level):
# the port must be that path, and the log a file directly in
# /var/log/vantord, the one directory that systemd makes for the service.
get_filename_component(template "${UNIT}" NAME)
if(template MATCHES "^(.+)@\\.service$")
  find_program(ESCAPE systemd-escape REQUIRED)
  set(device "serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3D4-if00-port0")
  execute_process(COMMAND ${ESCAPE} "${device}" OUTPUT_VARIABLE instance
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  get_filename_component(unitdir "${UNIT}" DIRECTORY)
  set(instunit "${unitdir}/${CMAKE_MATCH_1}@${instance}.service")

  execute_process(COMMAND ${ANALYZE} verify --man=${MAN} ${instunit}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "")
    message(FATAL_ERROR "systemd-analyze verify ${instunit} (status ${rc}):\n${out}")
  endif()

  execute_process(COMMAND ${CMAKE_COMMAND} -E env SYSTEMD_LOG_LEVEL=debug
    ${ANALYZE} verify --man=no ${instunit}
    RESULT_VARIABLE rc OUTPUT_VARIABLE dump ERROR_VARIABLE ignored)
  string(REGEX MATCH "-> ExecStart:\n[ \t]*Command Line: ([^\n]*)" found "${dump}")
  set(cmdline "${CMAKE_MATCH_1}")
  if(NOT rc EQUAL 0 OR cmdline STREQUAL "")
    message(FATAL_ERROR "systemd-analyze shows no ExecStart for ${instunit} (status ${rc}):\n${dump}")
  endif()
  message(STATUS "${instance}: ${cmdline}")

  # The dump quotes a word as a shell would: in double quotes, a backslash doubled.
  foreach(option -d -l --control)
    string(REGEX REPLACE "^-+" "" name "${option}")
    if(NOT cmdline MATCHES " ${option} (\"[^\"]*\"|[^ \"]+)")
      message(FATAL_ERROR "no ${option} in the ExecStart of ${instunit}: ${cmdline}")
    endif()
    set(word "${CMAKE_MATCH_1}")
    if(word MATCHES "^\"(.*)\"$")
      string(REPLACE "\\\\" "\\" word "${CMAKE_MATCH_1}")
    endif()
    set(arg_${name} "${word}")
  endforeach()
  if(NOT arg_d STREQUAL "/dev/${device}")
    message(FATAL_ERROR "${instunit} serves '${arg_d}', not /dev/${device}")
  endif()
  if(NOT arg_l STREQUAL "/var/log/vantord/${instance}.log")
    message(FATAL_ERROR "${instunit} logs to '${arg_l}', not /var/log/vantord/${instance}.log")
  endif()
  # The control socket is the instance's own in the runtime directory.
  if(NOT arg_control STREQUAL "/run/vantord/${instance}.sock")
    message(FATAL_ERROR "${instunit} takes requests at '${arg_control}', not /run/vantord/${instance}.sock")
  endif()
endif()
