# Install layout and the Debian package (CPack).
#
#   cmake --install BUILD [--prefix /usr]     installs the layout below
#   cpack -G DEB --config BUILD/CPackConfig.cmake
#                                              builds tovi-hermes-local-api_<version>_<arch>.deb
#   make package                               both, on a Release build, then lintian
#
# Layout (PREFIX is /usr in the package whatever CMAKE_INSTALL_PREFIX says):
#   PREFIX/lib/tovi-hermes/tovi-local-api            the service
#   PREFIX/lib/tovi-hermes/tovi-live-check           its live-check helper
#   PREFIX/share/tovi-hermes/setup-ui/               the setup interface (web/)
#   PREFIX/share/doc/tovi-hermes-local-api/          copyright, changelog.Debian.gz
#   PREFIX/share/lintian/overrides/tovi-hermes-local-api
#   /lib/systemd/system/tovi-hermes-local-api.service
#   /etc/default/tovi-hermes-local-api               its settings (a conffile)
# /etc and /lib are absolute: they are where systemd and Debian 12 look,
# whatever the prefix; DESTDIR still applies to them.

include(GNUInstallDirs)

set(TOVI_DEB_PACKAGE_NAME tovi-hermes-local-api)
set(TOVI_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

# The service is a daemon that systemd starts, not a command for people: it
# goes into the package's private directory under lib/ (Debian policy 9.1.1),
# not bin/, and needs no manual page. Not CMAKE_INSTALL_LIBDIR, which is
# lib/<multiarch triplet> on Debian and meant for libraries.
set(TOVI_INSTALL_PKGLIBDIR lib/tovi-hermes)
set(TOVI_INSTALL_UIDIR ${CMAKE_INSTALL_DATADIR}/tovi-hermes/setup-ui)
set(TOVI_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${TOVI_DEB_PACKAGE_NAME})
# Debian 12 ships system units in /lib/systemd/system (debhelper still puts
# them there until the /usr merge is finished); lintian accepts either.
set(TOVI_INSTALL_SYSTEMD_UNITDIR /lib/systemd/system)
set(TOVI_INSTALL_DEFAULTDIR /etc/default)

# Directories the install creates on the way get 0755 whatever the umask
# (CPack takes this over as CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS).
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(_tovi_mode_exec OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(_tovi_mode_data OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The live-check helper goes beside the service, where the service looks for
# it (the directory of its own executable).
install(TARGETS tovi-local-api tovi-live-check
        RUNTIME DESTINATION ${TOVI_INSTALL_PKGLIBDIR}
        PERMISSIONS ${_tovi_mode_exec})
# A stripped install (install/strip, which CPack uses) also drops the
# compiler's .comment section, as Debian's dh_strip does.
foreach(_tovi_binary tovi-local-api tovi-live-check)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${TOVI_INSTALL_PKGLIBDIR}/${_tovi_binary}\"
                      COMMAND_ERROR_IS_FATAL ANY)
    endif()")
endforeach()

# What the setup interface serves (the file types the service's static file
# handler knows, less source maps): no licence file, nothing else that may
# land in web/ later (tests, notes). vendor/LICENSE-htm is the Apache-2.0
# paragraph of the copyright file.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/web/
        DESTINATION ${TOVI_INSTALL_UIDIR}
        FILE_PERMISSIONS ${_tovi_mode_data}
        DIRECTORY_PERMISSIONS ${_tovi_mode_exec}
        FILES_MATCHING
          PATTERN "*.html" PATTERN "*.htm" PATTERN "*.js" PATTERN "*.mjs" PATTERN "*.css"
          PATTERN "*.json" PATTERN "*.webmanifest" PATTERN "*.svg" PATTERN "*.png" PATTERN "*.jpg"
          PATTERN "*.jpeg" PATTERN "*.gif" PATTERN "*.webp" PATTERN "*.ico" PATTERN "*.woff"
          PATTERN "*.woff2" PATTERN "*.ttf" PATTERN "*.otf" PATTERN "*.wasm"
          PATTERN "*.test.*" EXCLUDE
          PATTERN "test" EXCLUDE PATTERN "tests" EXCLUDE PATTERN "node_modules" EXCLUDE)

install(FILES ${TOVI_PACKAGING_DIR}/tovi-hermes-local-api.service
        DESTINATION ${TOVI_INSTALL_SYSTEMD_UNITDIR}
        PERMISSIONS ${_tovi_mode_data})
# The unit names the /usr paths of the package (ExecStart, the interface).
install(CODE "
  if(NOT CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    message(STATUS \"Note: ${TOVI_INSTALL_SYSTEMD_UNITDIR}/tovi-hermes-local-api.service runs \"
                   \"/usr/${TOVI_INSTALL_PKGLIBDIR}/tovi-local-api; this install's prefix is \${CMAKE_INSTALL_PREFIX}\")
  endif()")
# Root only: the setup token may be set there (systemd reads it as root).
install(FILES ${TOVI_PACKAGING_DIR}/tovi-hermes-local-api.default
        DESTINATION ${TOVI_INSTALL_DEFAULTDIR}
        RENAME ${TOVI_DEB_PACKAGE_NAME}
        PERMISSIONS OWNER_READ OWNER_WRITE)

# The Debian changelog: its first line names the package version, which must
# be the project's version with a Debian revision ("0.1.0-1"). It is shipped
# compressed with gzip -9n (no name, no time stamp: the same bytes every
# build), made at configure time so that it needs no build target.
file(STRINGS ${TOVI_PACKAGING_DIR}/changelog _tovi_changelog_head LIMIT_COUNT 1)
if(NOT _tovi_changelog_head MATCHES "^${TOVI_DEB_PACKAGE_NAME} \\(([^)-]+)-([^)]+)\\) ")
  message(FATAL_ERROR "packaging/changelog: the first line must be "
                      "'${TOVI_DEB_PACKAGE_NAME} (<version>-<revision>) ...', not '${_tovi_changelog_head}'")
endif()
set(TOVI_DEB_UPSTREAM_VERSION ${CMAKE_MATCH_1})
set(TOVI_DEB_REVISION ${CMAKE_MATCH_2})
if(NOT TOVI_DEB_UPSTREAM_VERSION STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/changelog is at ${TOVI_DEB_UPSTREAM_VERSION}, the project at "
                      "${PROJECT_VERSION}: add a changelog entry for ${PROJECT_VERSION}-1")
endif()
find_program(TOVI_GZIP gzip REQUIRED)
set(_tovi_changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian.gz)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/packaging)
execute_process(COMMAND ${TOVI_GZIP} -9n -c ${TOVI_PACKAGING_DIR}/changelog
                OUTPUT_FILE ${_tovi_changelog_gz}
                RESULT_VARIABLE _tovi_gzip_result)
if(NOT _tovi_gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip -9n of packaging/changelog failed: ${_tovi_gzip_result}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TOVI_PACKAGING_DIR}/changelog)

install(FILES ${TOVI_PACKAGING_DIR}/copyright ${_tovi_changelog_gz}
        DESTINATION ${TOVI_INSTALL_DOCDIR}
        PERMISSIONS ${_tovi_mode_data})
install(FILES ${TOVI_PACKAGING_DIR}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME ${TOVI_DEB_PACKAGE_NAME}
        PERMISSIONS ${_tovi_mode_data})

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${TOVI_DEB_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tovi")
# The package's layout is /usr-based whatever CMAKE_INSTALL_PREFIX the build
# has (a plain build defaults to /usr/local). The DEB generator installs into
# its staging directory with DESTDIR, so /etc and /lib land there too.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The binary as it goes into the package: stripped (install/strip, with the
# toolchain's strip when cross compiling); the build tree keeps its symbols.
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})

set(CPACK_DEBIAN_PACKAGE_NAME ${TOVI_DEB_PACKAGE_NAME})
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TOVI_DEB_REVISION})
# tovi-hermes-local-api_0.1.0-1_amd64.deb
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# CPACK_DEBIAN_PACKAGE_ARCHITECTURE is left unset: CPack then asks
# `dpkg --print-architecture`. A cross build gives it (-D on the cmake or
# cpack command line, e.g. arm64; see packaging/build-deb.sh).
# A placeholder contact until the appliance team names its packaging address.
set(CPACK_PACKAGE_CONTACT "Tovi appliance team <appliance@tovi.invalid>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries' packages come from dpkg-shlibdeps. systemd: the unit
# uses ProtectClock= and ProtectKernelLogs= (245 and 244), and the service
# drives systemctl, systemd-run and journalctl.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd (>= 245)")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "on-device setup service of the tovi Hermes appliance")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"tovi-local-api serves the setup web interface and its JSON API on
127.0.0.1:8081 of a tovi appliance: device status, the setup draft (one LLM
provider and up to eight messaging gateways, secrets kept apart), the install
of the Hermes agent runtime with live progress, troubleshooting and recovery.
It checks the LLM provider and the Telegram, Discord and mail gateways live,
runs the Hermes installer and manages the Hermes gateway's systemd unit.

The package installs the service with its live-check helper, the setup
interface and the systemd unit tovi-hermes-local-api.service, enabled and
started on installation; its settings are in
/etc/default/tovi-hermes-local-api.")
# /etc/default/tovi-hermes-local-api is a conffile: dpkg keeps local changes
# on upgrade and removes it on purge. CPack marks no conffiles of its own.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${TOVI_PACKAGING_DIR}/conffiles ${TOVI_PACKAGING_DIR}/postinst
    ${TOVI_PACKAGING_DIR}/prerm ${TOVI_PACKAGING_DIR}/postrm)
# Control files with the modes Debian policy asks for (0755 scripts, 0644
# the rest), whatever the checkout gave them.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
