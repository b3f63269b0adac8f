# The installed layout, the desktop entry, the AppStream metadata and the Debian package.
#
# `cmake --install BUILD --prefix ROOT` lays out the tree the programs expect, the build tree's
# own (README, "Layout"): both programs in bin/, the engine layer in lib/ (their run path is
# exactly $ORIGIN/../lib), its payload in lib/mirn-desktop/cef and its web-process extension in
# lib/mirn-engine/web-extensions; then what a desktop needs to show the program in its menus:
# share/applications/<identifier>.desktop, the icons in share/icons/hicolor and
# share/metainfo/<identifier>.metainfo.xml. The tree runs from any prefix. Installed under /usr
# (the Debian package) it is a system package, whose updates are only announced.
#
# The target mirn_installable builds everything the install and the packages take.

set(MIRN_PACKAGE_MAINTAINER "mirn developers <desktop@mirn.dev>" CACHE STRING
    "Maintainer field of the Debian package")

set(packaging_dir ${CMAKE_BINARY_DIR}/packaging)

# What the window reports as its WM_CLASS instance (GTK takes the program's name), which is also
# its Wayland app id: the desktop matches the running window to the entry by it.
set(MIRN_WM_CLASS mirn-desktop)
# The one release of this build's metadata: its version, dated the day of the configuration
# (SOURCE_DATE_EPOCH when set, for a reproducible package).
string(TIMESTAMP MIRN_RELEASE_DATE "%Y-%m-%d" UTC)
set(desktop_entry ${packaging_dir}/${MIRN_APP_IDENTIFIER}.desktop)
set(metainfo ${packaging_dir}/${MIRN_APP_IDENTIFIER}.metainfo.xml)
configure_file(${PROJECT_SOURCE_DIR}/packaging/desktop.in ${desktop_entry} @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/metainfo.xml.in ${metainfo} @ONLY)

install(TARGETS mirn-desktop mirn-desktop-cef-helper RUNTIME DESTINATION bin)
install(TARGETS mirn_engine LIBRARY DESTINATION lib)
install(TARGETS mirn_engine_web_extension LIBRARY DESTINATION lib/mirn-engine/web-extensions)
install(DIRECTORY ${MIRN_ENGINE_PAYLOAD_DIR}/ DESTINATION lib/mirn-desktop/cef)
install(FILES ${desktop_entry} DESTINATION share/applications)
install(FILES ${metainfo} DESTINATION share/metainfo)
foreach(pair "32x32;32x32.png" "128x128;128x128.png" "128x128@2;128x128@2x.png")
  list(GET pair 0 dir)
  list(GET pair 1 name)
  install(FILES ${MIRN_ICON_DIR}/${name} DESTINATION share/icons/hicolor/${dir}/apps
          RENAME ${MIRN_APP_IDENTIFIER}.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION share/doc/mirn-desktop RENAME copyright)

# The libraries the programs open when they need them instead of linking them, which no installed
# file names: libmpv (mpv/ffi), GL and EGL (render/loaders, engine/gl_renderer) and
# libwayland (render/libwayland). A stub that links them lets dpkg-shlibdeps name
# their packages as it names the linked libraries' (packaging/CPackProject.cmake.in).
string(REGEX MATCH "^[0-9]+" mpv_major "${MPV_VERSION}")
set(MIRN_OPENED_LIBRARIES libmpv.so.${mpv_major} libGL.so.1 libEGL.so.1 libwayland-client.so.0
    libwayland-egl.so.1)
add_executable(mirn_opened_libraries ${PROJECT_SOURCE_DIR}/packaging/opened_libraries.c)
list(TRANSFORM MIRN_OPENED_LIBRARIES PREPEND "-l:" OUTPUT_VARIABLE opened_link_options)
target_link_options(mirn_opened_libraries PRIVATE -Wl,--no-as-needed ${opened_link_options})
set_target_properties(mirn_opened_libraries PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${packaging_dir})

add_custom_target(mirn_installable DEPENDS mirn-desktop mirn-desktop-cef-helper mirn_icons
                                           mirn_opened_libraries)

# The Debian package (`cpack -G DEB` in the build directory; scripts/release.sh makes it).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mirn-desktop)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop video player for media servers")
set(CPACK_PACKAGE_DESCRIPTION "Shows a media server's web interface in a window of its own and \
plays its videos with libmpv, under the page, in the program's own GL compositor.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${MIRN_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The system browser opener and the LAN discovery's daemon; the program runs without either.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, avahi-daemon")
set(MIRN_OPENED_LIBRARIES_STUB ${packaging_dir}/mirn_opened_libraries)
configure_file(${PROJECT_SOURCE_DIR}/packaging/CPackProject.cmake.in
               ${packaging_dir}/CPackProject.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${packaging_dir}/CPackProject.cmake)
include(CPack)
