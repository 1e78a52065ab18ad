// The commands that listen or send over DDS, or draw with Graphviz, as a module of their own.
//
// Cyclone DDS and Graphviz bring a dozen shared libraries (TLS, shared memory transport, XML,
// plugin loading) whose loading and relocation cost megabytes of resident memory before `main`
// runs. The commands on recording files (import, export) need none of them, so the program holds
// those commands and the command line of every other one comes from this module, which the
// program loads only when the command line may choose one of them or asks for the whole list.
//
// The module is installed beside the program (`kCommandModulePath`, relative to the program's
// directory, in the build tree as installed) and offers one C function, which adds its commands
// as `addEchoCommand` and the others do. It is never unloaded: the commands it adds, and their
// work, are its code until the program ends.
#ifndef VORN_TOOLS_COMMAND_MODULE_H
#define VORN_TOOLS_COMMAND_MODULE_H

#include <CLI/CLI.hpp>

#include "command.h"

extern "C" {

// The module's one entry: adds its commands to `vorn`, in the order of `vorn --help`.
void vornAddModuleCommands(CLI::App& vorn, vorn_cli::Chosen& chosen);
}

namespace vorn_cli {

// addModuleCommands(vorn, chosen): loads the module and adds its commands; throws
// `std::runtime_error` naming the module's path and the loader's reason when it cannot.
void addModuleCommands(CLI::App& vorn, Chosen& chosen);

}  // namespace vorn_cli

#endif  // VORN_TOOLS_COMMAND_MODULE_H
