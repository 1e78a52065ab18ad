// The module's entry: the commands that listen or send over DDS, or draw with Graphviz.
#include "command_module.h"

extern "C" __attribute__((visibility("default"))) void vornAddModuleCommands(
    CLI::App& vorn, vorn_cli::Chosen& chosen) {
  vorn_cli::addEchoCommand(vorn, chosen);
  vorn_cli::addFramesCommand(vorn, chosen);
  vorn_cli::addMonitorCommand(vorn, chosen);
  vorn_cli::addStaticCommand(vorn, chosen);
  vorn_cli::addRecordCommand(vorn, chosen);
  vorn_cli::addPlayCommand(vorn, chosen);
  vorn_cli::addViewCommand(vorn, chosen);
}
