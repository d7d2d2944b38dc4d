# Install layout and the Debian package (cpack -G DEB).
#
# The program finds config.json and users.json beside its executable, so the
# executable lives in /opt/photo-intake with two links beside it: config.json
# into /etc (a conffile) and users.json into /var/lib, the state folder the
# service may write.
set(PI_LINKS "${CMAKE_CURRENT_BINARY_DIR}/install-links")
file(MAKE_DIRECTORY "${PI_LINKS}")
file(CREATE_LINK /etc/photo-intake/config.json "${PI_LINKS}/config.json" SYMBOLIC)
file(CREATE_LINK /var/lib/photo-intake/users.json "${PI_LINKS}/users.json" SYMBOLIC)
file(CREATE_LINK /opt/photo-intake/photo-intake "${PI_LINKS}/photo-intake" SYMBOLIC)

install(TARGETS photo-intake photo-intake-thumb RUNTIME DESTINATION opt/photo-intake)
install(FILES "${PI_LINKS}/config.json" "${PI_LINKS}/users.json" DESTINATION opt/photo-intake)
install(FILES "${PI_LINKS}/photo-intake" DESTINATION usr/bin)
install(FILES packaging/config.json DESTINATION etc/photo-intake)
install(FILES packaging/photo-intake.service packaging/photo-intake.socket DESTINATION lib/systemd/system)
install(FILES README.md DESTINATION usr/share/doc/photo-intake)

set(CPACK_PACKAGE_NAME photo-intake)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "photo-intake maintainers <photo-intake@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "receives photos from camera devices over HTTP and files them on disk")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_CURRENT_SOURCE_DIR}/packaging/postinst;${CMAKE_CURRENT_SOURCE_DIR}/packaging/prerm;${CMAKE_CURRENT_SOURCE_DIR}/packaging/postrm;${CMAKE_CURRENT_SOURCE_DIR}/packaging/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
