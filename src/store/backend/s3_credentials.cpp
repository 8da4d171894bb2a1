/*
 * Finds the S3 key pair by trying one source after another and stopping at the first that holds a
 * complete pair. resolve_credentials works out the profile and the file paths, read_profile pulls
 * one section out of a file, and from_section accepts it only with both halves present, so halves
 * from different sources are never mixed. The environment is reached through the EnvLookup passed
 * in; process_env makes one for the running process.
 */
#include "store/backend/s3_credentials.h"

#include <cstdlib>
#include <map>

#include "common/text.h"
#include "platform/fs.h"

namespace kr::store::s3 {
namespace {

using Section = std::map<std::string, std::string>;

// The keys of one section of an INI-style AWS file; nullopt when the file
// or the section is missing. Section names in the config file carry
// "profile " except for the default profile.
std::optional<Section> read_profile(const std::string& path, const std::string& profile, bool config_file) {
  std::vector<uint8_t> bytes;
  // A file that cannot be read counts as missing, so the next source gets its turn.
  if (path.empty() || platform::read_file(path, bytes)) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Set once the section has been met, even if it is empty. A section that appears twice is
  // merged, and later values win.
  std::optional<Section> found;
  bool inside = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = trim_space(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      std::string_view name = trim_space(line.substr(1, line.size() - 2));
      // In the config file "[profile work]" gives "work" and "[default]" stands as it is, while a
      // bare "[work]" is skipped.
      if (config_file && name.starts_with("profile ")) {
        name = trim_space(name.substr(8));
      } else if (config_file && name != "default") {
        // Without this the skipped section's keys would be added to the profile read before it.
        inside = false;
        continue;
      }
      inside = name == profile;
      if (inside && !found) found.emplace();
      continue;
    }
    if (!inside) continue;
    // Splits at the first '=', so a value that contains '=' itself stays whole.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    (*found)[std::string(trim_space(line.substr(0, eq)))] = std::string(trim_space(line.substr(eq + 1)));
  }
  return found;
}

std::string expand_home(std::string path, const EnvLookup& env) {
  if (path.starts_with("~/")) {
    auto home = env("HOME");
    // Without HOME the path becomes empty, which read_profile treats as a missing file.
    if (!home) return {};
    path = *home + path.substr(1);
  }
  return path;
}

std::optional<AwsCredentials> from_section(const Section& s) {
  auto id = s.find("aws_access_key_id");
  auto secret = s.find("aws_secret_access_key");
  if (id == s.end() || secret == s.end() || id->second.empty() || secret->second.empty()) return std::nullopt;
  AwsCredentials c{id->second, secret->second, {}};
  if (auto token = s.find("aws_session_token"); token != s.end()) c.session_token = token->second;
  return c;
}

}  // namespace

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    // The value is copied at once, because a later change to the environment may invalidate the
    // pointer.
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

Result<AwsCredentials> resolve_credentials(const std::optional<S3Credentials>& stored, const EnvLookup& env) {
  // A stored pair is taken as it is and has no session token.
  if (stored) return AwsCredentials{stored->access_key_id, stored->secret_access_key, {}};

  auto id = env("AWS_ACCESS_KEY_ID");
  auto secret = env("AWS_SECRET_ACCESS_KEY");
  // Half a pair or an empty variable does not count, and the search goes on to the files.
  if (id && secret && !id->empty() && !secret->empty()) {
    auto token = env("AWS_SESSION_TOKEN");
    return AwsCredentials{*id, *secret, token.value_or("")};
  }

  auto profile_var = env("AWS_PROFILE");
  std::string profile = profile_var && !profile_var->empty() ? *profile_var : "default";
  auto credentials_file = env("AWS_SHARED_CREDENTIALS_FILE");
  auto config_file = env("AWS_CONFIG_FILE");
  // Only an unset variable gives the default path; one set to an empty text makes read_profile
  // skip that file.
  std::string credentials_path = expand_home(credentials_file.value_or("~/.aws/credentials"), env);
  std::string config_path = expand_home(config_file.value_or("~/.aws/config"), env);

  if (auto s = read_profile(credentials_path, profile, false))
    if (auto c = from_section(*s)) return *c;
  if (auto s = read_profile(config_path, profile, true))
    if (auto c = from_section(*s)) return *c;

  return std::unexpected(Error::backend(
      "no S3 access keys: none were saved, AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not set, and profile `" +
      profile + "` of the AWS credentials and config files holds none"));
}

}  // namespace kr::store::s3
