# Installation and the Debian package.
#
#   cmake --install build --prefix /usr      (or DESTDIR=... for a staging tree)
#   (cd build && cpack -G DEB)               -> build/tallowgate_<version>_<arch>.deb
#
# Paths follow Debian 12: the program in /usr/sbin, the unit in
# /lib/systemd/system, sysusers and modules-load snippets under /usr/lib.
# The package ships no /etc/tallowgate/tallowgate.yaml (its one file in
# /etc names the routes' protocol for iproute2): there is no
# configuration that is right for every router (server, MAC, interfaces
# and VLAN maps are the site's own), so the operator writes it, starting
# from the example in /usr/share/doc/tallowgate/examples/, and the unit
# waits for it (ConditionPathExists).

include(GNUInstallDirs)

set(TALLOWGATE_DIST ${PROJECT_SOURCE_DIR}/dist)
set(TALLOWGATE_GEN ${PROJECT_BINARY_DIR}/dist)
file(MAKE_DIRECTORY ${TALLOWGATE_GEN})

# Shell completion scripts, written by the program itself.
set(tallowgate_completions)
foreach(shell bash zsh fish)
  add_custom_command(
    OUTPUT ${TALLOWGATE_GEN}/tallowgate.${shell}
    COMMAND tallowgate completion ${shell} > ${TALLOWGATE_GEN}/tallowgate.${shell}
    DEPENDS tallowgate
    COMMENT "Writing the ${shell} completion script"
    VERBATIM)
  list(APPEND tallowgate_completions ${TALLOWGATE_GEN}/tallowgate.${shell})
endforeach()

# Manual pages, compressed the way Debian ships them (-n: no name or time
# stamp inside, so the package builds the same twice).
find_program(GZIP_PROGRAM gzip REQUIRED)
set(tallowgate_manuals)
foreach(page tallowgate.8 tallowgate.yaml.5)
  add_custom_command(
    OUTPUT ${TALLOWGATE_GEN}/${page}.gz
    COMMAND ${GZIP_PROGRAM} -9nc ${TALLOWGATE_DIST}/${page} > ${TALLOWGATE_GEN}/${page}.gz
    DEPENDS ${TALLOWGATE_DIST}/${page}
    VERBATIM)
  list(APPEND tallowgate_manuals ${TALLOWGATE_GEN}/${page}.gz)
endforeach()

add_custom_target(tallowgate_dist ALL DEPENDS ${tallowgate_completions} ${tallowgate_manuals})

install(TARGETS tallowgate RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES ${TALLOWGATE_GEN}/tallowgate.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${TALLOWGATE_GEN}/tallowgate.yaml.5.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
install(FILES ${TALLOWGATE_GEN}/tallowgate.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME tallowgate)
install(FILES ${TALLOWGATE_GEN}/tallowgate.zsh DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions
        RENAME _tallowgate)
install(FILES ${TALLOWGATE_GEN}/tallowgate.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES ${TALLOWGATE_DIST}/tallowgate.example.yaml
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples RENAME tallowgate.yaml)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# A Grafana dashboard over the metrics, to import.
install(FILES ${TALLOWGATE_DIST}/grafana/tallowgate.json DESTINATION ${CMAKE_INSTALL_DOCDIR}/grafana)
install(FILES ${TALLOWGATE_DIST}/tallowgate.sysusers DESTINATION lib/sysusers.d RENAME tallowgate.conf)
install(FILES ${TALLOWGATE_DIST}/tallowgate.modules-load DESTINATION lib/modules-load.d RENAME tallowgate.conf)
# The unit belongs in /lib/systemd/system whatever the prefix: systemd
# does not look under /usr/local.
install(FILES ${TALLOWGATE_DIST}/tallowgate.service DESTINATION /lib/systemd/system)
install(DIRECTORY DESTINATION /etc/tallowgate)
# Names protocol 200 for iproute2 ("proto tallowgate"); a conffile, so an
# administrator's edit survives an upgrade.
install(FILES ${TALLOWGATE_DIST}/tallowgate.rt_protos DESTINATION /etc/iproute2/rt_protos.d RENAME tallowgate.conf)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tallowgate)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "DHCPv4/DHCPv6 relay agent for customers on QinQ VLANs")
set(CPACK_PACKAGE_DESCRIPTION
    "tallowgate relays DHCPv4 and DHCPv6 between clients on double-tagged (QinQ)\n\
customer VLANs and central DHCP servers, with option 82 and Interface-ID naming\n\
the customer, and routes every granted address or delegated prefix through the\n\
customer's VLAN interface.")
set(TALLOWGATE_MAINTAINER "tallowgate maintainers <root@localhost>" CACHE STRING "Maintainer field of the .deb")
set(CPACK_PACKAGE_CONTACT ${TALLOWGATE_MAINTAINER})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# postinst creates the system user with systemd-sysusers, or adduser without systemd.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd | adduser")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "kea-dhcp4-server, kea-dhcp6-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${TALLOWGATE_DIST}/debian/postinst ${TALLOWGATE_DIST}/debian/prerm ${TALLOWGATE_DIST}/debian/postrm
    ${TALLOWGATE_DIST}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_WARN_ON_ABSOLUTE_INSTALL_DESTINATION OFF)
include(CPack)

# The package itself: built by cpack from this tree and inspected.
if(TALLOWGATE_TESTS)
  add_test(NAME dist.package COMMAND ${PROJECT_SOURCE_DIR}/tests/dist/package_test.sh ${PROJECT_BINARY_DIR}
                                     ${PROJECT_SOURCE_DIR})
  set_tests_properties(dist.package PROPERTIES LABELS dist TIMEOUT 600)
endif()
