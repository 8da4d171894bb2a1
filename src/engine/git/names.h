// Values that reach git's command line from other computers (commit ids,
// branch names) are checked here first, so that none can be read by git as
// an option or as anything but what it claims to be.
#pragma once

#include <string>
#include <string_view>

namespace kr::engine::git {

// 40 (SHA-1) or 64 (SHA-256) hexadecimal digits, either case.
bool is_object_id(std::string_view id);

// A full ref name by git's rules for ref names (as `git check-ref-format`).
bool is_valid_ref_name(std::string_view ref);

// A branch name that "refs/heads/" + name makes a valid ref of, and that
// cannot be taken for an option ("-" first) or for HEAD.
bool is_valid_branch_name(std::string_view branch);

// The value quoted for an error text: control characters and quotes escaped.
std::string quoted(std::string_view value);

}  // namespace kr::engine::git
