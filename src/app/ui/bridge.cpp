/*
 * Carries calls from the page to the program and events back. The injected script wraps a call as
 * JSON text, read_request() checks it into a Request, and a Reply from exactly_once() sends the
 * envelope that the script turns into a resolved or rejected promise. Events go through
 * event_script() to the script's emit. Field names in the script and in the C++ code must change
 * together.
 */
#include "app/ui/bridge.h"

#include <atomic>
#include <memory>
#include <utility>

#include "common/json.h"

namespace kr::ui {

std::expected<Request, std::string> read_request(std::string_view message) {
  auto v = json::parse(message);
  if (!v) return std::unexpected("the bridge message is not JSON: " + v.error());
  if (!v->is_object()) return std::unexpected("the bridge message is not an object");
  const json::Value* kind = v->find("kind");
  const json::Value* cmd = v->find("cmd");
  const json::Value* args = v->find("args");
  // args must be a string that itself holds JSON; a plain object is refused.
  if (!kind || !kind->is_string() || !cmd || !cmd->is_string() || !args || !args->is_string())
    return std::unexpected("the bridge message lacks kind, cmd or args");
  Request r;
  if (kind->text == "invoke") {
    r.kind = Request::Kind::Invoke;
  } else if (kind->text == "dialog") {
    r.kind = Request::Kind::Dialog;
  } else {
    return std::unexpected("unknown bridge request " + kind->text);
  }
  // The arguments pass as they came: the command's own reader answers for
  // them, so a command that reads no key takes any payload.
  r.name = cmd->text;
  r.args_json = args->text;
  return r;
}

std::string encode_answer(const Answer& answer) {
  std::string out;
  if (answer) {
    out = "{\"ok\":true,\"value\":";
    // The result is pasted in unquoted, so it must already be JSON. An empty one becomes null, as
    // the page could not parse a missing value.
    out += answer->empty() ? "null" : *answer;
  } else {
    out = "{\"ok\":false,\"error\":";
    json::write_string(out, answer.error());
  }
  out += "}";
  return out;
}

namespace {

struct Once {
  std::function<void(std::string)> send;
  std::atomic<bool> answered{false};

  void answer(const Answer& a) {
    // exchange() sets the flag and returns its old value in one step, so of two threads answering
    // at once only one sends.
    if (answered.exchange(true)) return;
    send(encode_answer(a));
  }
  // Runs when the last copy of the Reply is gone; after a real answer the flag makes it do
  // nothing.
  ~Once() { answer(std::unexpected(std::string("the command ended without an answer"))); }
};

}  // namespace

Reply exactly_once(std::function<void(std::string envelope)> send) {
  auto once = std::make_shared<Once>();
  once->send = std::move(send);
  // Copies of the function share one Once, and with it one flag.
  return [once](Answer a) { once->answer(a); };
}

const std::string& bridge_script() {
  // A second injection returns at once and keeps the listeners. Each listen() makes its own entry,
  // so a handler added twice is removed one at a time. emit walks a copy of the set, so handlers
  // may unsubscribe during delivery, and it is defined before the freeze, which would refuse it.
  static const std::string script = R"JS((() => {
  if (window.__KESTRUNE_HOST__) return;
  const handler = window.webkit.messageHandlers.kestrune;
  const call = (kind, cmd, args) =>
    handler.postMessage(JSON.stringify({ kind, cmd: String(cmd), args: JSON.stringify(args ?? {}) }))
      .then((reply) => {
        const answer = JSON.parse(reply);
        if (answer.ok) return answer.value;
        throw answer.error;
      }, (failure) => { throw String(failure && failure.message ? failure.message : failure); });
  const listeners = new Map();
  const bridge = {
    invoke: (cmd, args) => call('invoke', cmd, args),
    listen: (event, handler) => {
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      const entry = { handler };
      set.add(entry);
      return () => { set.delete(entry); };
    },
    open: (options) => call('dialog', 'open', options),
    save: (options) => call('dialog', 'save', options),
  };
  Object.defineProperty(bridge, 'emit', {
    value: (event, payload) => {
      for (const entry of [...(listeners.get(event) ?? [])]) {
        try { entry.handler(payload); } catch (e) { console.error(e); }
      }
    },
  });
  Object.defineProperty(window, '__KESTRUNE_HOST__', { value: Object.freeze(bridge) });
})();
)JS";
  return script;
}

std::string event_script(std::string_view event, std::string_view payload_json) {
  // The guard makes the script do nothing on a page without the bridge.
  std::string out = "window.__KESTRUNE_HOST__ && window.__KESTRUNE_HOST__.emit(";
  json::write_string(out, event);
  out += ", ";
  out += payload_json;
  out += ");";
  return out;
}

}  // namespace kr::ui
