#include "command_module.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace vorn_cli {

void addModuleCommands(CLI::App& vorn, Chosen& chosen) {
  const auto failed = [](const std::string& why) {
    return std::runtime_error("cannot load the commands of vorn: " + why + " (reinstall vorn)");
  };
  const std::string path = besideProgram(VORN_COMMAND_MODULE);
  if (path.empty()) throw failed("the program's own path cannot be read");
  // Never closed: the commands added, and the work they choose, are the module's code.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) throw failed(dlerror());
  void* entry = dlsym(module, "vornAddModuleCommands");
  if (!entry) throw failed(dlerror());
  reinterpret_cast<decltype(&vornAddModuleCommands)>(entry)(vorn, chosen);
}

}  // namespace vorn_cli
