# Desktop integration of kestrel-player, installed with `cmake --install` in
# the component "desktop": the menu entry, the MIME type of recordings (*.KSR)
# so that file managers open them with the player, and the application icon in
# the hicolor theme. The icons are drawn by resources/skin/generate_skin.cpp
# (scripts/make-skin.sh) and committed.
include(GNUInstallDirs)

option(KESTREL_UPDATE_DESKTOP_CACHES
  "After installing, refresh the MIME, desktop-entry and icon caches of the prefix (skipped with DESTDIR)" ON)

set(KESTREL_DESKTOP_DIR ${CMAKE_SOURCE_DIR}/resources/desktop)
set(KESTREL_ICON_DIR ${CMAKE_SOURCE_DIR}/resources/icons/hicolor)

install(FILES ${KESTREL_DESKTOP_DIR}/kestrel-player.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT desktop)
install(FILES ${KESTREL_DESKTOP_DIR}/kestrel-player.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages COMPONENT desktop)
foreach(size 16 22 24 32 48 64 128 256)
  install(FILES ${KESTREL_ICON_DIR}/${size}x${size}/apps/kestrel-player.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps COMPONENT desktop)
endforeach()
install(FILES ${KESTREL_ICON_DIR}/scalable/apps/kestrel-player.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT desktop)

if(KESTREL_UPDATE_DESKTOP_CACHES)
  # Packages leave this to the system's triggers (they install with DESTDIR).
  install(CODE [[
    if(NOT "$ENV{DESTDIR}" STREQUAL "")
      return()
    endif()
    set(share "${CMAKE_INSTALL_PREFIX}/share")
    find_program(kestrel_update_mime update-mime-database)
    find_program(kestrel_update_desktop update-desktop-database)
    find_program(kestrel_update_icons gtk-update-icon-cache)
    if(kestrel_update_mime)
      execute_process(COMMAND ${kestrel_update_mime} "${share}/mime" RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(WARNING "update-mime-database ${share}/mime failed: ${rc}")
      endif()
    endif()
    if(kestrel_update_desktop)
      execute_process(COMMAND ${kestrel_update_desktop} -q "${share}/applications")
    endif()
    if(kestrel_update_icons AND EXISTS "${share}/icons/hicolor/index.theme")
      execute_process(COMMAND ${kestrel_update_icons} -q -t "${share}/icons/hicolor")
    endif()
  ]] COMPONENT desktop)
endif()
