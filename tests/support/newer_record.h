// Changes what this build wrote as a newer build would: a sealed record's
// JSON text is opened, edited and sealed again under its own key.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "store/crypto/seal.h"
#include "store/repo/vault.h"

namespace kr::test {

// Replaces the first `from` in the record's text by `to`.
inline void rewrite_record(const store::Vault& vault, const std::string& key, const std::string& from,
                           const std::string& to) {
  auto sealed = vault.storage->get(key);
  ASSERT_TRUE(sealed) << key << ": " << sealed.error().display();
  auto plain = store::crypto::open_meta(vault.keys, key, *sealed);
  ASSERT_TRUE(plain) << key << ": " << plain.error().display();
  std::string text(store::as_text(*plain));
  size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << key << " has no " << from << ": " << text;
  text.replace(at, from.size(), to);
  ASSERT_TRUE(vault.storage->put(key, store::crypto::seal_meta(vault.keys, key, store::as_bytes(text))));
}

// The record's text, as stored.
inline std::string record_text(const store::Vault& vault, const std::string& key) {
  auto sealed = vault.storage->get(key);
  if (!sealed) return "(" + sealed.error().display() + ")";
  auto plain = store::crypto::open_meta(vault.keys, key, *sealed);
  if (!plain) return "(" + plain.error().display() + ")";
  return std::string(store::as_text(*plain));
}

}  // namespace kr::test
