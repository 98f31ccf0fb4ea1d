# Installation as a Debian daemon and the .deb that CPack builds from it.
#
#   DESTDIR=/tmp/stage cmake --install build/release     # the layout below /tmp/stage
#   cpack --config build/release/CPackConfig.cmake -B /tmp/deb   # packs the tree as built: build first
#
# The binary goes to /opt/brivak/telemetry/bin (its own install rule). The directories the agent
# writes are made by the postinst, not shipped; its configuration file belongs to the product's
# installation and is never part of the package.

set(AGENT_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
# Debian 12 still ships units below /lib; later releases use /usr/lib.
set(AGENT_SYSTEMD_UNIT_DIR /lib/systemd/system CACHE PATH "Where the systemd unit of the agent is installed")
set(AGENT_PACKAGE_NAME telemetry-agent)

install(FILES ${AGENT_PACKAGING_DIR}/telemetry-agent.service DESTINATION ${AGENT_SYSTEMD_UNIT_DIR})
install(FILES ${AGENT_PACKAGING_DIR}/telemetry-agent.logrotate DESTINATION /etc/logrotate.d
        RENAME telemetry-agent)
install(FILES ${AGENT_PACKAGING_DIR}/README-operators.md DESTINATION /usr/share/doc/${AGENT_PACKAGE_NAME})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${AGENT_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Telemetry agent maintainers <telemetry-agent@localhost>" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Brivak telemetry agent")
set(CPACK_PACKAGE_DESCRIPTION "Finds the organisation's telemetry server through the directory, registers
this server there, and serves the core agent over a TLS RPC service on port
65302: it hands over the telemetry that the server's services leave in
/var/opt/brivak/telemetry/data, stores the opt-in choice and registers again
when the core agent's port changes.
.
The agent configuration /etc/opt/brivak/telemetry/config/telemetry.json is
written by the product's installation, not by this package.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS logrotate)

# The runtime libraries come from what the binary links, as dpkg-shlibdeps reads them. Without
# dpkg-dev, the list names the libraries that the finished agent links.
find_program(AGENT_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(AGENT_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6, libssl3, libcurl4, libldap-2.5-0, libsimdjson14, libfmt9")
endif()

set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${AGENT_PACKAGING_DIR}/debian/conffiles
    ${AGENT_PACKAGING_DIR}/debian/postinst
    ${AGENT_PACKAGING_DIR}/debian/prerm
    ${AGENT_PACKAGING_DIR}/debian/postrm)
# Maintainer scripts 0755, conffiles 0644, whatever the checkout's modes.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Source packages would otherwise sweep up the build trees.
set(CPACK_SOURCE_IGNORE_FILES "/[.]git/" "/build/")

include(CPack)
