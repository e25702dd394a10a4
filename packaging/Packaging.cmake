# Install rules and the two Debian packages: `tarn` (the agent) and
# `tarn-testserver` (the reference test server with the page it serves).
include(GNUInstallDirs)

install(TARGETS tarn tarn-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT agent)
# tarn-cli's output schema and the example timer that feeds Prometheus.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/tarn-cli.schema.json DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tarn
        COMPONENT agent)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/examples/tarn-cli-prom.service
              ${CMAKE_SOURCE_DIR}/packaging/examples/tarn-cli-prom.timer
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tarn/examples COMPONENT agent)

# Manual pages, compressed as Debian keeps them (gzip -n: no name or time stamp inside).
set(TARN_MAN_PAGES tarn.1:agent tarn-cli.1:agent tarn-testserver.8:testserver)
set(TARN_MAN_OUTPUTS)
foreach(entry ${TARN_MAN_PAGES})
  string(REPLACE ":" ";" parts ${entry})
  list(GET parts 0 page)
  list(GET parts 1 component)
  string(REGEX MATCH "[0-9]$" section ${page})
  set(compressed ${CMAKE_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${compressed}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
                     COMMAND gzip -9 -n -c ${CMAKE_SOURCE_DIR}/packaging/man/${page} > ${compressed}
                     DEPENDS ${CMAKE_SOURCE_DIR}/packaging/man/${page} VERBATIM)
  list(APPEND TARN_MAN_OUTPUTS ${compressed})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endforeach()
add_custom_target(manpages ALL DEPENDS ${TARN_MAN_OUTPUTS})
install(TARGETS tarn-testserver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT testserver)
# An installed server looks for its page at ../share/tarn/web from its own directory.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/web/ DESTINATION ${CMAKE_INSTALL_DATADIR}/tarn/web COMPONENT testserver)
foreach(component agent testserver)
  set(package tarn)
  if(component STREQUAL "testserver")
    set(package tarn-testserver)
  endif()
  install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/copyright
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  # The README's pictures, at the relative place its links name.
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/doc/ DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}/doc
          COMPONENT ${component} OPTIONAL)
endforeach()

# The unit names the binary by its installed path, which is known only at
# install time (cmake --install --prefix, or /usr inside a package).
# tarn-testserver@.service runs one of several servers on a host.
foreach(unit tarn-testserver.service tarn-testserver@.service)
  set(TARN_UNIT_FILE ${CMAKE_BINARY_DIR}/packaging/${unit})
  install(CODE "
    set(TARN_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    configure_file(\"${CMAKE_SOURCE_DIR}/packaging/${unit}.in\" \"${TARN_UNIT_FILE}\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE FILES \"${TARN_UNIT_FILE}\")
  " COMPONENT testserver)
endforeach()

# Version of the packages: the agent's own, as it reports it (5.60 and its build number).
file(GLOB TARN_AGENT_HEADERS ${CMAKE_SOURCE_DIR}/agent/*.h)
foreach(part Major Minor Build)
  set(TARN_VERSION_${part} 0)
  foreach(header ${TARN_AGENT_HEADERS})
    file(STRINGS ${header} line REGEX "Agent${part}(Version|Number) = [0-9]+;")
    if(line MATCHES "= ([0-9]+)")
      set(TARN_VERSION_${part} ${CMAKE_MATCH_1})
    endif()
  endforeach()
endforeach()

set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(TARN_PACKAGE_BINDIR ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR})
foreach(script tarn.postinst tarn-testserver.postinst tarn-testserver.prerm tarn-testserver.postrm)
  # dpkg wants the bare names postinst, prerm, postrm: one folder per package.
  string(REGEX MATCH "^[^.]+" package ${script})
  string(REGEX MATCH "[^.]+$" name ${script})
  configure_file(${CMAKE_SOURCE_DIR}/packaging/${script}.in ${CMAKE_BINARY_DIR}/packaging/${package}/${name} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()

set(CPACK_PACKAGE_VERSION ${TARN_VERSION_Major}.${TARN_VERSION_Minor}.${TARN_VERSION_Build})
# The packages' changelog (Debian keeps it compressed in each package's doc folder).
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
                   COMMAND gzip -9 -n -f -k ${CMAKE_BINARY_DIR}/packaging/changelog
                   DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog VERBATIM)
add_custom_target(changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tarn COMPONENT agent)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tarn-testserver
        COMPONENT testserver)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarn)
set(CPACK_PACKAGE_VENDOR "The Tarn developers")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL agent testserver)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The Tarn developers <dev@tarn.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_AGENT_PACKAGE_NAME tarn)
# First line: the summary; cpack indents the rest.
set(CPACK_COMPONENT_AGENT_DESCRIPTION "Console network-test agent
Tarn runs TCP speed, efficiency, UDP capacity, VoIP with SIP timing, route
trace, firewall port and DHCP tests against a test server, driven by a test
page in a browser on the same machine over a loopback WebSocket, or by
tarn-cli from a terminal or a script, with JSON, CSV and Prometheus output.")
set(CPACK_DEBIAN_AGENT_PACKAGE_RECOMMENDS libcap2-bin)
set(CPACK_DEBIAN_AGENT_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/tarn/postinst)

set(CPACK_DEBIAN_TESTSERVER_PACKAGE_NAME tarn-testserver)
set(CPACK_COMPONENT_TESTSERVER_DESCRIPTION "Reference test server for the Tarn agent
Speaks the server side of every Tarn test, serves the test page and keeps the
reports it receives in SQLite. Ships a systemd unit, disabled by default.")
set(CPACK_DEBIAN_TESTSERVER_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_TESTSERVER_PACKAGE_CONTROL_EXTRA
    "${CMAKE_BINARY_DIR}/packaging/tarn-testserver/postinst;${CMAKE_BINARY_DIR}/packaging/tarn-testserver/prerm;${CMAKE_BINARY_DIR}/packaging/tarn-testserver/postrm")

# dpkg-shlibdeps (dpkg-dev) reads the libraries' own package names; without it
# the Debian 12 names are written out.
find_program(TARN_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(TARN_FILE_COMMAND file)
if(TARN_DPKG_SHLIBDEPS AND TARN_FILE_COMMAND)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_AGENT_PACKAGE_DEPENDS "libc6, libgcc-s1, libssl3, libstdc++6")
  set(CPACK_DEBIAN_TESTSERVER_PACKAGE_DEPENDS "adduser, libc6, libgcc-s1, libsqlite3-0, libssl3, libstdc++6")
endif()

include(CPack)
