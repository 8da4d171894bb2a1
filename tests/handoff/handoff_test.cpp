// Two computers on one machine as two processes, each with its own home and
// XDG folders and its own dispatcher and folder runners: A ties two folders
// to vaults and makes the setup text, B opens the setup file with the code and
// joins the second folder, and both keep that folder in step both ways. Once
// through a vault in a plain folder, once through the local S3 server when
// KESTRUNE_S3_ENDPOINT is set.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/hex.h"
#include "common/json.h"
#include "common/random.h"
#include "scan/root_marker.h"
#include "support/temp_dir.h"

// Two child processes are driven over pipes, one command line out and one answer line back, and
// judged by their answers, the files in their folders and their logs. Each Computer owns one
// child: the constructor lays out folders and environment, and start must come before send, ok or
// quit. The test parameter picks the storage description, which is passed only to A's commands; B
// is given just the setup file, the code and a path. Syncing runs in the background, so file
// checks poll with a deadline. The logs are read after both children have quit.
extern char** environ;

namespace kr::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An unset variable reads as empty, so callers can't tell it from one set to nothing.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The result includes the quotes, ready to paste into object(). JSON escapes line breaks inside
// strings, which keeps a command on the single line the child reads.
std::string json_text(std::string_view s) {
  json::Writer w;
  w.string(s);
  return w.take();
}

// {"key":value,...} from values that are JSON already.
std::string object(std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  // Only the opening brace is there before the first field, so a size above 1 means a comma is
  // due.
  std::string out = "{";
  for (const auto& [k, v] : fields) out += (out.size() > 1 ? "," : "") + json_text(k) + ":" + v;
  return out + "}";
}

// Runs ok about every 200 ms, so it must bear being called repeatedly. The last call after the
// deadline catches a condition that came true during the final sleep.
bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return ok();
}

// Every file below root but the root's marker, each computer's own:
// relative path -> bytes.
std::map<std::string, std::string> contents(const fs::path& root) {
  // An error on opening or advancing ends the walk with what was gathered so far; a folder that
  // doesn't exist yet gives an empty map, and a polling caller simply looks again.
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file() && it->path().filename() != scan::kRootMarker)
      out[fs::relative(it->path(), root).generic_string()] = read_text(it->path());
  return out;
}

// Replaced in one rename, so a runner never reads half of it.
void put(const fs::path& p, const std::string& text) {
  // The temporary file goes one level above the synced folder: for home/Notes/made-on-a.txt it is
  // home/.put-made-on-a.txt. The runner on Notes doesn't see it there, and the rename stays within
  // the test's own directory tree.
  const fs::path tmp = p.parent_path().parent_path() / (".put-" + p.filename().string());
  write_text(tmp, text);
  fs::rename(tmp, p);
}

// One computer: the test's child program with this computer's environment,
// spoken to through its stdin and stdout.
class Computer {
 public:
  // The parameter is moved from first, so root_ is built from name_, which works because name_ is
  // declared before root_.
  Computer(std::string name, const fs::path& root) : name_(std::move(name)), root_(root / name_) {
    for (const char* d : {"home", "kestrune", "config", "data"}) fs::create_directories(root_ / d);
    const std::vector<std::pair<std::string, std::string>> own = {
        {"HOME", (root_ / "home").string()},
        {"KESTRUNE_HOME", (root_ / "kestrune").string()},
        {"XDG_CONFIG_HOME", (root_ / "config").string()},
        {"XDG_DATA_HOME", (root_ / "data").string()},
        {"COMPUTERNAME", name_},
    };
    // Inherited variables named in own are dropped, not just followed by a second entry, since a
    // lookup in the child could otherwise find the parent's HOME first.
    for (char** e = environ; *e; ++e) {
      std::string var = *e;
      std::string key = var.substr(0, var.find('='));
      bool replaced = false;
      for (const auto& o : own) replaced |= o.first == key;
      if (!replaced) env_.push_back(var);
    }
    for (const auto& [k, v] : own) env_.push_back(k + "=" + v);
  }
  ~Computer() {
    // A pid already reaped by quit may belong to another process by now, and kill with -1 would
    // signal far more than one child, hence both conditions. This also ends the child when a
    // failed assertion leaves the test early.
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }

  fs::path home() const { return root_ / "home"; }
  fs::path log() const { return root_ / "kestrune" / "logs" / "kestrune.log"; }

  void start() {
    int to_child[2], from_child[2];
    // Close-on-exec keeps these ends out of children started later: if B held a copy of A's stdin
    // pipe, A would not see its end of input. The copies dup2 makes in the child don't carry the
    // flag.
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    // Built before the fork so that the child needs no allocation before execve. The pointers lead
    // into env_, which must not change until then.
    std::vector<char*> vars;
    for (auto& e : env_) vars.push_back(e.data());
    vars.push_back(nullptr);
    char* args[] = {const_cast<char*>(HANDOFF_COMPUTER_BIN), nullptr};
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::execve(args[0], args, vars.data());
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    // With the parent's copy of the child's write end closed, a read on out_ reports the end once
    // the child is gone, and read_line relies on that.
    in_ = to_child[1];
    out_ = from_child[0];
  }

  // The command's answer: "ok {json}" or "error {json text}".
  std::string send(const std::string& name, const std::string& args = "{}") {
    std::string line = name + " " + args + "\n";
    // A pipe may take only part of a long line, so the rest is written in further rounds.
    for (size_t done = 0; done < line.size();) {
      ssize_t n = ::write(in_, line.data() + done, line.size() - done);
      if (n <= 0) return "error " + json_text(name_ + " is gone");
      done += static_cast<size_t>(n);
    }
    // Six minutes outlast the child's own five-minute limit, so its "no answer" error arrives
    // before this one. Answers are matched to commands by order alone.
    return read_line(6min).value_or("error " + json_text(name_ + " gave no answer to " + name));
  }
  // The result of a command that must succeed.
  json::Value ok(const std::string& name, const std::string& args = "{}") {
    std::string answer = send(name, args);
    // EXPECT rather than ASSERT, which can't be used in a function returning a value. A failure
    // yields an empty value, so callers check for members before using them.
    EXPECT_TRUE(answer.starts_with("ok ")) << name_ << ": " << name << ": " << answer;
    if (!answer.starts_with("ok ")) return {};
    auto v = json::parse(std::string_view(answer).substr(3));
    EXPECT_TRUE(v) << answer;
    return v ? *v : json::Value{};
  }

  // Quits and waits for the end; the exit status, or none when it did not end.
  std::optional<int> quit() {
    static const char line[] = "quit\n";
    // The terminating zero is left out: 5 of the 6 bytes are sent. A failed write needs no
    // handling, as waitpid finds a child that is already dead.
    [[maybe_unused]] ssize_t n = ::write(in_, line, sizeof line - 1);
    int st = 0;
    // Two minutes exceed the minute the child gives its runners, so its status 3 can still be
    // seen. On a timeout ended_ stays false and the destructor kills the child.
    if (!eventually([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, 2min)) return std::nullopt;
    ended_ = true;
    // A death by signal is told apart as 128 plus its number, so SIGKILL gives 137.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

 private:
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The buffer is searched before polling, because one read can bring more than a line; what
      // follows the newline waits for the next call.
      if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      // A timeout and an interrupted poll both go round again, where the deadline check decides.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      // The child closed its end; an unfinished line is not returned.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  std::string name_;
  fs::path root_;
  std::vector<std::string> env_;
  pid_t pid_ = -1;
  bool ended_ = false;
  // Named from the child's side: in_ is the parent's write end of its stdin, out_ the read end of
  // its stdout.
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

class HandoffTwoProcesses : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // a child that died answers through read_line instead
    if (GetParam() == "s3") {
      // Skipping in SetUp also keeps the test body from running.
      if (env("KESTRUNE_S3_ENDPOINT").empty()) GTEST_SKIP() << "KESTRUNE_S3_ENDPOINT is not set";
      storage_ = object({{"kind", json_text("s3")},
                         {"bucket", json_text(env("KESTRUNE_S3_BUCKET"))},
                         {"prefix", json_text("handoff-" + to_hex(random_array<6>()) + "/code")},
                         {"endpoint", json_text(env("KESTRUNE_S3_ENDPOINT"))},
                         {"region", json_text("")},
                         {"accessKeyId", json_text(env("KESTRUNE_S3_ACCESS_KEY"))},
                         {"secretAccessKey", json_text(env("KESTRUNE_S3_SECRET_KEY"))}});
    } else {
      fs::create_directories(t_ / "vaults" / "code");
      storage_ = object({{"kind", json_text("folder")}, {"path", json_text((t_ / "vaults" / "code").string())}});
    }
  }

  TempDir t_;
  // A JSON object already, pasted into commands as it is.
  std::string storage_;
};

TEST_P(HandoffTwoProcesses, BJoinsTheSecondFolderAndBothKeepItInStep) {
  const std::string pass = json_text("correct horse battery staple");
  Computer a("computer-a", t_.path()), b("computer-b", t_.path());
  const fs::path a_code = a.home() / "Code", a_notes = a.home() / "Notes", b_notes = b.home() / "Notes";
  write_text(a_code / "main.c", "int main() { return 0; }\n");
  write_text(a_notes / "before.txt", "written before the setup\n");

  ASSERT_NO_FATAL_FAILURE(a.start());
  a.ok("create_vault", object({{"storage", storage_}, {"passphrase", pass}}));
  a.ok("add_folder", object({{"folder", json_text(a_code.string())},
                             {"storage", storage_},
                             {"passphrase", pass},
                             {"deviceName", json_text("")}}));
  // No storage is given here; the new folder refers to the one at a_code instead.
  a.ok("add_folder_beside", object({{"from", json_text(a_code.string())},
                                    {"name", json_text("Notes")},
                                    {"folder", json_text(a_notes.string())},
                                    {"passphrase", pass},
                                    {"deviceName", json_text("")}}));
  json::Value made = a.ok("setup_create");
  ASSERT_TRUE(made.find("text") && made.find("code")) << "no setup text";
  const std::string text = made.find("text")->text, code = made.find("code")->text;
  const fs::path a_file = a.home() / "Kestrune setup.txt", b_file = b.home() / "Kestrune setup.txt";
  a.ok("save_setup_text", object({{"path", json_text(a_file.string())}, {"text", json_text(text)}}));
  fs::copy_file(a_file, b_file);  // carried to the other computer

  ASSERT_NO_FATAL_FAILURE(b.start());
  json::Value read = b.ok("read_setup_file", object({{"path", json_text(b_file.string())}}));
  EXPECT_EQ(read.text, text);
  json::Value opened = b.ok("setup_open", object({{"text", json_text(read.text)}, {"code", json_text(code)}}));
  ASSERT_TRUE(opened.find("from") && opened.find("folders")) << "nothing opened";
  EXPECT_EQ(opened.find("from")->text, "computer-a");
  const auto& offered = opened.find("folders")->items;
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(offered[0].find("name")->text, "Code");
  EXPECT_EQ(offered[1].find("name")->text, "Notes");
  EXPECT_FALSE(offered[1].find("syncing")->boolean);
  // Index 1 is the position of Notes in the offered list, checked above; Code at 0 is left out.
  json::Value joined = b.ok("setup_join", object({{"folders", "[" + object({{"index", "1"}, {"path", json_text(b_notes.string())}}) + "]"},
                                                  {"deviceName", json_text("")}}));
  ASSERT_EQ(joined.items.size(), 1u);
  EXPECT_EQ(joined.items[0].text, b_notes.string());

  // A file made on A after the join arrives on B with the one made before.
  put(a_notes / "made-on-a.txt", "made on a\n");
  EXPECT_TRUE(eventually(
      [&] {
        // The map is a fresh copy, so indexing a file that hasn't arrived just gives an empty
        // string and the comparison fails.
        auto files = contents(b_notes);
        return files["before.txt"] == "written before the setup\n" && files["made-on-a.txt"] == "made on a\n";
      },
      3min))
      << "B has " << ::testing::PrintToString(contents(b_notes));

  // An edit on B comes back to A.
  put(b_notes / "made-on-a.txt", "made on a, edited on b\n");
  EXPECT_TRUE(eventually([&] { return contents(a_notes)["made-on-a.txt"] == "made on a, edited on b\n"; }, 3min))
      << "A has " << ::testing::PrintToString(contents(a_notes));
  // Comparing whole maps also catches surplus files, such as a stray copy left on one side.
  EXPECT_TRUE(eventually([&] { return contents(a_notes) == contents(b_notes); }, 1min))
      << ::testing::PrintToString(contents(a_notes)) << " on A, " << ::testing::PrintToString(contents(b_notes))
      << " on B";
  EXPECT_FALSE(fs::exists(b.home() / "Code"));  // never chosen on B

  // Asked before quit, while the children can still answer.
  EXPECT_EQ(a.send("runner_errors"), "ok {}");
  EXPECT_EQ(b.send("runner_errors"), "ok {}");
  EXPECT_EQ(a.quit(), std::optional<int>(0));
  EXPECT_EQ(b.quit(), std::optional<int>(0));

  const std::string log_a = read_text(a.log()), log_b = read_text(b.log());
  EXPECT_NE(log_a.find("made a setup text for another computer"), std::string::npos);
  EXPECT_NE(log_b.find("[" + b_notes.string() + "] joined from a setup text"), std::string::npos);
  for (const auto& [log, folder] : {std::pair{log_a, a_notes}, std::pair{log_b, b_notes}}) {
    // Including the newline accepts only a line that ends at these words; the next check rejects
    // one where a colon follows them.
    EXPECT_NE(log.find("[" + folder.string() + "] engine stopped\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("engine stopped:"), std::string::npos) << log;
    EXPECT_EQ(log.find(code), std::string::npos) << "the setup code is in a log";
  }
}

// The parameter becomes the end of the test's name, so a new value may hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Vaults, HandoffTwoProcesses, ::testing::Values("folder", "s3"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kr::test
