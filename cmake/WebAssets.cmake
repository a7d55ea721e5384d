# The web interface's style sheets and fonts are compiled in: the project's
# own style sheets, the icon font of Debian's fonts-font-awesome and the text
# font of Debian's fonts-cantarell (packed into WOFF2 by Debian's woff2).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(web_asset_dir ${CMAKE_CURRENT_SOURCE_DIR}/qarn/webserver_handlers/assets)
set(VANTREL_ICON_FONT_TTF /usr/share/fonts/truetype/font-awesome/fontawesome-webfont.ttf CACHE FILEPATH
    "TrueType icon font served as the web interface's icon font")
set(VANTREL_ICON_FONT_WOFF /usr/share/fonts-font-awesome/fonts/fontawesome-webfont.woff CACHE FILEPATH
    "WOFF icon font served as the web interface's icon font")
set(VANTREL_TEXT_FONT_OTF /usr/share/fonts/opentype/cantarell/Cantarell-Regular.otf CACHE FILEPATH
    "OpenType (CFF) text font served, as WOFF2, as the web interface's text font")
foreach(font IN ITEMS ${VANTREL_ICON_FONT_TTF} ${VANTREL_ICON_FONT_WOFF} ${VANTREL_TEXT_FONT_OTF})
  if(NOT EXISTS ${font})
    message(FATAL_ERROR "${font} is missing: run scripts/setup.sh (scripts/packages.d/webserver.txt)")
  endif()
endforeach()
set(web_assets_cpp ${VANTREL_GENERATED_DIR}/web_assets_data.cpp)
add_custom_command(OUTPUT ${web_assets_cpp}
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/tools/make_web_assets.py ${web_assets_cpp}
          ${web_asset_dir}/foundation-icons.css ${web_asset_dir}/foundation.css
          ${VANTREL_ICON_FONT_TTF} ${VANTREL_ICON_FONT_WOFF} ${VANTREL_TEXT_FONT_OTF}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tools/make_web_assets.py ${web_asset_dir}/foundation-icons.css
          ${web_asset_dir}/foundation.css ${VANTREL_ICON_FONT_TTF} ${VANTREL_ICON_FONT_WOFF} ${VANTREL_TEXT_FONT_OTF}
  COMMENT "Generating the web interface's built-in style sheets and fonts")
target_sources(vantrel_webserver_handlers PRIVATE ${web_assets_cpp})
