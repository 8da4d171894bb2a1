// The page's views in the real program's window: the set-up wizard with a
// folder vault, Settings' retention, and what a second computer's edits
// bring to Activity, History and Conflicts. The second computer is an
// engine in this process on the same vault folder, moved pass by pass.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "account/connection.h"
#include "e2e/two_computers.h"
#include "support/engine_harness.h"
#include "support/temp_dir.h"

namespace {

using namespace kr::e2e;
using kr::test::EngineHarness;

const std::string kPassphrase = "quiet orange river lamp";

// What the wizard leaves for the checks after it.
struct Wizard {
  fs::path vault;
  std::string recovery_key;
};

// Every toast the page shows from now on, kept: one lasts a few seconds,
// and a poll may come after it went.
::testing::AssertionResult record_toasts(Computer& a) {
  return a.until(
      "if (!window.__krToasts) {"
      "  window.__krToasts = [];"
      "  const seen = () => document.querySelectorAll('.toast').forEach((t) => window.__krToasts.push(t.textContent));"
      "  new MutationObserver(seen).observe(document.body, { childList: true, subtree: true, characterData: true });"
      "}"
      "return true;",
      "no toast recorder", 10s);
}
::testing::AssertionResult toast(Computer& a, const std::string& text, std::chrono::milliseconds limit = 60s) {
  return a.until("return window.__krToasts.some((t) => t.includes(" + js(text) + "));", "no toast \"" + text + "\"", limit);
}

// A's wizard: a new vault in an empty folder beside the synced one, its
// recovery key shown and acknowledged, then the main view.
::testing::AssertionResult set_up(Computer& a, const fs::path& dir, Wizard& out) {
  out.vault = dir / "vault";
  fs::create_directories(out.vault);
  KR_STEP(a.click("First computer, or by hand"));
  KR_STEP(a.click("Folder (drive, NAS)"));
  KR_STEP(a.fill("Vault folder", out.vault.string()));
  KR_STEP(a.click("Check vault"));
  KR_STEP(a.see("No vault there yet", 60s));
  KR_STEP(finish_wizard(a, kPassphrase, "Alpha", out.recovery_key));
  return record_toasts(a);
}

// The retention field of Settings and its Save button, found beside each other.
const std::string kKeep = R"JS(
const keep = () => {
  const input = [...document.querySelectorAll('input.num')].find(kr.shown);
  return input ? { input, save: input.parentElement.querySelector('button') } : null;
};
)JS";

// The folder's retention as the program has it, or -1.
int keep_days(Computer& a) {
  auto v = kr::json::parse(a.invoke("vault_settings", "{\"folder\":" + js(a.folder().string()) + "}"));
  const auto* days = v ? v->find("keepDays") : nullptr;
  return days ? std::stoi(days->text) : -1;
}

// Waits for the page's confirmation question; no script runs meanwhile.
std::optional<std::string> question(Computer& a) {
  std::optional<std::string> text;
  eventually([&] { return (text = a.prompt()).has_value(); }, 30s);
  return text;
}

TEST(Views, TheWizardMakesAFolderVaultAndSettingsAsksBeforeHistoryIsTurnedOff) {
  if (needs_display()) GTEST_FAIL() << "no display: run the gui tests under tests/servers/display.sh";
  kr::test::TempDir dir;
  Computer a("A", dir.path());
  write_file(a.file("README.md"), "# project\n");
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(wired(a)) << "the window does not reach the command dispatcher";
  Wizard s;
  ASSERT_TRUE(set_up(a, dir.path(), s));

  // The main view with the new folder, synced; the vault is in the folder chosen.
  EXPECT_TRUE(a.see("Up to date", 180s));
  EXPECT_TRUE(a.see("Project", 30s));
  EXPECT_FALSE(fs::is_empty(s.vault));

  // A retention is saved as typed.
  ASSERT_TRUE(a.click("Settings"));
  ASSERT_TRUE(a.until(kKeep + "const k = keep(); return !!k && !k.input.disabled && k.input.value !== '';",
                      "no retention to change", 60s));
  ASSERT_TRUE(a.until(kKeep + "const k = keep(); if (!kr.type(k.input, '60') || k.save.disabled) return false; k.save.click(); return true;",
                      "no Save for the retention", 30s));
  EXPECT_TRUE(toast(a, "Old versions are kept 60 days"));
  EXPECT_TRUE(eventually([&] { return keep_days(a) == 60; }, 60s)) << keep_days(a);

  // 0 asks first; Cancel keeps the retention as it was.
  const std::string press_save_later =
      kKeep + "const k = keep(); if (!kr.type(k.input, '0') || k.save.disabled) return false;"
              "setTimeout(() => k.save.click(), 100); return true;";
  ASSERT_TRUE(a.until(press_save_later, "no Save for a retention of 0", 30s));
  auto asked = question(a);
  ASSERT_TRUE(asked) << "no question before turning history off; the window shows:\n" << a.shows();
  EXPECT_TRUE(asked->starts_with("Turn version history off?")) << *asked;
  EXPECT_NE(asked->find("for every computer on it"), std::string::npos) << *asked;
  ASSERT_TRUE(a.answer_prompt(false));
  EXPECT_EQ(keep_days(a), 60);
  EXPECT_FALSE(toast(a, "Version history off", 3s));

  // OK turns it off.
  ASSERT_TRUE(a.until(press_save_later, "no Save for a retention of 0", 30s));
  ASSERT_TRUE(question(a)) << "no question the second time";
  ASSERT_TRUE(a.answer_prompt(true));
  EXPECT_TRUE(toast(a, "Version history off"))
      << "the field, whether Save is disabled, its content and the toasts seen: "
      << a.run(kKeep + "const k = keep(); return [k.input.value, k.save.disabled, k.save.innerHTML, window.__krToasts];");
  EXPECT_TRUE(eventually([&] { return keep_days(a) == 0; }, 60s)) << keep_days(a);
  EXPECT_TRUE(a.quit());
}

// The second computer: an engine on its own folder, opened with the recovery
// key A's window showed, its clock moved only by the test.
class Beta {
 public:
  Beta(const fs::path& dir, const Wizard& s) : root_(dir / "beta"), state_(dir / "beta-state" / "state.db") {
    fs::create_directories(root_);
    kr::account::VaultTarget target{s.vault.string(), std::nullopt};
    auto vault = kr::account::unlock(target, kr::account::Credential::recovery_key(s.recovery_key));
    if (!vault) {
      ADD_FAILURE() << "the recovery key shown does not open the vault: " << vault.error().text();
      return;
    }
    h_.configure = [](kr::engine::EngineOptions& o) { o.vault->device_name = "Beta"; };
    auto started = h_.start(root_, state_, std::make_shared<const kr::store::Vault>(std::move(*vault)), "b0b0b0b0b0b0b0b0");
    if (!started) ADD_FAILURE() << "beta: " << started.error().text();
  }
  bool ready() const { return h_.engine != nullptr; }
  fs::path file(const std::string& rel) const { return root_ / rel; }

  // Passes until the folder is as asked (A's uploads arrive in real time).
  template <class Pred>
  bool until(Pred pred, std::chrono::seconds limit = 180s) {
    return eventually([&] {
      h_.run_for(kr::engine::Duration::seconds(11));
      return pred();
    }, limit);
  }
  bool receive(const std::string& rel, const std::string& bytes) {
    return until([&] { return has(file(rel), bytes); });
  }
  fs::path folder() const { return root_; }
  // An edit, captured, committed and uploaded.
  bool edit(const std::string& rel, const std::string& bytes) {
    write_file(file(rel), bytes);
    h_.touched(file(rel));
    return uploaded();
  }
  // Passes until nothing is left to upload (a conflict copy made on a pull).
  bool settle() {
    h_.run_for(kr::engine::Duration::seconds(35));
    return uploaded();
  }
  // Passes until nothing waits for upload: a pull in between may bring a
  // conflict copy to upload too.
  bool uploaded() {
    return eventually([&] {
      h_.run_for(kr::engine::Duration::seconds(5));
      return h_.wait_uploaded(10s);
    }, 120s);
  }

 private:
  fs::path root_, state_;
  EngineHarness h_;
};

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A's activity feed has the file captured since `since_ms` and a commit
// uploaded after that.
bool uploaded_since(Computer& a, const std::string& path, int64_t since_ms) {
  auto feed = kr::json::parse(a.invoke("activity", "{\"limit\":200}"));
  if (!feed || !feed->is_array()) return false;
  std::optional<int64_t> captured;
  for (auto it = feed->items.rbegin(); it != feed->items.rend(); ++it) {  // oldest first
    const auto *kind = it->find("kind"), *p = it->find("path"), *at = it->find("atMs");
    if (!kind || !p || !at) continue;
    const int64_t ms = std::stoll(at->text);
    if (ms < since_ms) continue;
    if (kind->text == "captured" && p->text == path) captured = ms;
    else if (kind->text == "uploaded" && captured && ms >= *captured) return true;
  }
  return false;
}

// The version of the file in the folder other than the file itself whose
// bytes are these: a copy restored beside it.
std::optional<std::string> copy_beside(const fs::path& folder, const std::string& name, const std::string& bytes) {
  for (const auto& [rel, content] : files_of(folder))
    if (rel != name && content == bytes) return rel;
  return std::nullopt;
}

TEST(Views, ASecondComputersEditsShowInActivityHistoryAndConflicts) {
  if (needs_display()) GTEST_FAIL() << "no display: run the gui tests under tests/servers/display.sh";
  kr::test::TempDir dir;
  Computer a("A", dir.path());
  const std::string base("\x89PNG\r\n\x1a\n\0\0base", 16);
  write_file(a.file("notes.txt"), "first draft\n");
  write_file(a.file("logo.png"), base);
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(wired(a)) << "the window does not reach the command dispatcher";
  Wizard s;
  ASSERT_TRUE(set_up(a, dir.path(), s));
  ASSERT_TRUE(a.see("Up to date", 180s));

  Beta b(dir.path(), s);
  ASSERT_TRUE(b.ready());
  ASSERT_TRUE(b.receive("notes.txt", "first draft\n"));
  ASSERT_TRUE(b.receive("logo.png", base));

  // An edit on Beta reaches A's disk and A's Activity tab.
  ASSERT_TRUE(b.edit("notes.txt", "first draft\nedited on Beta\n"));
  ASSERT_TRUE(eventually([&] { return has(a.file("notes.txt"), "first draft\nedited on Beta\n"); }, 180s))
      << read_file(a.file("notes.txt"));
  ASSERT_TRUE(a.click("Activity"));
  EXPECT_TRUE(a.until("return [...document.querySelectorAll('tr')].some((r) => kr.shown(r) && "
                      "[...r.cells].some((c) => c.textContent.trim() === 'notes.txt') && r.textContent.includes('updated'));",
                      "no activity row of the update to notes.txt", 60s));

  // A's first draft restored from History: beside the file, then over it.
  ASSERT_TRUE(a.click("History"));
  ASSERT_TRUE(a.until("const r = kr.row('notes.txt'); if (!r) return false; r.click(); return true;",
                      "no history row for notes.txt", 120s));
  ASSERT_TRUE(a.until("return [...document.querySelectorAll('tr')].some((r) => kr.shown(r) && r.textContent.includes('Beta') && r.textContent.includes('current'));",
                      "Beta's version not the current one", 60s));
  ASSERT_TRUE(a.click("Copy", 60s));
  EXPECT_TRUE(toast(a, "Restored beside it as"));
  std::optional<std::string> beside;
  EXPECT_TRUE(eventually([&] { return (beside = copy_beside(a.folder(), "notes.txt", "first draft\n")).has_value(); }, 60s))
      << listing(files_of(a.folder()));
  EXPECT_TRUE(has(a.file("notes.txt"), "first draft\nedited on Beta\n")) << "restoring beside leaves the file";
  ASSERT_TRUE(a.click("Restore", 60s));
  EXPECT_TRUE(toast(a, "Restored notes.txt to the version from"));
  EXPECT_TRUE(eventually([&] { return has(a.file("notes.txt"), "first draft\n"); }, 60s)) << read_file(a.file("notes.txt"));
  EXPECT_TRUE(b.receive("notes.txt", "first draft\n")) << "the restore syncs as an edit";

  // The picture edited on both before either synced: A's edit reaches the
  // vault while Beta's engine stands still, then Beta edits and pulls.
  const std::string from_a = base + std::string("\0\x01 alpha edit", 13), from_b = base + std::string("\0\x02 beta edit", 12);
  const int64_t edited_ms = now_ms();
  write_file(a.file("logo.png"), from_a);
  ASSERT_TRUE(eventually([&] { return uploaded_since(a, "logo.png", edited_ms); }, 120s)) << "A's edit of logo.png not uploaded";
  ASSERT_TRUE(b.edit("logo.png", from_b));
  ASSERT_TRUE(b.settle());

  // The conflict on A's Conflicts tab, resolved by keeping the file under its name.
  // The tab carries the count of conflicts once there are any.
  ASSERT_TRUE(a.until("const t = [...document.querySelectorAll('[role=tab],button')].find((b) => kr.shown(b) && "
                      "/^Conflicts\\d*$/.test(b.textContent.trim())); if (!t) return false; t.click(); return true;",
                      "no Conflicts tab", 60s));
  ASSERT_TRUE(a.until("return !!kr.row('logo.png');", "no conflict row for logo.png", 240s));
  ASSERT_TRUE(a.until("const r = kr.row('logo.png'); const k = r && [...r.querySelectorAll('button')]"
                      ".find((x) => x.textContent.trim() === 'Current' && !x.disabled); if (!k) return false; k.click(); return true;",
                      "no \"Current\" to keep", 30s));
  EXPECT_TRUE(toast(a, "the other is in the Trash"));
  EXPECT_TRUE(a.until("return !kr.row('logo.png');", "the conflict row stays", 60s));
  // The file keeps the version it had, the other is in A's Trash, and Beta
  // ends with A's files.
  const auto kept = files_of(a.folder());
  ASSERT_EQ(kept.size(), 3u) << listing(kept);  // notes.txt, the copy restored beside it, logo.png
  ASSERT_TRUE(kept.contains("logo.png")) << listing(kept);
  const std::string& name_holds = kept.at("logo.png");
  EXPECT_TRUE(name_holds == from_a || name_holds == from_b);
  const std::string& other = name_holds == from_a ? from_b : from_a;
  EXPECT_TRUE(copy_beside(dir.path() / "A" / "data", "", other)) << "the other version is not in A's Trash";
  EXPECT_TRUE(b.until([&] { return files_of(b.folder()) == kept; }))
      << "A:\n" << listing(kept) << "Beta:\n" << listing(files_of(b.folder()));
  EXPECT_TRUE(a.quit());
}

}  // namespace
