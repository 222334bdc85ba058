# Installs the files whose place follows the install prefix, which is known only now
# (`cmake --install BUILD --prefix P`, or CPack's /usr): the example configuration in
# P/etc/kestal (/etc/kestal for /usr, as the binary reads it), the service unit and the system user entry in
# P/lib, the manual page in P/share/man, with the unit's and page's paths filled in.
# Set before this script: KESTAL_BUILD_DIR, KESTAL_SOURCE_DIR.
set(prefix "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/+$" "" prefix "${prefix}")
if(prefix MATCHES "^(.*)/usr$")
  set(sysconfdir "${CMAKE_MATCH_1}/etc")
else()
  set(sysconfdir "${prefix}/etc")
endif()
set(BINDIR "${prefix}/bin")
set(CONFDIR "${sysconfdir}/kestal")
set(SYSCONFDIR "${sysconfdir}")

set(stage "${KESTAL_BUILD_DIR}/install-stage")
file(MAKE_DIRECTORY "${stage}")
configure_file("${KESTAL_SOURCE_DIR}/scripts/kestal.service.in" "${stage}/kestal.service" @ONLY)
configure_file("${KESTAL_BUILD_DIR}/kestal.1.in" "${stage}/kestal.1" @ONLY)

file(INSTALL DESTINATION "${CONFDIR}" TYPE FILE FILES "${KESTAL_BUILD_DIR}/kestal.conf"
     RENAME kestal.conf.example)
file(INSTALL DESTINATION "${prefix}/lib/systemd/system" TYPE FILE FILES "${stage}/kestal.service")
file(INSTALL DESTINATION "${prefix}/lib/sysusers.d" TYPE FILE
     FILES "${KESTAL_SOURCE_DIR}/scripts/kestal.sysusers" RENAME kestal.conf)
file(INSTALL DESTINATION "${prefix}/share/man/man1" TYPE FILE FILES "${stage}/kestal.1")
