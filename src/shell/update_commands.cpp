/*
 * Reads the arguments of the two update commands, passes the slow work to the task runtime and
 * answers the calling page. run_update_command picks the command and turns an exception from the
 * argument readers into an error reply. Both commands read their arguments before posting, so a
 * bad call starts no work. The posted tasks hold their own copies of what they need, because they
 * may run after the call has returned, and they answer from the worker.
 */
#include "shell/update_commands.hpp"

#include "app/args.hpp"
#include "app/task_runtime.hpp"
#include "shell/facilities.hpp"
#include "updater/updater.hpp"

namespace qv::shell {
namespace {

[[noreturn]] void argument_error(const std::string& command, const std::string& key,
                                 const std::string& reason) {
  throw ArgumentError("invalid args `" + key + "` for command `" + command + "`: " + reason);
}

// `headers`: absent, null or a list of [name, value] text pairs that can be sent as
// they stand.
std::vector<updater::Header> read_headers(const Json& args) {
  const char* command = "updater.check";
  std::vector<updater::Header> headers;
  // Absent and null both mean no extra headers. Any other value must be a list, and one bad pair
  // rejects the whole call.
  if (!args.is_object() || !args.contains("headers") || args["headers"].is_null())
    return headers;
  const Json& list = args["headers"];
  if (!list.is_array())
    argument_error(command, "headers", "expected a list of [name, value] pairs");
  for (const Json& pair : list) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
      argument_error(command, "headers", "expected a list of [name, value] pairs");
    updater::Header header{pair[0].get<std::string>(), pair[1].get<std::string>()};
    if (auto problem = updater::header_problem(header))
      argument_error(command, "headers", *problem);
    headers.push_back(std::move(header));
  }
  return headers;
}

std::int64_t read_rid(const Json& args) {
  const char* command = "updater.download_and_install";
  if (!args.is_object() || !args.contains("rid"))
    argument_error(command, "rid", "command " + std::string(command) + " missing required key rid");
  const Json& rid = args["rid"];
  // Only a JSON integer passes: 3 is accepted, while 3.0 and "3" are refused.
  if (!rid.is_number_integer())
    argument_error(command, "rid", "expected the rid of an update check");
  return rid.get<std::int64_t>();
}

CommandResult answer(const updater::Outcome<Json>& outcome) {
  if (const auto* failure = updater::failure_of(outcome))
    return CommandError{failure->message};
  return *updater::value_of(outcome);
}

void check(const FacilityContext& c, const Json& args, const Responder& respond) {
  std::vector<updater::Header> headers = read_headers(args);
  // The init captures copy the updater and move the headers in, so the task refers to neither the
  // context nor the arguments of this call.
  c.tasks->post_long([updater = c.updater, headers = std::move(headers), respond] {
    respond(answer(updater->check(headers)));
  });
}

void download_and_install(const FacilityContext& c, const Json& args, std::uint64_t page,
                          const Responder& respond) {
  const char* command = "updater.download_and_install";
  const std::optional<ChannelTarget> channel = channel_argument(args, "onEvent", page);
  if (!channel)
    argument_error(command, "onEvent", "expected a channel");
  const std::int64_t rid = read_rid(args);
  // The reservation follows both argument checks, so a missing channel or a wrong rid never takes
  // the install slot. It happens here and not in the task, so a refusal is answered at once and
  // nothing is posted.
  updater::Outcome<updater::PendingUpdate> reserved = c.updater->reserve_install(rid);
  if (const auto* failure = updater::failure_of(reserved)) {
    respond(CommandError{failure->message});
    return;
  }
  c.tasks->post_long([updater = c.updater, update = *updater::value_of(reserved), target = *channel,
                      send = c.send_channel, respond] {
    const auto events = [&](const Json& message) {
      // Invalid UTF-8 in a progress message is substituted, so the dump does not throw in the
      // middle of an install.
      send(target, message.dump(-1, ' ', false, Json::error_handler_t::replace));
    };
    // Progress goes to the channel while install runs. The call itself is answered once, after
    // install returns: with the failure text, or with null on success.
    if (auto failure = updater->install(update, events)) {
      respond(CommandError{failure->message});
    } else {
      respond(Json(nullptr));
    }
  });
}

}  // namespace

bool run_update_command(const FacilityContext& context, const std::string& name, const Json& args,
                        std::uint64_t page, const Responder& respond) {
  // False is returned without using respond, which leaves the reply to the caller. From here on
  // the result is true, even when the reply is an error.
  if (name != "updater.check" && name != "updater.download_and_install")
    return false;
  try {
    if (!context.updater || !context.tasks) {
      respond(CommandError{"The update facility is not set up"});
    } else if (name == "updater.check") {
      check(context, args, respond);
    } else {
      download_and_install(context, args, page, respond);
    }
  } catch (const std::exception& error) {
    respond(CommandError{error.what()});
  }
  return true;
}

}  // namespace qv::shell
