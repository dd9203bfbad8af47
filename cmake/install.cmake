# What `cmake --install` puts under the prefix, and the Debian package that
# `cpack -G DEB` makes of the same tree:
#   bin/krvserv, bin/krvprobe, bin/krvcap
#   share/krvserv/index.html           the page file (found beside bin/)
#   share/krvserv/wireshark/krvserv.lua  the dissector
#   share/doc/krvserv/README.md, LICENSE
#   lib/systemd/system/krvserv.service
include(GNUInstallDirs)

install(TARGETS krvserv krvprobe krvcap RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The server looks for its page at <bin>/../share/krvserv/index.html.
install(FILES ${CMAKE_SOURCE_DIR}/src/html/index.html DESTINATION share/krvserv)
install(FILES ${CMAKE_SOURCE_DIR}/tools/wireshark/krvserv.lua DESTINATION share/krvserv/wireshark)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE
        DESTINATION share/doc/krvserv)

# The unit names the installed program, so it is written when the install
# runs, with the prefix of that install (cpack installs under its own), and
# straight into the destination: two installs at once never share a file.
install(CODE "
  set(KRV_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(KRV_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/share/doc/krvserv\")
  set(unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/krvserv.service\")
  message(STATUS \"Installing: \${unit}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/packaging/krvserv.service.in\" \"\${unit}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit}\")
")

set(CPACK_PACKAGE_NAME krvserv)
set(CPACK_PACKAGE_VENDOR "The krvserv developers")
set(CPACK_PACKAGE_CONTACT "The krvserv developers <krvserv@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Independent lobby server for the game's original client")
set(CPACK_PACKAGE_DESCRIPTION
    "One process that serves the game's original client over UDP (handshake, reliable channels, matchmaking with bots, selection, launch into a zone, rejoin) and a small HTTP page on which players create a local account.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_FILE_NAME "krvserv_${PROJECT_VERSION}")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
