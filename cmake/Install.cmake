# The installed application: the executable, its window shell, the vector
# extension and the `tr` link together in the prefix folder (for example
# /opt/tallowreach), where the executable looks for its companions. Nothing
# goes on PATH: a `tr` there would shadow the system's tr.
#
# The launcher entry and the icon go under an XDG data folder, chosen when
# installing: $TR_XDG_DATA_DIR when set, else $XDG_DATA_HOME (or
# ~/.local/share) for a prefix inside the home folder, /usr/share for /usr and
# /usr/local/share for any other prefix.

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /opt/tallowreach CACHE PATH "The folder the program is installed in" FORCE)
endif()

set(TR_APP_ID "com.tallowreach.desktop")
set(tr_shell_dir "${CMAKE_SOURCE_DIR}/apps/desktop/host/shell")

# A prefix that is a program folder would put `tr` on PATH.
install(CODE [[
  cmake_path(SET tr_prefix NORMALIZE "${CMAKE_INSTALL_PREFIX}")
  string(REGEX REPLACE "/$" "" tr_prefix "${tr_prefix}")
  set(tr_path "$ENV{PATH}")
  string(REPLACE ":" ";" tr_path "${tr_path}")
  foreach(tr_dir IN LISTS tr_path)
    cmake_path(SET tr_dir NORMALIZE "${tr_dir}")
    string(REGEX REPLACE "/$" "" tr_dir "${tr_dir}")
    if(tr_prefix STREQUAL tr_dir OR tr_prefix MATCHES "/s?bin$")
      message(FATAL_ERROR "installing into ${CMAKE_INSTALL_PREFIX} would put a tr on PATH in front of the "
                          "system's tr; install into a folder of its own, such as /opt/tallowreach")
    endif()
  endforeach()
]])
install(TARGETS tallowreach RUNTIME DESTINATION .)
install(TARGETS tallowreach_desktop LIBRARY DESTINATION .)
install(FILES "${TR_BIN_DIR}/vec0.so" DESTINATION .)
# The build's own link, copied as a link.
install(FILES "${TR_BIN_DIR}/tr" DESTINATION .)

install(CODE "set(tr_app_id \"${TR_APP_ID}\")
set(tr_entry_in \"${tr_shell_dir}/launcher.desktop.in\")
set(tr_icon_svg \"${tr_shell_dir}/app-icon.svg\")
set(tr_icon_png \"${tr_shell_dir}/app-icon-48.png\")
set(tr_entry_out \"${CMAKE_CURRENT_BINARY_DIR}/generated/\${tr_app_id}.desktop\")")
install(CODE [[
  set(tr_data "$ENV{TR_XDG_DATA_DIR}")
  if(tr_data STREQUAL "")
    cmake_path(SET tr_prefix NORMALIZE "${CMAKE_INSTALL_PREFIX}/")
    set(tr_home "$ENV{HOME}")
    set(tr_in_home -1)
    if(tr_home MATCHES "^/.")
      cmake_path(SET tr_home NORMALIZE "${tr_home}/")
      string(FIND "${tr_prefix}" "${tr_home}" tr_in_home)
    endif()
    if(tr_in_home EQUAL 0)
      set(tr_data "$ENV{XDG_DATA_HOME}")
      if(NOT tr_data MATCHES "^/")
        set(tr_data "${tr_home}.local/share")
      endif()
    elseif(tr_prefix STREQUAL "/usr/")
      set(tr_data "/usr/share")
    else()
      set(tr_data "/usr/local/share")
    endif()
  endif()
  if(NOT tr_data MATCHES "^/")
    message(FATAL_ERROR "TR_XDG_DATA_DIR must be an absolute path, not \"${tr_data}\"")
  endif()

  # Exec= takes the path quoted whole: ", `, $ and \ inside take a backslash,
  # the entry's string escapes then double each backslash, and % is doubled.
  set(tr_exec "${CMAKE_INSTALL_PREFIX}/tallowreach")
  string(REPLACE "\\" "\\\\\\\\" tr_exec "${tr_exec}")
  string(REGEX REPLACE "([\"`$])" "\\\\\\\\\\1" tr_exec "${tr_exec}")
  string(REPLACE "%" "%%" tr_exec "${tr_exec}")
  set(TR_EXEC "\"${tr_exec}\"")
  set(TR_ICON "${tr_app_id}")
  configure_file("${tr_entry_in}" "${tr_entry_out}" @ONLY)

  file(INSTALL DESTINATION "${tr_data}/applications" TYPE FILE FILES "${tr_entry_out}")
  file(INSTALL DESTINATION "${tr_data}/icons/hicolor/scalable/apps" TYPE FILE
       RENAME "${tr_app_id}.svg" FILES "${tr_icon_svg}")
  file(INSTALL DESTINATION "${tr_data}/icons/hicolor/48x48/apps" TYPE FILE
       RENAME "${tr_app_id}.png" FILES "${tr_icon_png}")
]])
