// Two computers on one display for the end-to-end test and its benchmark:
// each a real program with its own application home, XDG folders and session
// bus, driven only through its window by its own WebKitWebDriver.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "support/webdriver.h"

namespace kr::e2e {

namespace fs = std::filesystem;
using kr::test::Child;
using kr::test::Driver;
using kr::test::eventually;
using namespace std::chrono_literals;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  const fs::path tmp = p.parent_path() / ("." + p.filename().string() + ".part");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  fs::rename(tmp, p);
}

inline std::string env_or(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// A JavaScript text literal.
inline std::string js(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
    else if (c == '\n') out += "\\n";
    else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else out += static_cast<char>(c);
  }
  return out + "\"";
}

// The dispatcher's answer for a command whose body is not there.
inline const std::string kMissingBody = " is not built yet";

// What every script in the window starts with: finding what a user sees and
// acting on it as a user would (typing fires the events the page listens to).
inline const std::string kPage = R"JS(
const kr = {
  shown: (e) => !!e && e.getClientRects().length > 0,
  text: () => (document.body ? document.body.innerText : ''),
  button: (t) => [...document.querySelectorAll('button,[role=tab]')].find((b) => kr.shown(b) && b.textContent.trim() === t),
  click: (t) => { const b = kr.button(t); if (!b || b.disabled) return false; b.click(); return true; },
  // The last of several such buttons (the setup text's, below the recovery key's).
  clickLast: (t) => {
    const b = [...document.querySelectorAll('button')].filter((b) => kr.shown(b) && b.textContent.trim() === t).pop();
    if (!b || b.disabled) return false;
    b.click();
    return true;
  },
  field: (label, nth = 0) => {
    const l = [...document.querySelectorAll('label')].find((e) => kr.shown(e) && e.textContent.trim() === label);
    const next = l && l.nextElementSibling;
    if (!next) return null;
    const all = next.matches('input,textarea,select') ? [next] : [...next.querySelectorAll('input,textarea,select')];
    return all[nth] || null;
  },
  type: (e, value) => {
    if (!e || e.disabled) return false;
    const proto = e instanceof HTMLTextAreaElement ? HTMLTextAreaElement : e instanceof HTMLSelectElement ? HTMLSelectElement : HTMLInputElement;
    e.focus();
    Object.getOwnPropertyDescriptor(proto.prototype, 'value').set.call(e, value);
    e.dispatchEvent(new Event(e instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
    e.blur();
    return true;
  },
  fill: (label, value, nth = 0) => kr.type(kr.field(label, nth), value),
  choose: (label, optionText) => {
    const s = kr.field(label);
    const o = s && [...s.options].find((o) => o.textContent.trim() === optionText);
    return !!o && kr.type(s, o.value);
  },
  tick: (text) => {
    const l = [...document.querySelectorAll('label')].find((e) => kr.shown(e) && e.textContent.includes(text));
    const box = l && l.querySelector('input[type=checkbox]');
    if (!box || box.disabled) return false;
    if (!box.checked) box.click();
    return box.checked;
  },
  row: (cell) => [...document.querySelectorAll('tr')].find((r) => kr.shown(r) && [...r.cells].some((c) => c.textContent.trim() === cell)),
};
)JS";

// One computer: its own folders and session bus, and the program started by
// its own WebKitWebDriver with that environment.
class Computer {
 public:
  Computer(std::string name, const fs::path& root) : name_(std::move(name)), root_(root / name_) {
    for (const char* d : {"home", "kestrune", "config", "data", "cache", "state", "runtime", "Project"})
      fs::create_directories(root_ / d);
    fs::permissions(root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    answers_ = root_ / "dialog-answers.txt";
    write_file(answers_, "");
    const std::vector<std::pair<std::string, std::string>> own = {
        {"HOME", (root_ / "home").string()},
        {"KESTRUNE_HOME", home().string()},
        {"XDG_CONFIG_HOME", (root_ / "config").string()},
        {"XDG_DATA_HOME", (root_ / "data").string()},
        {"XDG_CACHE_HOME", (root_ / "cache").string()},
        {"XDG_STATE_HOME", (root_ / "state").string()},
        {"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "runtime" / "bus").string()},
        {"KESTRUNE_DIALOG_ANSWERS", answers_.string()},
        {"NO_AT_BRIDGE", "1"},
    };
    for (char** e = environ; *e; ++e) {
      const std::string var = *e;
      const std::string key = var.substr(0, var.find('='));
      if (std::none_of(own.begin(), own.end(), [&](const auto& o) { return o.first == key; })) env_.push_back(var);
    }
    for (const auto& [k, v] : own) env_.push_back(k + "=" + v);
  }

  ~Computer() { stop(); }

  const std::string& name() const { return name_; }
  fs::path home() const { return root_ / "kestrune"; }
  fs::path folder() const { return root_ / "Project"; }
  fs::path file(const std::string& rel) const { return folder() / rel; }
  // The desktop's Trash of this computer's own XDG data folder.
  fs::path trash() const { return root_ / "data" / "Trash" / "files"; }

  // The program's latest log lines, for a failing step's message.
  std::string log_tail(size_t lines = 40) const {
    std::istringstream in(read_file(home() / "logs" / "kestrune.log"));
    std::vector<std::string> last;
    for (std::string line; std::getline(in, line);) {
      last.push_back(std::move(line));
      if (last.size() > lines) last.erase(last.begin());
    }
    std::string out = name_ + "'s log:\n";
    for (const auto& line : last) out += "  " + line + "\n";
    return out;
  }

  // The session bus, then the program through its driver.
  ::testing::AssertionResult start() {
    // A bus that starts no services: what it would start (the accessibility
    // bus) would outlive the program and share nothing with the test.
    const fs::path socket = root_ / "runtime" / "bus", config = root_ / "bus.conf";
    write_file(config,
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:path=" + socket.string() + "</listen>"
               "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    bus_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + config.string(),
                                                            "--nofork", "--nopidfile"},
                                   env_);
    if (!eventually([&] { return fs::exists(socket); }, 20s))
      return ::testing::AssertionFailure() << name_ << ": the session bus did not start";
    driver_ = std::make_unique<Driver>(env_);
    if (!driver_->start(KESTRUNE_BIN, {"--automation"}))
      return ::testing::AssertionFailure() << name_ << ": WebKitWebDriver gave no session on the program";
    if (!eventually([&] { return run("return document.getElementById('root').childElementCount > 0;") == "true"; }, 60s))
      return ::testing::AssertionFailure() << name_ << ": the page did not render";
    return ::testing::AssertionSuccess();
  }

  // Runs a script body in the window (with `kr` at hand); its JSON answer.
  std::string run(const std::string& body) { return driver_ ? driver_->run(kPage + body) : "no window"; }

  // Polls a script until it answers true.
  // Stops early when the window says that a command's body is missing.
  ::testing::AssertionResult until(const std::string& body, const std::string& what, std::chrono::milliseconds limit = 60s) {
    std::string answer;
    const std::string script = "if (kr.text().includes(" + js(kMissingBody) + ")) return 'missing';" + body;
    if (eventually([&] { return (answer = run(script)) == "true" || answer == "\"missing\""; }, limit) && answer == "true")
      return ::testing::AssertionSuccess();
    if (answer == "\"missing\"")
      return ::testing::AssertionFailure() << name_ << ": " << what << ": a command's body is missing; the window shows:\n"
                                           << shows();
    return ::testing::AssertionFailure() << name_ << ": " << what << " within " << limit.count() / 1000
                                         << " s; the window shows:\n" << shows() << "\n" << log_tail();
  }
  ::testing::AssertionResult click(const std::string& text, std::chrono::milliseconds limit = 60s) {
    return until("return kr.click(" + js(text) + ");", "no enabled \"" + text + "\" to click", limit);
  }
  ::testing::AssertionResult click_last(const std::string& text, std::chrono::milliseconds limit = 60s) {
    return until("return kr.clickLast(" + js(text) + ");", "no enabled \"" + text + "\" to click", limit);
  }
  ::testing::AssertionResult see(const std::string& text, std::chrono::milliseconds limit = 60s) {
    return until("return kr.text().includes(" + js(text) + ");", "\"" + text + "\" not shown", limit);
  }
  ::testing::AssertionResult fill(const std::string& label, const std::string& value, int nth = 0) {
    return until("return kr.fill(" + js(label) + ", " + js(value) + ", " + std::to_string(nth) + ");",
                 "no field \"" + label + "\" to type in", 30s);
  }
  std::string shows() {
    std::string t = run("return kr.text();");
    if (auto v = kr::json::parse(t); v && v->is_string()) t = v->text;
    return t.substr(0, 3000);
  }
  // The command's answer through the page's bridge, as JSON or "threw: ...".
  std::string invoke(const std::string& command, const std::string& args_json) {
    return run("return await window.__KESTRUNE_HOST__.invoke(" + js(command) + ", " + args_json + ");");
  }

  // The page's open prompt (window.confirm) and its answer, as the user
  // gives it. No script may run meanwhile: the driver would dismiss it.
  std::optional<std::string> prompt() { return driver_ ? driver_->prompt_text() : std::nullopt; }
  bool answer_prompt(bool accept) { return driver_ && driver_->answer_prompt(accept); }

  // The next native dialog's answer (an empty line cancels it).
  void answer_next_dialog(const std::string& line) {
    std::ofstream(answers_, std::ios::app) << line << "\n";
  }

  // Every live process that carries this computer's environment, but the
  // bus and the driver the test itself started.
  std::vector<std::string> processes(bool with_harness = false) const {
    std::vector<std::string> found;
    const std::string mark = "KESTRUNE_HOME=" + home().string();
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (!with_harness && ((bus_ && pid == std::to_string(bus_->pid())) || (driver_ && pid == std::to_string(driver_pid()))))
        continue;
      std::string environ_text = read_file(entry.path() / "environ");
      bool marked = false;
      for (size_t at = 0; at < environ_text.size();) {
        const size_t end = environ_text.find('\0', at);
        if (environ_text.compare(at, (end == std::string::npos ? environ_text.size() : end) - at, mark) == 0) marked = true;
        if (end == std::string::npos) break;
        at = end + 1;
      }
      if (!marked) continue;
      std::string status = read_file(entry.path() / "status");
      if (status.find("State:\tZ") != std::string::npos) continue;
      found.push_back(pid + " " + read_file(entry.path() / "comm"));
    }
    return found;
  }

  std::optional<pid_t> program_pid() const {
    for (const auto& p : processes()) {
      const pid_t pid = std::stoi(p);
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == fs::canonical(KESTRUNE_BIN)) return pid;
    }
    return std::nullopt;
  }

  // The orderly quit: the program ends, then its web processes.
  ::testing::AssertionResult quit() {
    auto pid = program_pid();
    if (!pid) return ::testing::AssertionFailure() << name_ << ": the program is not running";
    kill(*pid, SIGTERM);
    if (!eventually([&] { return processes().empty(); }, 60s)) {
      std::string left;
      for (const auto& p : processes()) left += " " + p;
      return ::testing::AssertionFailure() << name_ << ": left behind after quitting:" << left;
    }
    return ::testing::AssertionSuccess();
  }

  // Ends the driver and the bus; whatever still carries this computer's
  // environment is ended too (and reported by the caller's checks).
  void stop() {
    driver_.reset();
    bus_.reset();
    for (const auto& p : processes(true)) kill(std::stoi(p), SIGKILL);
  }

 private:
  pid_t driver_pid() const {
    // The driver's process is the one running WebKitWebDriver with this environment.
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::error_code ec;
      if (fs::read_symlink(entry.path() / "exe", ec).filename() != "WebKitWebDriver") continue;
      if (read_file(entry.path() / "environ").find("KESTRUNE_HOME=" + home().string() + '\0') != std::string::npos)
        return std::stoi(entry.path().filename());
    }
    return -1;
  }

  std::string name_;
  fs::path root_;
  fs::path answers_;
  std::vector<std::string> env_;
  std::unique_ptr<Child> bus_;
  std::unique_ptr<Driver> driver_;
};

inline bool needs_display() { return env_or("DISPLAY").empty(); }
inline bool needs_s3() { return env_or("KESTRUNE_S3_ENDPOINT").empty(); }

// The page's commands reach the dispatcher (and not only the shell's own table).
inline bool wired(Computer& c) {
  const std::string r = c.invoke("overview", "{}");
  return r.find("not found") == std::string::npos && r != "no answer";
}

// The files of a synced folder and their bytes, but the program's own
// entries at its top.
inline std::map<std::string, std::string> files_of(const fs::path& folder) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), folder).string();
    if (rel.starts_with(".")) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) files[rel] = read_file(it->path());
  }
  return files;
}

inline std::string listing(const std::map<std::string, std::string>& files) {
  std::string out;
  for (const auto& [k, v] : files) out += "  " + k + " (" + std::to_string(v.size()) + " bytes)\n";
  return out;
}

inline bool has(const fs::path& p, const std::string& bytes) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && read_file(p) == bytes;
}

inline std::string unique_prefix() {
  std::random_device r;
  char buf[32];
  std::snprintf(buf, sizeof buf, "e2e-%08x%08x", r(), r());
  return buf;
}


#define KR_STEP(step)                          \
  do {                                         \
    if (auto kr_step = (step); !kr_step) return kr_step; \
  } while (0)

// The wizard's steps once its vault is checked: the passphrase twice, the
// folder and this computer's name, then the recovery key, read and checked for
// its form; Continue waits for its tick.
inline ::testing::AssertionResult finish_wizard(Computer& a, const std::string& passphrase, const std::string& name,
                                                std::string& recovery_key) {
  KR_STEP(a.fill("New passphrase", passphrase));
  KR_STEP(a.fill("Again", passphrase));
  KR_STEP(a.until("return kr.tick(\"I've stored it safely\");", "no acknowledgement to tick", 30s));
  KR_STEP(a.fill("Folder to sync", a.folder().string()));
  KR_STEP(a.fill("This computer", name));
  KR_STEP(a.click("Create vault and start syncing", 120s));

  // The recovery key is shown once, then the main view.
  KR_STEP(a.see("Save the recovery key", 180s));
  recovery_key = a.run("return document.querySelector('.recovery-key').textContent.trim();");
  if (auto v = kr::json::parse(recovery_key); v && v->is_string()) recovery_key = v->text;
  if (!std::regex_match(recovery_key, std::regex("[A-Z0-9]{4,}(-[A-Z0-9]{4,}){3,}")))
    return ::testing::AssertionFailure() << name << ": the recovery key shown is not one: " << recovery_key;
  KR_STEP(a.until("const b = kr.button('Continue'); return !!b && b.disabled;", "Continue enabled before the tick", 10s));
  KR_STEP(a.until("return kr.tick(\"I've kept it somewhere safe\");", "no recovery key check to tick", 30s));
  KR_STEP(a.click("Continue"));
  return ::testing::AssertionSuccess();
}

// What the set-up leaves for the steps after it.
struct Pair {
  std::string recovery_key;  // as A's window showed it
  std::string code;          // the setup text's code from A's Settings
  fs::path setup_file;       // where A saved the setup text
};

// The pieces the story needs are in the program: the window reaches the
// dispatcher and the page has its set-up wizard. Otherwise what blocks it.
inline std::optional<std::string> blocked(Computer& a) {
  if (!wired(a)) return "the window does not reach the command dispatcher (src/app/main/main.cpp)";
  if (!a.see("Set up Kestrune", 30s)) return "the page shows no set-up wizard (web/src/views); it shows:\n" + a.shows();
  return std::nullopt;
}

// A creates a vault in the S3 server from its wizard and saves a setup file
// from Settings; B joins from that file with its code.
inline ::testing::AssertionResult set_up(Computer& a, Computer& b, const fs::path& dir, Pair& pair) {
  // A: a new vault in the S3 server, from the wizard.
  const std::string passphrase = "quiet orange river lamp";
  KR_STEP(a.click("First computer, or by hand"));
  KR_STEP(a.click("S3-compatible bucket"));
  KR_STEP(a.until("return kr.choose('Provider', 'Other S3-compatible');", "no provider to choose", 30s));
  KR_STEP(a.fill("Bucket / folder", env_or("KESTRUNE_S3_BUCKET"), 0));
  KR_STEP(a.fill("Bucket / folder", unique_prefix(), 1));
  KR_STEP(a.fill("Endpoint / region", env_or("KESTRUNE_S3_ENDPOINT"), 0));
  KR_STEP(a.fill("Endpoint / region", env_or("KESTRUNE_S3_REGION"), 1));
  KR_STEP(a.fill("Access key ID", env_or("KESTRUNE_S3_ACCESS_KEY")));
  KR_STEP(a.fill("Secret access key", env_or("KESTRUNE_S3_SECRET_KEY")));
  KR_STEP(a.click("Check vault"));
  KR_STEP(a.see("No vault there yet", 120s));
  write_file(a.file("README.md"), "# project\n");
  KR_STEP(finish_wizard(a, passphrase, "Alpha", pair.recovery_key));
  KR_STEP(a.click("Settings"));

  // A: the setup text saved as a file from Settings, and its code.
  KR_STEP(a.click("Create setup text", 120s));
  KR_STEP(a.see("2. Code", 120s));
  const std::string code_json = a.run(
      "const rows = [...document.querySelectorAll('.recovery-key')].filter(kr.shown);"
      "return rows.length ? rows[rows.length - 1].textContent.trim() : '';");
  auto code_value = kr::json::parse(code_json);
  if (!code_value || !code_value->is_string() || code_value->text.empty())
    return ::testing::AssertionFailure() << "A: no setup code shown: " << code_json;
  pair.code = code_value->text;
  pair.setup_file = dir / "Kestrune setup.txt";
  const fs::path& setup_file = pair.setup_file;
  a.answer_next_dialog(setup_file.string());
  KR_STEP(a.click_last("Save as file…"));
  if (!eventually([&] { return fs::exists(setup_file); }, 60s))
    return ::testing::AssertionFailure() << "A: no setup file saved; the window shows:\n" << a.shows();
  // The file explains itself in a few lines before the setup text.
  if (read_file(setup_file).find("\nKESTRUNE-SETUP-1:") == std::string::npos)
    return ::testing::AssertionFailure() << "A: the setup file holds no setup text: " << read_file(setup_file).substr(0, 80);

  // B joins from that file with its code.
  KR_STEP(b.see("Set up Kestrune", 60s));
  KR_STEP(b.click("From another computer"));
  b.answer_next_dialog(setup_file.string());
  KR_STEP(b.click("Open file"));
  KR_STEP(b.until("const t = kr.field('Setup text'); return !!t && t.value.startsWith('KESTRUNE-SETUP-1:');",
                      "the setup file's text not in the form", 60s));
  KR_STEP(b.fill("Code", pair.code));
  KR_STEP(b.click("Open", 120s));
  KR_STEP(b.until("return kr.tick('Project');", "no folder Project to choose", 30s));
  KR_STEP(b.fill("Project", b.folder().string()));
  KR_STEP(b.fill("This computer", "Beta"));
  KR_STEP(b.click("Start syncing", 120s));
  KR_STEP(b.click("Activity", 180s));

  return ::testing::AssertionSuccess();
}

}  // namespace kr::e2e
