// vt_set_settings NAME=VALUE...: writes text values under
// HKEY_CURRENT_USER\SOFTWARE\Veltrisko of the user's settings store, so
// end-to-end tests can prepare a first start (a proxy port of their own, the
// vendor server) without touching anything else.
#include <cstdio>
#include <string>

#include "filter/filter_settings.h"
#include "platform/registry_store.h"

int main(int argc, char** argv) {
  using namespace veltrisko;
  std::shared_ptr<RegistryStore> store = defaultRegistryStore();
  const std::string_view kKey = kSettingsKeyPath;
  if (Status s = store->createKey(RegHive::kCurrentUser, kKey); !s.isOk()) {
    std::fprintf(stderr, "vt_set_settings: %s\n", s.toString().c_str());
    return 1;
  }
  for (int i = 1; i < argc; ++i) {
    std::string pair = argv[i];
    size_t eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) {
      std::fprintf(stderr, "usage: vt_set_settings NAME=VALUE...\n");
      return 2;
    }
    Status s = store->writeValue(RegHive::kCurrentUser, kKey, pair.substr(0, eq),
                                 RegValue::sz(pair.substr(eq + 1)));
    if (!s.isOk()) {
      std::fprintf(stderr, "vt_set_settings: %s\n", s.toString().c_str());
      return 1;
    }
  }
  return 0;
}
