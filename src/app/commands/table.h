// The command table: the 50 commands of the page, how each runs (at once on
// the calling thread, or on the worker pool), and how its inputs are taken:
// its payload arguments by key, in the table's order, the first failure
// answered and the body never run. Bodies live in one file per group of
// commands (status.h, folders.h, ...); the table only calls them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/commands/args.h"
#include "app/commands/dispatch.h"

namespace kr::commands {

enum class Runs { AtOnce, Pool };

struct Command {
  std::string_view name;
  Runs runs;
  // Takes the inputs, runs the body and writes its answer.
  Answer (*run)(AppState& app, const Call& call);
};

std::span<const Command> command_table();

// Takes the command's inputs exactly as its run does and stops before the
// body: the first failure's text, or none when every input was taken.
std::optional<std::string> take_inputs(const Command& command, AppState& app, const Call& call);

// dispatch over any table: dispatch itself uses command_table().
void dispatch_in(std::span<const Command> table, AppState& app, std::string_view name, std::string_view args_json,
                 Reply reply);

}  // namespace kr::commands
