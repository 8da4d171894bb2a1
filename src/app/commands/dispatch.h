// The one handler of the named commands that the window's page sends.
//
//   kr::commands::dispatch(app, "set_paused", R"({"folder":"/home/u/Code","paused":true})",
//                          [](kr::commands::Answer a) { ... });
//
// The name is one of the 50 commands of the table (table.h), matched byte for
// byte; any other name is answered "Command {} not found". The arguments are
// the page's JSON object of camelCase keys; a text that is not JSON at all
// counts as a call that carried raw bytes, which no argument accepts (pass
// "{}" for a command without arguments). The reply is called exactly once, from
// any thread: a command that runs at once has replied before dispatch returns,
// a command that runs on the worker pool replies later from a worker.
//
// Success carries the result as compact JSON ("null" for a command without a
// value); failure carries the error text that the page shows word for word.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace kr::commands {

struct AppState;

using Answer = std::expected<std::string /*result JSON*/, std::string /*error text*/>;
using Reply = std::function<void(Answer)>;

void dispatch(AppState& app, std::string_view name, std::string_view args_json, Reply reply);

}  // namespace kr::commands
