# The manual page and shell completions of `kestrel`, made from its help texts
# after it is linked, and what `cmake --install` puts under the prefix.
include(GNUInstallDirs)

set(KESTREL_CLI_DOCS ${CMAKE_BINARY_DIR}/cli-docs)
add_custom_command(
  OUTPUT ${KESTREL_CLI_DOCS}/kestrel.1 ${KESTREL_CLI_DOCS}/kestrel.bash ${KESTREL_CLI_DOCS}/_kestrel
  COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/gen-cli-docs.sh $<TARGET_FILE:kestrel> ${KESTREL_CLI_DOCS}
          ${PROJECT_VERSION}
  DEPENDS kestrel ${CMAKE_SOURCE_DIR}/scripts/gen-cli-docs.sh
  COMMENT "Manual page and shell completions of kestrel"
  VERBATIM)
add_custom_target(kestrel_cli_docs ALL
  DEPENDS ${KESTREL_CLI_DOCS}/kestrel.1 ${KESTREL_CLI_DOCS}/kestrel.bash ${KESTREL_CLI_DOCS}/_kestrel)

install(TARGETS kestrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET kestrel-player)
  install(TARGETS kestrel-player RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${KESTREL_CLI_DOCS}/kestrel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${KESTREL_CLI_DOCS}/kestrel.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME kestrel)
install(FILES ${KESTREL_CLI_DOCS}/_kestrel DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)

# The desktop entry, the MIME type of recordings and the icons: cmake/InstallDesktop.cmake.
