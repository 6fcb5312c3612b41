# installunit.cmake: writes and installs the systemd units at install time, so that the program path in them and their directory follow the prefix of that install.
#
# Run from an install(CODE) rule with VANTORD_UNITS (the unit templates),
# VANTORD_UNIT_BUILD (where the finished units are written), VANTORD_BINDIR and
# VANTORD_DOCDIR (relative to the prefix) set. CMAKE_INSTALL_PREFIX is then the
# prefix of this install: /usr for CPack's package, /usr/local or what
# --prefix says for cmake --install.

# Debian 12 keeps the units of packages under /lib; systemd also reads
# PREFIX/lib/systemd/system for /usr/local.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(unitdir "/lib/systemd/system")
else()
  set(unitdir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()

set(VANTORD_BINARY "${CMAKE_INSTALL_PREFIX}/${VANTORD_BINDIR}/vantord")
set(VANTORD_DOCPATH "${CMAKE_INSTALL_PREFIX}/${VANTORD_DOCDIR}")

foreach(template IN LISTS VANTORD_UNITS)
  get_filename_component(name "${template}" NAME_WLE)
  configure_file("${template}" "${VANTORD_UNIT_BUILD}/${name}" @ONLY)
  file(INSTALL DESTINATION "${unitdir}" TYPE FILE FILES "${VANTORD_UNIT_BUILD}/${name}")
endforeach()
