# Install rules and the Debian and RPM packages (cpack, or `cmake --build BUILD --target package`).
# The packages carry only what the application needs on a desktop: the production executable,
# its menu entry and its icons in the hicolor theme. No descriptive or legal texts are set, and
# the Debian package holds no further files.
include(GNUInstallDirs)

set(VELMOT_PACKAGE_NAME velmot-desktop)
# A Debian package must name a maintainer; the product names no publisher, so it is a build setting.
set(VELMOT_PACKAGE_MAINTAINER "VelmotApp <desktop@velmot.dev>" CACHE STRING "Maintainer field of the packages")
# Both formats require a one-line summary: the package information's own description. The menu
# entry shows it as its comment.
set(VELMOT_PACKAGE_SUMMARY "AI-powered desktop app for managing and automating system setup")

install(TARGETS velmot-desktop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The entry starts the program by name from PATH and names the icon by the theme's icon name.
configure_file(${PROJECT_SOURCE_DIR}/packaging/velmot-desktop.desktop.in
  ${PROJECT_BINARY_DIR}/packaging/${VELMOT_PACKAGE_NAME}.desktop @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/${VELMOT_PACKAGE_NAME}.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# The 128x128@2x picture is the theme's 256x256 size; the .icns and .ico are for other platforms.
foreach(pair 32x32.png:32x32 128x128.png:128x128 128x128@2x.png:256x256)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 file)
  list(GET pair 1 size)
  install(FILES ${VELMOT_ICON_DIR}/${file} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
    RENAME ${VELMOT_PACKAGE_NAME}.png)
endforeach()

set(CPACK_GENERATOR DEB RPM)
set(CPACK_PACKAGE_NAME ${VELMOT_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT ${VELMOT_PACKAGE_MAINTAINER})
# The summary also stands in for the RPM's description, for which CPack would otherwise write a
# text of its own.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${VELMOT_PACKAGE_SUMMARY})
set(CPACK_RPM_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION_SUMMARY})
set(CPACK_PACKAGE_VENDOR "")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_FILE_NAME ${VELMOT_PACKAGE_NAME}-${PROJECT_VERSION})
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)

# Beyond the shared libraries: xdg-open for the URLs a page opens, the CA certificates that the
# HTTPS dashboard and downloads are checked against, sudo for the system-wide tool installation.
# WebKit's own helper processes ship in libwebkit2gtk-4.1-0, which the libraries already pull in.
set(VELMOT_RUNTIME_PROGRAMS "xdg-utils, ca-certificates, sudo")

# libcurl is opened when the first transfer needs it, not linked, so the scanners of linked
# libraries do not see it: it is named here.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A desktop application, not a development tool (CPack's default section is devel).
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4, ${VELMOT_RUNTIME_PROGRAMS}")

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
# The menu entry and the icons are found under /usr only: a relocated install would lose them.
set(CPACK_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_PACKAGE_AUTOREQ ON)
set(CPACK_RPM_PACKAGE_REQUIRES "libcurl.so.4()(64bit), ${VELMOT_RUNTIME_PROGRAMS}")
# No build-id links: they lead debuggers to a debug-info package that we do not make.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define _build_id_links none")
# Directories that the system's own packages own.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
  /usr/share/applications /usr/share/icons /usr/share/icons/hicolor
  /usr/share/icons/hicolor/32x32 /usr/share/icons/hicolor/32x32/apps
  /usr/share/icons/hicolor/128x128 /usr/share/icons/hicolor/128x128/apps
  /usr/share/icons/hicolor/256x256 /usr/share/icons/hicolor/256x256/apps)

include(CPack)
