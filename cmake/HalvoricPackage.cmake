# The Debian package (make package): what packaging/ installs, under /usr.
# Its dependencies come from the binaries (dpkg-shlibdeps); the binaries are
# stripped and their debug symbols go to a -dbgsym package beside it.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halvoric)
set(CPACK_PACKAGE_VENDOR Veltrana)
set(CPACK_PACKAGE_CONTACT "Veltrana <halvoric@veltrana.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "test tool for USB-to-RS232 bridges that are HID devices")
set(CPACK_PACKAGE_DESCRIPTION
  "Halvoric checks a USB-to-RS232 bridge that enumerates as a vendor HID\n"
  "device: it sends a buffer out of the bridge's USB or serial side and shows\n"
  "and judges what arrives on the other. It runs against a built-in virtual\n"
  "bridge without hardware. The package also holds halvoric-cli, which runs\n"
  "the same tests without a display for scripts, CI jobs and production lines\n"
  "(exit statuses, JSON Lines and JUnit reports), and halvoric-vbridge, which\n"
  "offers that virtual bridge to the kernel as a HID device.")
list(JOIN CPACK_PACKAGE_DESCRIPTION "" CPACK_PACKAGE_DESCRIPTION)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://www.veltrana.example/)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time, so no binary names it: the window's platform plugins.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "udev")
# CPack moves the debug symbols of each unstripped binary into the -dbgsym
# package and strips the binary (so CPACK_STRIP_FILES stays off).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
