# The bundle icons, rendered at build time from the one source image packaging/icon.svg with
# Debian's tools: rsvg-convert (librsvg2-bin) for the PNG images, png2icns (icnsutils) for the
# macOS icon file and icotool (icoutils) for the Windows one. Nothing rendered is committed, so
# the images cannot drift from their source.
#
# MIRN_BUNDLE_ICONS: the five bundle icons, in ${MIRN_ICON_DIR}: 32x32.png, 128x128.png,
# 128x128@2x.png (256 x 256), icon.icns and icon.ico. The target mirn_icons makes them.

find_program(MIRN_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(MIRN_PNG2ICNS png2icns REQUIRED)
find_program(MIRN_ICOTOOL icotool REQUIRED)

set(MIRN_ICON_SOURCE ${PROJECT_SOURCE_DIR}/packaging/icon.svg)
set(MIRN_ICON_DIR ${CMAKE_BINARY_DIR}/icons)

# One PNG rendering per size; the bundle's own three are copies under their bundle names.
set(icon_renderings)
foreach(size 16 32 48 128 256 512)
  set(png ${MIRN_ICON_DIR}/render/${size}.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${MIRN_ICON_DIR}/render
    COMMAND ${MIRN_RSVG_CONVERT} --width=${size} --height=${size} --output=${png}
            ${MIRN_ICON_SOURCE}
    DEPENDS ${MIRN_ICON_SOURCE}
    COMMENT "Rendering the ${size} x ${size} icon"
    VERBATIM)
  list(APPEND icon_renderings ${png})
  set(icon_${size} ${png})
endforeach()

set(MIRN_BUNDLE_ICONS
    ${MIRN_ICON_DIR}/32x32.png ${MIRN_ICON_DIR}/128x128.png ${MIRN_ICON_DIR}/128x128@2x.png
    ${MIRN_ICON_DIR}/icon.icns ${MIRN_ICON_DIR}/icon.ico)
foreach(pair "32x32.png;32" "128x128.png;128" "128x128@2x.png;256")
  list(GET pair 0 name)
  list(GET pair 1 size)
  add_custom_command(
    OUTPUT ${MIRN_ICON_DIR}/${name}
    COMMAND ${CMAKE_COMMAND} -E copy ${icon_${size}} ${MIRN_ICON_DIR}/${name}
    DEPENDS ${icon_${size}}
    VERBATIM)
endforeach()
# The sizes each format's readers expect: the Finder's 32 to 512 (retina pairs of 16 to 256),
# Windows' 16 to 48 and its large 256, kept as PNG inside the file (-r).
add_custom_command(
  OUTPUT ${MIRN_ICON_DIR}/icon.icns
  COMMAND ${MIRN_PNG2ICNS} ${MIRN_ICON_DIR}/icon.icns ${icon_32} ${icon_128} ${icon_256}
          ${icon_512}
  DEPENDS ${icon_32} ${icon_128} ${icon_256} ${icon_512}
  COMMENT "Making icon.icns"
  VERBATIM)
add_custom_command(
  OUTPUT ${MIRN_ICON_DIR}/icon.ico
  COMMAND ${MIRN_ICOTOOL} --create --output=${MIRN_ICON_DIR}/icon.ico ${icon_16} ${icon_32}
          ${icon_48} --raw=${icon_256}
  DEPENDS ${icon_16} ${icon_32} ${icon_48} ${icon_256}
  COMMENT "Making icon.ico"
  VERBATIM)
add_custom_target(mirn_icons DEPENDS ${MIRN_BUNDLE_ICONS})
