// Where an S3 storage's key pair comes from: the stored pair when the
// location carries one (nothing else is consulted), otherwise the standard
// AWS sources of a desktop, in order: the environment, the shared
// credentials file, the config file. Instance metadata is never asked.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "store/backend/storage.h"

namespace kr::store::s3 {

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty: none
};

// Reads one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

EnvLookup process_env();

// AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY / AWS_SESSION_TOKEN, then the
// profile AWS_PROFILE (else "default") of AWS_SHARED_CREDENTIALS_FILE (else
// ~/.aws/credentials), then of AWS_CONFIG_FILE (else ~/.aws/config).
// Backend when no source holds a pair; the text never holds a secret.
Result<AwsCredentials> resolve_credentials(const std::optional<S3Credentials>& stored, const EnvLookup& env);

}  // namespace kr::store::s3
