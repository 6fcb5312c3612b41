# packaging.cmake: installs the man pages, the README and docs/, the systemd unit, the udev example, the logrotate rule, the maintainer scripts, the shell completions and the copyright file, checks them, and packs everything into a Debian package with CPack.
#
# Included at the end of the top-level CMakeLists.txt, after every other
# install rule, so that CPack sees them all.

include(GNUInstallDirs)

# Each program adds its name, its page, its completion and its units here.
set(VANTORD_PROGRAMS vantord vantor)
set(VANTORD_MAN_PAGES vantord.1 vantor.1)
set(VANTORD_COMPLETIONS vantord vantor)
set(VANTORD_UNITS vantord@.service.in)

# ---- Hardening ----------------------------------------------------------------

# The flags Debian builds its programs with: checked string and memory calls,
# stack protection, and a read-only relocation table. Fortified calls need the
# optimiser, so Debug builds go without them, and sanitizer builds go without
# all of it, since fortified calls would slip past the sanitizers' checks.
if(NOT (VANTORD_SANITIZE OR VANTORD_TSAN OR VANTORD_FUZZ))
  foreach(target IN ITEMS vantorcore vantorhostfs vantorhostfs_testhooks vantorwindow vantorclient ${VANTORD_PROGRAMS})
    if(TARGET ${target})
      target_compile_options(${target} PRIVATE -fstack-protector-strong)
      target_compile_definitions(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
    endif()
  endforeach()
  foreach(program IN LISTS VANTORD_PROGRAMS)
    target_link_options(${program} PRIVATE LINKER:-z,relro LINKER:-z,now)
  endforeach()
endif()

# A stripped install (cpack, cmake --install --strip) also drops the
# compiler's notes, as Debian's own packages do.
foreach(program IN LISTS VANTORD_PROGRAMS)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP AND NOT \"${CMAKE_OBJCOPY}\" STREQUAL \"\")
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}\" COMMAND_ERROR_IS_FATAL ANY)
    endif()
  ")
endforeach()

# ---- Man pages ---------------------------------------------------------------

# Debian wants them gzipped, without a time stamp in the gzip header.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(manpages_gz)
foreach(page IN LISTS VANTORD_MAN_PAGES)
  string(REGEX REPLACE "^.*\\.([1-9])$" "\\1" section "${page}")
  set(built ${CMAKE_BINARY_DIR}/man/${page})
  add_custom_command(OUTPUT ${built}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/man/${page} ${built}
    COMMAND ${GZIP_EXECUTABLE} -9 -n -f ${built}
    DEPENDS ${CMAKE_SOURCE_DIR}/man/${page}
    COMMENT "Compressing man page ${page}"
    VERBATIM)
  list(APPEND manpages_gz ${built}.gz)
  install(FILES ${built}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(manpages ALL DEPENDS ${manpages_gz})

# ---- The guide ------------------------------------------------------------------

# The README and the documents it links to in docs/, as the package's
# documentation: gzipped as Debian wants any document of more than a few KiB,
# under the names a reader looks for, the documents beside the README in a
# docs/ of their own as in the source tree.
set(VANTORD_DOCS README.md docs/client.md docs/developing.md docs/images.md docs/log-and-protocol.md docs/service.md)
set(docs_gz)
foreach(doc IN LISTS VANTORD_DOCS)
  set(built ${CMAKE_BINARY_DIR}/packaging/${doc})
  get_filename_component(subdir ${doc} DIRECTORY)
  add_custom_command(OUTPUT ${built}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/${doc} ${built}
    COMMAND ${GZIP_EXECUTABLE} -9 -n -f ${built}
    DEPENDS ${CMAKE_SOURCE_DIR}/${doc}
    COMMENT "Compressing ${doc}"
    VERBATIM)
  list(APPEND docs_gz ${built}.gz)
  install(FILES ${built}.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}/${subdir})
endforeach()
add_custom_target(readme ALL DEPENDS ${docs_gz})

# ---- Completions, udev example, systemd units ----------------------------------

foreach(name IN LISTS VANTORD_COMPLETIONS)
  install(FILES packaging/completion/${name} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endforeach()

# An example only: a rule that starts services must be chosen by the admin
# for one adapter, so none is active as installed.
install(FILES packaging/60-vantord.rules DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The units name the installed program, whose path is known only when the
# install runs (CPack installs under /usr whatever the build was configured with).
list(TRANSFORM VANTORD_UNITS PREPEND ${CMAKE_SOURCE_DIR}/packaging/ OUTPUT_VARIABLE unit_templates)
install(CODE "
  set(VANTORD_UNITS \"${unit_templates}\")
  set(VANTORD_UNIT_BUILD \"${CMAKE_BINARY_DIR}/packaging/installed\")
  set(VANTORD_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(VANTORD_DOCDIR \"${CMAKE_INSTALL_DOCDIR}\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/installunit.cmake\")
")

# ---- Log rotation -----------------------------------------------------------------

# The service's logs grow while it runs; logrotate reads only /etc, so the
# rule goes there in the package, as a conffile the admin may change.
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    file(INSTALL DESTINATION \"/etc/logrotate.d\" TYPE FILE
      RENAME vantord FILES \"${CMAKE_SOURCE_DIR}/packaging/logrotate\")
  endif()
")

# ---- Copyright ------------------------------------------------------------------

# Debian's machine-readable format, with the licence text of LICENSE (MIT,
# which that format calls Expat) indented as a field's continuation lines.
file(STRINGS ${CMAKE_SOURCE_DIR}/LICENSE license_lines)
list(FILTER license_lines EXCLUDE REGEX "^(MIT License|Copyright .*)$")
set(copyright_holder)
file(STRINGS ${CMAKE_SOURCE_DIR}/LICENSE copyright_holder REGEX "^Copyright ")
string(REGEX REPLACE "^Copyright (\\(c\\) )?" "" copyright_holder "${copyright_holder}")
set(license_text)
set(in_text FALSE)
foreach(line IN LISTS license_lines)
  if(line STREQUAL "" AND NOT in_text)
    continue()
  endif()
  set(in_text TRUE)
  if(line STREQUAL "")
    string(APPEND license_text " .\n")
  else()
    string(APPEND license_text " ${line}\n")
  endif()
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/packaging/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: vantord

Files: *
Copyright: ${copyright_holder}
License: Expat

License: Expat
${license_text}")
install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# ---- Changelog ------------------------------------------------------------------

set(changelog ${CMAKE_BINARY_DIR}/packaging/changelog.Debian)
add_custom_command(OUTPUT ${changelog}.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/packaging/changelog ${changelog}
  COMMAND ${GZIP_EXECUTABLE} -9 -n -f ${changelog}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(changelog ALL DEPENDS ${changelog}.gz)

# The Debian changelog and lintian's overrides (the tags that are deliberate,
# each with its reason) mean something only in a package, installed under /usr.
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\" TYPE FILE
      FILES \"${changelog}.gz\")
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/lintian/overrides\" TYPE FILE
      RENAME vantord FILES \"${CMAKE_SOURCE_DIR}/packaging/lintian-overrides\")
  endif()
")

# ---- Checks ---------------------------------------------------------------------

if(BUILD_TESTING)
  foreach(name IN LISTS VANTORD_COMPLETIONS)
    add_test(NAME packaging.completion.${name}
      COMMAND bash ${CMAKE_SOURCE_DIR}/tests/packaging/completion.sh ${CMAKE_SOURCE_DIR}/packaging/completion/${name})
    set_tests_properties(packaging.completion.${name} PROPERTIES LABELS packaging TIMEOUT 30)
  endforeach()

  # These need Debian's mandoc and systemd; .ci/package installs both.
  find_program(MANDOC_EXECUTABLE mandoc)
  if(MANDOC_EXECUTABLE)
    foreach(page IN LISTS VANTORD_MAN_PAGES)
      add_test(NAME packaging.man.${page}
        COMMAND ${MANDOC_EXECUTABLE} -T lint -W style ${CMAKE_SOURCE_DIR}/man/${page})
      set_tests_properties(packaging.man.${page} PROPERTIES LABELS packaging TIMEOUT 30)
    endforeach()
  endif()

  find_program(SYSTEMD_ANALYZE_EXECUTABLE systemd-analyze)
  if(SYSTEMD_ANALYZE_EXECUTABLE)
    foreach(template IN LISTS VANTORD_UNITS)
      get_filename_component(unit ${template} NAME_WLE)
      set(VANTORD_BINARY "$<TARGET_FILE:vantord>")
      set(VANTORD_DOCPATH "${CMAKE_INSTALL_FULL_DOCDIR}")
      configure_file(packaging/${template} ${CMAKE_BINARY_DIR}/packaging/check/${unit}.in @ONLY)
      file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/packaging/check/${unit}
        INPUT ${CMAKE_BINARY_DIR}/packaging/check/${unit}.in)
      add_test(NAME packaging.unit.${unit}
        COMMAND ${CMAKE_COMMAND} -DANALYZE=${SYSTEMD_ANALYZE_EXECUTABLE}
                -DUNIT=${CMAKE_BINARY_DIR}/packaging/check/${unit}
                -P ${CMAKE_SOURCE_DIR}/cmake/checkunit.cmake)
      set_tests_properties(packaging.unit.${unit} PROPERTIES LABELS packaging TIMEOUT 60)
    endforeach()
  endif()
endif()

# ---- Debian package ---------------------------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantord)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The vantord developers")
set(CPACK_PACKAGE_CONTACT "The vantord developers <bugs@vantord.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "file server for an 8-bit computer on a serial cable")
set(CPACK_PACKAGE_DESCRIPTION
"vantord lends this computer's file system to an 8-bit home computer
connected by a serial cable, whose disk operating system uses it as one of
its drives: it loads and saves files, lists directories and carries out disk
commands, with every request optionally checked by a CRC-8.

The package holds the server with its status window, vantor (a client
that plays the 8-bit computer's side from the host), a systemd service per
serial device, an example udev rule that starts it when a USB adapter is
plugged in, man pages and bash completion.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "systemd, udev, logrotate")
# systemd learns of the unit and forgets it again, running instances stop on
# removal, and a purge takes the service's logs along; the logrotate rule is
# a conffile. Strict permissions give the scripts 0755 and the list 0644.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
  ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
  ${CMAKE_SOURCE_DIR}/packaging/debian/postrm
  ${CMAKE_SOURCE_DIR}/packaging/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# Debian ships programs without their debugging symbols.
set(CPACK_STRIP_FILES ON)
include(CPack)
