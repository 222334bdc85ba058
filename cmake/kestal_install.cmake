# Installs the files whose place follows the install prefix, which is known only now
# (`cmake --install BUILD --prefix P`, or CPack's /usr): the default and the example
# configuration in P/etc/kestal (/etc/kestal for /usr, as the binary reads it), the
# service unit and the system user entry in P/lib, the compressed manual page in
# P/share/man, the licence and changelog in P/share/doc/kestal, with the unit's, page's
# and configuration's paths filled in.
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
configure_file("${KESTAL_SOURCE_DIR}/scripts/kestal-default.conf.in" "${stage}/kestal.conf" @ONLY)
configure_file("${KESTAL_BUILD_DIR}/kestal.1.in" "${stage}/kestal.1" @ONLY)
configure_file("${KESTAL_SOURCE_DIR}/scripts/deb/changelog" "${stage}/changelog" COPYONLY)
# Compressed as Debian wants it (-n: no name or time stamp, so builds are reproducible).
foreach(doc kestal.1 changelog)
  execute_process(COMMAND gzip -9nf "${stage}/${doc}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${stage}/${doc} failed")
  endif()
endforeach()

file(INSTALL DESTINATION "${CONFDIR}" TYPE FILE FILES "${KESTAL_BUILD_DIR}/kestal.conf"
     RENAME kestal.conf.example)
# The default configuration (no camera yet) never replaces one that is there: a
# package manager keeps it as a conffile, `make install` leaves it alone.
if(EXISTS "$ENV{DESTDIR}${CONFDIR}/kestal.conf")
  message(STATUS "Kept: $ENV{DESTDIR}${CONFDIR}/kestal.conf")
else()
  file(INSTALL DESTINATION "${CONFDIR}" TYPE FILE FILES "${stage}/kestal.conf")
endif()
file(INSTALL DESTINATION "${prefix}/lib/systemd/system" TYPE FILE FILES "${stage}/kestal.service")
file(INSTALL DESTINATION "${prefix}/lib/sysusers.d" TYPE FILE
     FILES "${KESTAL_SOURCE_DIR}/scripts/kestal.sysusers" RENAME kestal.conf)
file(INSTALL DESTINATION "${prefix}/share/man/man1" TYPE FILE FILES "${stage}/kestal.1.gz")
file(INSTALL DESTINATION "${prefix}/share/doc/kestal" TYPE FILE
     FILES "${KESTAL_SOURCE_DIR}/scripts/deb/copyright" "${stage}/changelog.gz")
# Where Debian's lintian reads the package's explained exceptions.
if(prefix MATCHES "/usr$")
  file(INSTALL DESTINATION "${prefix}/share/lintian/overrides" TYPE FILE
       FILES "${KESTAL_SOURCE_DIR}/scripts/deb/lintian-overrides" RENAME kestal)
endif()
