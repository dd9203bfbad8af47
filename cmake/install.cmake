# What `cmake --install` puts under the prefix, and the Debian package that
# `cpack -G DEB` makes of the same tree:
#   bin/krvserv, bin/krvprobe, bin/krvcap, bin/krvctl
#   share/krvserv/index.html           the page file (found beside bin/)
#   share/krvserv/wireshark/krvserv.lua  the dissector
#   share/doc/krvserv/README.md, copyright, changelog.gz
#   share/doc/krvserv/examples/low-ports.conf  the drop-in for ports below 1024
#   share/man/man1/krvserv.1.gz, krvprobe.1.gz, krvcap.1.gz, krvctl.1.gz
#   lib/systemd/system/krvserv.service, krvserv@.service
include(GNUInstallDirs)

# Every installed file and folder gets its mode from here, never from the
# source tree (a git archive's files are 0664) or the builder's umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Who the Debian package names as its maintainer: whoever builds packages
# for others sets -DKRV_PACKAGE_MAINTAINER="Name <address>", or DEBFULLNAME
# and DEBEMAIL, which Debian's own tools read; the project's placeholder
# address otherwise.
if(DEFINED ENV{DEBFULLNAME} AND DEFINED ENV{DEBEMAIL})
  set(krv_default_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
else()
  set(krv_default_maintainer "The krvserv developers <krvserv@example.org>")
endif()
set(KRV_PACKAGE_MAINTAINER "${krv_default_maintainer}" CACHE STRING
    "Maintainer field of the Debian package: \"Name <address>\"")

# Manual pages and the changelog are installed compressed, as Debian wants
# them; gzip -n leaves the time stamp out, so a rebuild gives the same bytes.
set(KRV_MAN_PAGES krvserv krvprobe krvcap krvctl)
set(krv_compressed_docs)
foreach(page ${KRV_MAN_PAGES})
  set(out ${CMAKE_BINARY_DIR}/packaging/${page}.1.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
    COMMAND sh -c "gzip -9n < \"$1\" > \"$2\"" sh ${CMAKE_SOURCE_DIR}/packaging/man/${page}.1 ${out}
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/man/${page}.1
    VERBATIM)
  list(APPEND krv_compressed_docs ${out})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
set(krv_changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${krv_changelog}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND sh -c "gzip -9n < \"$1\" > \"$2\"" sh ${CMAKE_SOURCE_DIR}/packaging/debian/changelog ${krv_changelog}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/debian/changelog
  VERBATIM)
list(APPEND krv_compressed_docs ${krv_changelog})
add_custom_target(krv_docs ALL DEPENDS ${krv_compressed_docs})

install(TARGETS krvserv krvprobe krvcap krvctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The server looks for its page at <bin>/../share/krvserv/index.html.
install(FILES ${CMAKE_SOURCE_DIR}/src/html/index.html DESTINATION share/krvserv)
install(FILES ${CMAKE_BINARY_DIR}/wireshark/krvserv.lua DESTINATION share/krvserv/wireshark)
# The licence is in the copyright file, as Debian has it.
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/debian/copyright
              ${krv_changelog}
        DESTINATION share/doc/krvserv)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/low-ports.conf DESTINATION share/doc/krvserv/examples)

# The units name the installed program, so they are written when the
# install runs, with the prefix of that install (cpack installs under its
# own), and straight into the destination: two installs at once never share
# a file. Both come from one source: the service and the template whose
# instances each have their own name, options, state directory and accounts.
# The units' folder, made here so that it gets the mode set above.
install(DIRECTORY DESTINATION lib/systemd/system)
install(CODE "
  set(KRV_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(KRV_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/share/doc/krvserv\")
  set(unit_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
  foreach(kind single template)
    if(kind STREQUAL single)
      set(unit \"\${unit_dir}/krvserv.service\")
      set(KRV_UNIT_HEADER \"krvserv as a system service; krvserv@.service runs several.\")
      set(KRV_UNIT_EDIT krvserv)
      set(KRV_UNIT_STATE krvserv)
      set(KRV_UNIT_STATE_SHOWN krvserv)
      set(KRV_UNIT_CTL \"\")
      set(KRV_UNIT_DESCRIPTION \"krvserv lobby server for the game's original client\")
    else()
      set(unit \"\${unit_dir}/krvserv@.service\")
      set(KRV_UNIT_HEADER \"One krvserv instance of several, krvserv@NAME, each on ports of its own.\")
      set(KRV_UNIT_EDIT krvserv@NAME)
      set(KRV_UNIT_STATE krvserv-%i)
      set(KRV_UNIT_STATE_SHOWN krvserv-NAME)
      set(KRV_UNIT_CTL \" -i NAME\")
      set(KRV_UNIT_DESCRIPTION \"krvserv lobby server, instance %i\")
    endif()
    message(STATUS \"Installing: \${unit}\")
    configure_file(\"${CMAKE_SOURCE_DIR}/packaging/krvserv.service.in\" \"\${unit}\" @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit}\")
  endforeach()
")

set(CPACK_PACKAGE_NAME krvserv)
set(CPACK_PACKAGE_VENDOR "The krvserv developers")
set(CPACK_PACKAGE_CONTACT "${KRV_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KRV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "independent lobby server for the game's original client")
set(CPACK_PACKAGE_DESCRIPTION
    "One process that serves the game's original client over UDP (handshake,
reliable channels, matchmaking with bots, selection, launch into a zone,
rejoin) and a small HTTP page on which players create a local account.
The service unit is installed but neither enabled nor started.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_FILE_NAME "krvserv_${PROJECT_VERSION}")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The unit's reload runs /bin/kill.
set(CPACK_DEBIAN_PACKAGE_DEPENDS procps)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
