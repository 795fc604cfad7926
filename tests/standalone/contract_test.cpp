// The host contract on the stand-alone host: the HostAPI the plugin gets, over a store of its own.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "host/standalone/host_api.h"
#include "host/standalone/routes.h"
#include "tests/host/contract_test.h"

namespace standalone {
namespace {

namespace fs = std::filesystem;

// One host on a fresh data folder, with its settings file.
struct Host {
  // Members are built in the order they are declared, not in the order of this list: dir, store,
  // log, hub, settings, api. The api therefore gets parts that already exist, and openStore has
  // emptied the folder before settings is given its path there.
  explicit Host(const fs::path& folder)
      : dir(folder),
        store(openStore(folder)),
        hub(
            {}, [] { return std::string(); }, log),
        settings((dir / "settings.json").string(), log),
        api(std::in_place, *store, hub, log, settings) {}
  ~Host() {
    // Members would otherwise be destroyed only after this body, so the store would still be open
    // while its folder is removed. The api goes first because it was built over *store.
    api.reset();
    store.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static std::unique_ptr<Store> openStore(const fs::path& folder) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    auto s = Store::Open((folder / "pulseboard.db").string());
    if (!s) throw std::runtime_error(s.error().message);
    return std::move(*s);
  }
  bool serve(std::string_view text) {
    // The stream is a temporary, so it is flushed and closed at the semicolon, before Load runs.
    std::ofstream((dir / "settings.json").string(), std::ios::trunc) << text;
    return settings.Load(false).has_value();
  }

  fs::path dir;
  std::unique_ptr<Store> store;
  Logger log{2};
  Hub hub;
  Settings settings;
  std::optional<HostAPI> api;
};

const hosttest::Subject& standaloneSubject() {
  static std::unique_ptr<Host> current;
  static const hosttest::Subject subject{
      .name = "standalone",
      .fresh = []() -> host::API& {
        // Every host of this process uses the same folder name. Assigning without this reset would
        // build the new host first, and the old one's destructor would then delete the new folder.
        current.reset();
        current = std::make_unique<Host>(fs::temp_directory_path() /
                                         ("pb-contract-" + std::to_string(::getpid())));
        return *current->api;
      },
      .setSettings = [](std::string_view text) { return current->serve(text); },
      .admin = std::string(kLocalAdminUserId),
  };
  return subject;
}

class HostContract : public ::testing::TestWithParam<const hosttest::Row*> {};
TEST_P(HostContract, Row) {
  hosttest::ExpectRow(*GetParam(), standaloneSubject());
}
INSTANTIATE_TEST_SUITE_P(Standalone, HostContract, ::testing::ValuesIn(hosttest::RowPointers()),
                         hosttest::RowName);

}  // namespace
}  // namespace standalone
