// Test support for the window: child processes with the test's environment,
// and a small WebKitWebDriver client.
#pragma once

#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"

extern char** environ;

namespace kr::test {

using namespace std::chrono_literals;

inline bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ok();
}

// A child process with the test's environment, or with `env` ("NAME=value"
// lines) when one is given.
class Child {
 public:
  explicit Child(std::vector<std::string> argv, std::vector<std::string> env = {}) {
    std::vector<char*> args, vars;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) vars.push_back(e.data());
    vars.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      execve(args[0], args.data(), env.empty() ? environ : vars.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  void signal(int s) const { kill(pid_, s); }
  // The exit code, or nothing while it runs.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    eventually([&] {
      int st = 0;
      if (!status_ && waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
      return status_.has_value();
    }, limit);
    if (!status_) return std::nullopt;
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

inline int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// WebKitWebDriver on a free port; the program it starts inherits `env` when
// one is given.
class Driver {
 public:
  explicit Driver(std::vector<std::string> env = {})
      : port_(free_port()), process_({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port_)}, std::move(env)) {}
  ~Driver() {
    if (!session_.empty()) request("DELETE", "/session/" + session_, "");
  }

  // A session on the program's own window; the program is started by the driver.
  bool start(const std::string& binary, std::vector<std::string> args) {
    kr::json::Writer w;
    w.begin_object();
    w.key("capabilities");
    w.begin_object();
    w.key("alwaysMatch");
    w.begin_object();
    w.key("webkitgtk:browserOptions");
    w.begin_object();
    w.field("binary", binary);
    w.key("args");
    w.begin_array();
    for (const auto& a : args) w.string(a);
    w.end_array();
    w.end_object();
    w.end_object();
    w.end_object();
    w.end_object();
    std::optional<kr::json::Value> r;
    eventually([&] { return (r = request("POST", "/session", w.text())).has_value(); }, 10s);
    if (!r) return false;
    const auto* value = r->find("value");
    const auto* id = value ? value->find("sessionId") : nullptr;
    if (!id) return false;
    session_ = id->text;
    return true;
  }

  // Runs an async script body and answers JSON.stringify of its result, or
  // "threw: {text}".
  std::string run(const std::string& body) {
    const std::string script = "const done = arguments[arguments.length - 1];"
                               "(async () => {" + body + "})().then((v) => done(JSON.stringify(v)),"
                               "(e) => done('threw: ' + (typeof e) + ': ' + String(e)));";
    kr::json::Writer w;
    w.begin_object();
    w.field("script", script);
    w.key("args");
    w.begin_array();
    w.end_array();
    w.end_object();
    auto r = request("POST", "/session/" + session_ + "/execute/async", w.text());
    const auto* v = r ? r->find("value") : nullptr;
    return v && v->is_string() ? v->text : "no answer";
  }

  std::string get(const std::string& what) {
    auto r = request("GET", "/session/" + session_ + what, "");
    const auto* v = r ? r->find("value") : nullptr;
    if (!v) return {};
    return v->is_string() ? v->text : "(not a text)";
  }

  // The text of the page's open prompt (window.confirm, alert), if one is open.
  std::optional<std::string> prompt_text() {
    auto r = request("GET", "/session/" + session_ + "/alert/text", "");
    const auto* v = r ? r->find("value") : nullptr;
    if (!v || !v->is_string()) return std::nullopt;
    return v->text;
  }

  // Answers the open prompt as its OK or Cancel button would.
  bool answer_prompt(bool accept) {
    auto r = request("POST", "/session/" + session_ + "/alert/" + (accept ? "accept" : "dismiss"), "{}");
    const auto* v = r ? r->find("value") : nullptr;
    return v && v->is_null();
  }

  // The program this driver started (its child running `binary`), or -1.
  // Found by its parent, never by the binary alone: another copy of the
  // program, a person's or another test's, is no business of the caller.
  pid_t program_pid(const std::string& binary) const {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::canonical(binary, ec);
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      // "pid (comm) state ppid ...": the command may hold blanks and parentheses.
      const size_t close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 1));
      std::string state;
      pid_t parent = -1;
      rest >> state >> parent;
      if (parent != process_.pid()) continue;
      std::error_code link;
      if (std::filesystem::read_symlink(entry.path() / "exe", link) == exe) return static_cast<pid_t>(std::stoi(name));
    }
    return -1;
  }

  bool click(const std::string& css) {
    kr::json::Writer w;
    w.begin_object();
    w.field("using", std::string("css selector"));
    w.field("value", css);
    w.end_object();
    auto r = request("POST", "/session/" + session_ + "/element", w.text());
    const auto* v = r ? r->find("value") : nullptr;
    if (!v || !v->is_object() || v->members.empty()) return false;
    return request("POST", "/session/" + session_ + "/element/" + v->members[0].second.text + "/click", "{}")
        .has_value();
  }

 private:
  std::optional<kr::json::Value> request(const std::string& method, const std::string& path, const std::string& body) {
    CURL* curl = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(port_) + path, out;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (method != "GET") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* o) {
      static_cast<std::string*>(o)->append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
    const CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK) return std::nullopt;
    auto v = kr::json::parse(out);
    if (!v) return std::nullopt;
    return *v;
  }

  int port_;
  Child process_;
  std::string session_;
};

}  // namespace kr::test
