// The host contract on the in-memory host.
#include <memory>

#include "host/memory/memory_host.h"
#include "tests/host/contract_test.h"

namespace {

// Runs each contract row as its own test case on the in-memory host. All cases share one Subject;
// its fresh callback replaces the host held in a static pointer, and setSettings writes to
// whichever host is there, so fresh has to run first.
const hosttest::Subject& memorySubject() {
  // Static, so the captureless lambdas below can name it and the host outlives the call that made
  // it.
  static std::unique_ptr<host::memory::MemoryHost> current;
  static const hosttest::Subject subject{
      .name = "memory",
      .fresh = []() -> host::API& {
        // Assigning destroys the previous host, and its keys, grants and settings go with it.
        current = std::make_unique<host::memory::MemoryHost>();
        current->Grant(std::string(hosttest::kReader), std::string(hosttest::kChannel),
                       host::Permission::ReadChannel);
        current->GrantSystem(std::string(hosttest::kAdmin), host::Permission::ManageSystem);
        current->AddChannel(std::string(hosttest::kChannel), "O");
        current->AddChannel(std::string(hosttest::kDirect), "D");
        current->AddBotMember(std::string(hosttest::kChannel));
        return *current;
      },
      .setSettings =
          [](std::string_view text) {
            current->SetSettings(std::string(text));
            return true;
          },
      .users = true,
      .admin = std::string(hosttest::kAdmin),
      .commands = true,
  };
  return subject;
}

class HostContract : public ::testing::TestWithParam<const hosttest::Row*> {};
TEST_P(HostContract, Row) {
  hosttest::ExpectRow(*GetParam(), memorySubject());
}
INSTANTIATE_TEST_SUITE_P(Memory, HostContract, ::testing::ValuesIn(hosttest::RowPointers()),
                         hosttest::RowName);

}  // namespace
