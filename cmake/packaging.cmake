# What `cmake --install` puts on a Linux system, and the Debian package that CPack makes of it
# (`cpack -G DEB` in the build folder). The package's name, version and texts come from the
# manifest, the same values the program carries.
file(READ ${PROJECT_SOURCE_DIR}/manifest/app.json VIDLARK_MANIFEST_JSON)
string(JSON VIDLARK_VERSION GET "${VIDLARK_MANIFEST_JSON}" version)
string(JSON VIDLARK_IDENTIFIER GET "${VIDLARK_MANIFEST_JSON}" identifier)
string(JSON VIDLARK_DESCRIPTION GET "${VIDLARK_MANIFEST_JSON}" description)
string(JSON VIDLARK_PACKAGE_NAME GET "${VIDLARK_MANIFEST_JSON}" packageName)
string(JSON VIDLARK_AUTHOR GET "${VIDLARK_MANIFEST_JSON}" authors 0)

include(GNUInstallDirs)
set(VIDLARK_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(VIDLARK_METAINFO ${CMAKE_BINARY_DIR}/${VIDLARK_IDENTIFIER}.metainfo.xml)
configure_file(${VIDLARK_PACKAGING_DIR}/${VIDLARK_IDENTIFIER}.metainfo.xml ${VIDLARK_METAINFO}
               @ONLY)

install(TARGETS vidlark RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${VIDLARK_PACKAGING_DIR}/${VIDLARK_IDENTIFIER}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${VIDLARK_METAINFO} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# The bundle icons at the sizes they are drawn at, under the name the desktop entry gives.
foreach(icon "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;256x256")
  list(GET icon 0 file)
  list(GET icon 1 size)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/${file}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
          RENAME ${VIDLARK_IDENTIFIER}.png)
endforeach()

set(CPACK_PACKAGE_NAME ${VIDLARK_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${VIDLARK_VERSION})
set(CPACK_PACKAGE_VENDOR ${VIDLARK_AUTHOR})
set(CPACK_PACKAGE_CONTACT "${VIDLARK_AUTHOR} <support@qorvath.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${VIDLARK_DESCRIPTION})
set(CPACK_PACKAGE_INSTALL_DIRECTORY ${VIDLARK_PACKAGE_NAME})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
# The libraries it links come from dpkg-shlibdeps; the two programs it runs are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg, curl")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, fonts-noto-cjk")
include(CPack)
