# The Debian package of the program (cpack -G DEB in a build folder): what `cmake --install`
# puts under /usr (host/packaging/CMakeLists.txt), with the packages it needs to run.

file(READ ${CMAKE_SOURCE_DIR}/host/host.conf.json orvel_package_conf)
string(JSON CPACK_PACKAGE_NAME GET "${orvel_package_conf}" packageName)
string(JSON CPACK_PACKAGE_VERSION GET "${orvel_package_conf}" version)
string(JSON orvel_package_product GET "${orvel_package_conf}" productName)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_VENDOR orvel)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${orvel_package_product} desktop")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER orvel)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The libraries the program links are found by the system's own tool, with the versions it
# needs (GTK, WebKitGTK, libsecret, libnotify, libsodium, Brotli and what they bring). Beside
# them: the fonts the page's Chinese labels and emoji need, and node for the sidecar.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-noto-cjk, fonts-noto-color-emoji, nodejs")
# Without the debugging information the package is a fraction of the size.
set(CPACK_STRIP_FILES ON)

include(CPack)
