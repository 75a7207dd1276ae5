/*
 * Keeps the plug-ins in one list and finds them by name with a linear search.
 */
#include "runtime/plugin_registry.h"

namespace orvel {

Plugin& PluginRegistry::add(std::unique_ptr<Plugin> plugin) {
  for (auto& p : plugins_) {
    if (p->name() == plugin->name()) {
      // Destroys the earlier plug-in, so pointers to it from add or find dangle.
      p = std::move(plugin);
      return *p;
    }
  }
  plugins_.push_back(std::move(plugin));
  return *plugins_.back();
}

Plugin* PluginRegistry::find(std::string_view name) const {
  for (const auto& p : plugins_) {
    if (p->name() == name) return p.get();
  }
  return nullptr;
}

}  // namespace orvel
