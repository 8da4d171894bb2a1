/*
 * Finds a command by its exact name and either runs it on the calling thread, replying before it
 * returns, or hands the call and the reply to the worker pool. An unknown name is answered at
 * once.
 */
#include "app/commands/dispatch.h"

#include "app/commands/app_state.h"
#include "app/commands/table.h"

namespace kr::commands {

void dispatch_in(std::span<const Command> commands, AppState& app, std::string_view name, std::string_view args_json,
                 Reply reply) {
  const Command* command = nullptr;
  for (const Command& c : commands) {
    if (c.name == name) {
      command = &c;
      break;
    }
  }
  if (!command) {
    reply(std::unexpected("Command " + std::string(name) + " not found"));
    return;
  }
  if (command->runs == Runs::AtOnce) {
    Call call(name, args_json);
    Answer answer = run_guarded(next_task_number(), [&] { return command->run(app, call); });
    reply(std::move(answer));
    return;
  }
  // The whole call moves to the pool, unread: a worker takes the inputs.
  app.pool.run(
      [command, &app, name = std::string(name), args = std::string(args_json)] {
        // The name and arguments are the task's own copies, since the caller's views may be gone
        // when a worker starts. The command and the app are only borrowed and must outlive the
        // task.
        return command->run(app, Call(name, args));
      },
      std::move(reply));
}

void dispatch(AppState& app, std::string_view name, std::string_view args_json, Reply reply) {
  dispatch_in(command_table(), app, name, args_json, std::move(reply));
}

}  // namespace kr::commands
