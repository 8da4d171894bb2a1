// Two computers on one vault: two engines, each with its own folder and state
// folder and its own handle on the vault, driven pass by pass.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "common/blake3.h"
#include "common/hex.h"
#include "scan/root_marker.h"

#include "store/backend/folder_storage.h"
#include "support/engine_harness.h"
#include "support/temp_dir.h"

namespace kr::test {

// Every file below root (staging and temporary names would show here too)
// but the root's marker, which is each computer's own: relative path -> bytes.
inline std::map<std::string, std::string> contents(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file() && e.path().filename() != scan::kRootMarker)
      out[std::filesystem::relative(e.path(), root).generic_string()] = read_text(e.path());
  return out;
}

// Names with the BLAKE3 of their bytes, so a failure prints short lines.
inline std::map<std::string, std::string> digests(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& [rel, bytes] : contents(root)) out[rel] = to_hex(blake3::hash(blake3::bytes(bytes))).substr(0, 12);
  return out;
}

using StorageFactory = std::function<std::unique_ptr<store::Storage>()>;

// A vault in a plain folder of its own.
struct FolderVault {
  TempDir vault_dir;
  StorageFactory make = [this]() -> std::unique_ptr<store::Storage> {
    return std::make_unique<store::FolderStorage>(vault_dir.path().string());
  };
};

inline std::shared_ptr<const store::Vault> open_vault(const StorageFactory& make, bool create) {
  auto v = create ? store::Vault::create_fresh(make(), "test passphrase", store::crypto::KdfCost{64, 1, 1})
                  : store::Vault::open_with_passphrase(make(), "test passphrase");
  if (!v) {
    ADD_FAILURE() << v.error().display();
    return nullptr;
  }
  return std::make_shared<const store::Vault>(std::move(*v));
}

struct Computer {
  std::filesystem::path root;
  std::filesystem::path state;
  std::string id;
  EngineHarness h;

  // The runner's passes until the writer has committed what capture took;
  // long enough for the quiet time and the new-file wait.
  void settle() {
    h.run_for(engine::Duration::seconds(62));
    ASSERT_TRUE(h.wait_uploaded());
  }
  // Passes past the pull interval (30 s once the folder was quiet for 2
  // minutes): the pull, then the inbox pass.
  void receive() { h.run_for(engine::Duration::seconds(35)); }
  void touched(const std::string& rel, engine::WatchKind kind = engine::WatchKind::Modified) {
    h.touched(root / rel, kind);
  }
};

class TwoComputers {
 public:
  TempDir t;
  Computer a, b;

  explicit TwoComputers(const StorageFactory& make) {
    a.root = t / "a";
    b.root = t / "b";
    a.state = t / "state-a" / "state.db";
    b.state = t / "state-b" / "state.db";
    a.id = "dev-a";
    b.id = "dev-b";
    std::filesystem::create_directories(a.root);
    std::filesystem::create_directories(b.root);
    vault_a = open_vault(make, true);
    vault_b = open_vault(make, false);
  }
  void start() {
    ASSERT_TRUE(vault_a && vault_b);
    auto ra = a.h.start(a.root, a.state, vault_a, a.id);
    ASSERT_TRUE(ra) << ra.error().text();
    auto rb = b.h.start(b.root, b.state, vault_b, b.id);
    ASSERT_TRUE(rb) << rb.error().text();
  }
  // A new file made on a, uploaded, and received by b.
  void new_on_both(const std::string& rel, const std::string& text) {
    write_text(a.root / rel, text);
    a.touched(rel, engine::WatchKind::Created);
    a.settle();
    b.receive();
    ASSERT_EQ(read_text(b.root / rel), text) << rel;
  }
  // Both sides settle, upload and receive until nothing moves.
  void exchange(int rounds = 3) {
    for (int i = 0; i < rounds; ++i) {
      a.settle();
      b.settle();
      a.receive();
      b.receive();
    }
  }

  const store::Vault& vault() const { return *vault_a; }
  // a's handle on the vault, for an engine of a's started again.
  std::shared_ptr<const store::Vault> vault_shared() const { return vault_a; }

 private:
  std::shared_ptr<const store::Vault> vault_a, vault_b;
};

// Two computers that hold `name` edit it at once (binary, so no merge): both
// end with both versions, under names of at most name_max bytes.
inline void expect_both_versions_after_edits_at_once(TwoComputers& c, const std::string& name, size_t name_max) {
  const std::string first("first\0", 6), on_a("edit on a\0", 10), on_b("edit on b, longer\0", 18);
  c.new_on_both(name, first);
  write_text(c.a.root / name, on_a);
  c.a.touched(name);
  write_text(c.b.root / name, on_b);
  c.b.touched(name);
  c.a.settle();
  c.b.settle();
  c.exchange(3);
  auto on_a_disk = contents(c.a.root);
  EXPECT_EQ(on_a_disk, contents(c.b.root));
  ASSERT_EQ(on_a_disk.size(), 2u);
  std::multiset<std::string> held;
  for (const auto& [rel, bytes] : on_a_disk) {
    EXPECT_LE(rel.size(), name_max) << rel;
    held.insert(bytes);
  }
  EXPECT_EQ(held, (std::multiset<std::string>{on_a, on_b}));
}

}  // namespace kr::test
