# A Debian package from the install rules: `cpack -G DEB` in a build folder writes
# wispfield_VERSION_ARCH.deb with the tool, its module, the manual page and the shell
# completions under /usr, and the libraries it needs as dependencies.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME wispfield)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Blurs images along the streaks of a vector field")
set(CPACK_PACKAGE_DESCRIPTION
    "The wispfield command line tool and the Wispfield effect module it drives: renders image files and sequences with the effect.")
set(CPACK_PACKAGE_CONTACT "Wispfield developers <wispfield@localhost>" CACHE STRING "The package's maintainer")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
# dpkg-shlibdeps names the Debian packages of the libraries the tool links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
