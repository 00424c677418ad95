# Debian and RPM packages and the self-mounting image file of the desktop program: brisel_desktop
# with the agent quorix beside it (where the program looks for it), the menu entry and the icons.

include(GNUInstallDirs)

set(BRISEL_PACKAGE_VERSION "0.4.7")
add_subdirectory(appimage)

install(TARGETS brisel_desktop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET quorix)
  # As a target, so the packages get it stripped like the program.
  install(TARGETS quorix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
else()
  message(STATUS "desktop packaging: no quorix target, the packages will not hold the agent")
endif()
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/brisel-desktop.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(icon IN ITEMS "32x32:32x32.png" "128x128:128x128.png" "256x256:128x128@2x.png")
  string(REPLACE ":" ";" parts "${icon}")
  list(GET parts 0 size)
  list(GET parts 1 file)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/backend/icons/${file}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps RENAME brisel-desktop.png)
endforeach()
# The page's stand-in fonts are under the SIL Open Font License, which travels with them.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/page/shell/fonts/OFL-Inter.txt
  ${CMAKE_CURRENT_SOURCE_DIR}/page/shell/fonts/OFL-JetBrainsMono.txt
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/brisel-desktop)

# What Debian wants beside every package: the copyright file and the changelog, compressed
# without a name or time stamp so that two builds give the same bytes.
set(BRISEL_CHANGELOG_GZ ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${BRISEL_CHANGELOG_GZ}
  COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" sh ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog ${BRISEL_CHANGELOG_GZ}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(brisel_desktop_changelog ALL DEPENDS ${BRISEL_CHANGELOG_GZ})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/copyright ${BRISEL_CHANGELOG_GZ}
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/brisel-desktop)

set(CPACK_PACKAGE_NAME "brisel-desktop")
set(CPACK_PACKAGE_VERSION "${BRISEL_PACKAGE_VERSION}")
set(CPACK_PACKAGE_VENDOR "Brisel")
set(CPACK_PACKAGE_CONTACT "Brisel <support@brisel.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Brisel: see and govern the MCP servers of your AI clients")
# Debian keeps the lines as written, so they are broken here.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "A tray program whose window lists the MCP servers that the AI clients on this"
  "computer are configured to use, marks the ones the organisation approves,"
  "writes the organisation's servers into the clients' configuration files and"
  "runs the local proxy that carries their traffic to the organisation's gateway."
  "It ships with quorix, the command-line agent that does the work and can also"
  "be used on its own.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_GENERATOR "DEB;RPM;External")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
# The program ends its start-up when it cannot build the tray: the indicator library is loaded at
# run time, so shlibdeps cannot see it and it is named here.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libayatana-appindicator3-1 | libappindicator3-1, lsof, procps")
# pkexec asks for administrator rights when the program installs an update.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, pkexec")
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_LICENSE "Proprietary")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_PACKAGE_AUTOREQ ON)
set(CPACK_RPM_PACKAGE_REQUIRES
  "(libayatana-appindicator3.so.1()(64bit) or libappindicator3.so.1()(64bit)), lsof, procps-ng")
# Debian's rpm tooling does not know the system folders of RPM distributions; keep them unowned.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
  /usr/share/applications /usr/share/icons /usr/share/icons/hicolor /usr/share/icons/hicolor/32x32
  /usr/share/icons/hicolor/32x32/apps /usr/share/icons/hicolor/128x128 /usr/share/icons/hicolor/128x128/apps
  /usr/share/icons/hicolor/256x256 /usr/share/icons/hicolor/256x256/apps)
# The image file: CPack stages the same installed tree and appimage/cpack_appimage.cmake makes
# the file from it.
set(CPACK_EXTERNAL_ENABLE_STAGING ON)
set(CPACK_EXTERNAL_PACKAGE_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/appimage/cpack_appimage.cmake)
set(CPACK_BRISEL_APPIMAGE_MAKER ${CMAKE_CURRENT_SOURCE_DIR}/appimage/make_appimage.sh)
set(CPACK_BRISEL_APPIMAGE_RUNTIME ${BRISEL_APPIMAGE_RUNTIME})
set(CPACK_BRISEL_APPIMAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-x86_64.AppImage")
include(CPack)
