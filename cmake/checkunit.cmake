# checkunit.cmake: fails unless systemd-analyze finds nothing to say about a unit and rates its exposure 2.0 or lower.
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
