// The page's road to the program. The window injects `bridge_script()` into
// the page's top frame before any of the page's own scripts run. It defines
// one global, `window.__KESTRUNE_HOST__` (its presence tells the page that it
// runs inside the program), frozen, with:
//
//   invoke(name, args = {})   -> Promise of the command's JSON answer; rejects
//                                with the command's error text (a string)
//   listen(event, handler)    -> a function that stops listening; handler
//                                receives the event's payload ("window-shown":
//                                true or false)
//   open({title, directory, multiple, filters: [{name, extensions}]})
//                             -> Promise of a path, a list of paths (multiple),
//                                or null when cancelled
//   save({title, defaultPath, filters})
//                             -> Promise of a path or null
//
// Every call is one message to the window's handler "kestrune" carrying the
// text {"kind": "invoke"|"dialog", "cmd": name, "args": JSON text}; every
// message gets exactly one reply, {"ok": true, "value": ...} or
// {"ok": false, "error": "text"}.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace kr::ui {

// The name of the script message handler.
inline constexpr const char* kBridgeHandler = "kestrune";

// A command's answer: its result as JSON text, or its error text.
using Answer = std::expected<std::string, std::string>;
using Reply = std::function<void(Answer)>;

struct Request {
  enum class Kind { Invoke, Dialog };
  Kind kind = Kind::Invoke;
  std::string name;
  std::string args_json;  // as the page sent it; the command reads it
};

// Reads one message of the bridge; an error names what is wrong with it.
std::expected<Request, std::string> read_request(std::string_view message);

// The reply text the bridge script reads.
std::string encode_answer(const Answer& answer);

// A Reply that sends exactly one envelope: the first answer wins, later ones
// are dropped, and when every copy is gone without an answer the call is
// answered with an error instead of leaving the page's promise pending.
Reply exactly_once(std::function<void(std::string envelope)> send);

// The script injected at document start, and the script that delivers one
// event to the page's listeners.
const std::string& bridge_script();
std::string event_script(std::string_view event, std::string_view payload_json);

}  // namespace kr::ui
