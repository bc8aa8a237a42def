# Installation commands: version, update, doctor, bootstrap, shell.
# Included from src/cli/CMakeLists.txt.
#
# plr_cli_install calls the shared probes of context.cc (commandAvailable,
# firstExisting, fileExists). Set PLR_CLI_PROBES to the target that holds
# them before including this file; the library then links it, so the static
# link order resolves them. Without it the test supplies stand-ins of its own.
plr_library(cli_install
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/install_commands.cc
  DEPS plr_base plr_platform plr_mcpregistry ${PLR_CLI_PROBES})
target_compile_definitions(plr_cli_install PRIVATE PLR_VERSION_STRING="${PLR_VERSION_STRING}")

plr_test(cli_install_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/install_commands_test.cc
  DEPS plr_cli_install)
if(TARGET cli_install_test AND NOT PLR_CLI_PROBES)
  target_compile_definitions(cli_install_test PRIVATE PLR_CLI_TEST_PROBES)
endif()
