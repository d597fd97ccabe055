# The Debian package (cpack -G DEB in a build folder): the install of
# Install.cmake under /opt/tallowreach, the launcher entry and icon under
# /usr/share. Depends is what the ELF files link (dpkg-shlibdeps) and what the
# program opens when first needed or starts.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tallowreach)
set(CPACK_PACKAGE_VENDOR Tallowreach)
set(CPACK_PACKAGE_CONTACT "Tallowreach developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Workbench for people who let AI coding agents write their software")
set(CPACK_PACKAGE_DESCRIPTION
    "One executable that is both the desktop application (GTK 3 and WebKitGTK) and the command-line tool tr, installed in /opt/tallowreach; nothing is put on PATH.")
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/tallowreach)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Opened with dlopen (libcurl, libsecret, libnotify, the QUIC libraries; GIO comes with the window
# shell's own), started (bwrap, git, unzip for a downloaded chromedriver) or drawn with (the terminal's fonts).
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libcurl4, libsecret-1-0, libnotify4, libgnutls30, libngtcp2-16 (>= 1.11), libngtcp2-crypto-gnutls8 (>= 1.11), bubblewrap, git, unzip, fonts-dejavu-core, fonts-noto-core")
# Screen recordings are kept as QuickTime movies when ffmpeg is missing.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ffmpeg")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_BINARY_DIR}/CPackProjectConfig.cmake")
file(CONFIGURE OUTPUT "${CPACK_PROJECT_CONFIG_FILE}" CONTENT "set(ENV{TR_XDG_DATA_DIR} /usr/share)\n")
include(CPack)
