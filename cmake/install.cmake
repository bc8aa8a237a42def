# cmake --install: the executable into <prefix>/bin, the shipped default
# configuration into <prefix>/share/plr/configs (the first-run hint names it
# when no model policy is found), the documentation into
# <prefix>/share/doc/plr. The same layout under the prefix on Windows.
include(GNUInstallDirs)
if(TARGET plr)
  install(TARGETS plr RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES configs/model_policy.json configs/sentinel_rules.json configs/workforce_model_routes.json
        DESTINATION ${CMAKE_INSTALL_DATADIR}/plr/configs)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR} FILES_MATCHING PATTERN "*.md")
