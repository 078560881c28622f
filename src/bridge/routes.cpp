#include "bridge/routes.h"

#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "bridge/framing.h"
#include "core/abandon.h"
#include "core/agent_mode.h"
#include "core/session_clock.h"
#include "core/status.h"
#include "core/store.h"
#include "protect/quit_protection.h"
#include "sys/text.h"

namespace quillaven {

namespace {

constexpr std::string_view kNotFoundBody = R"({"ok":false,"error":"not_found"})";

using Route = void (*)(std::string_view body, const SharedAgent& agent, const ReplyFn& reply);

void preflight(std::string_view, const SharedAgent&, const ReplyFn& reply) { reply(build_response(204, "{}")); }

// Every route answers from memory. A change takes effect here at once (the
// watcher enforces, or stops, from its next pass) and is saved as any save is,
// waiting at most this long, so that the answer never waits for the file: a
// save still kept then is said by the report's savePending.
constexpr std::chrono::milliseconds kAnswerSaveWait{500};

void status_report(std::string_view, const SharedAgent& agent, const ReplyFn& reply) {
  reply(build_response(200, status_body(current_status(agent))));
}

// The answer to a change: the state as this change left it (another request
// may change it again meanwhile), saved as far as the wait allowed.
void reply_change(const SharedAgent& agent, const AgentState& changed, const ReplyFn& reply) {
  (void)save_agent(agent, kAnswerSaveWait);
  AgentStatus status = status_from_state(changed);
  status.savePending = with_state(agent, [&](AgentState&) { return save_pending(agent); });
  reply(build_response(200, status_body(status)));
}

void event_list(std::string_view, const SharedAgent& agent, const ReplyFn& reply) {
  const std::vector<DistractionEvent> events = with_state(agent, [](AgentState& s) { return s.events; });
  std::string body;
  try {
    body = to_compact(events);
  } catch (const std::exception&) {
    body = "{}";
  }
  reply(build_response(200, body));
}

void session_push(std::string_view body, const SharedAgent& agent, const ReplyFn& reply) {
  AgentPayload payload;
  try {
    payload = parse_agent_payload(body);
  } catch (const std::exception& e) {
    reply(build_response(400, error_body(e.what())));
    return;
  }
  const AgentState changed = with_state(agent, [&](AgentState& s) {
    s.sessionClock = pushed_session_clock(s, payload.activeSession, read_clocks());
    s.activeSession = std::move(payload.activeSession);
    s.scene = std::move(payload.scene);
    s.appRules = std::move(payload.appRules);
    s.enforce = should_enforce_apps(s);
    s.lastAction = "session-synced";
    mark_session_change(agent, s);
    return s;
  });
  // Installing the helper runs launchctl: never under the lock.
  // A refused thread is not worth ending the agent for: the state is saved and
  // the helper was installed at start-up.
  if (is_quit_protected_active(changed)) (void)ensure_quit_protection_async();
  reply_change(agent, changed, reply);
}

void abandon(std::string_view, const SharedAgent& agent, const ReplyFn& reply) {
  const AgentState changed = with_state(agent, [&](AgentState& s) {
    abandon_active_session(agent, s);
    return s;
  });
  reply_change(agent, changed, reply);
}

void complete(std::string_view, const SharedAgent& agent, const ReplyFn& reply) {
  const AgentState changed = with_state(agent, [&](AgentState& s) {
    s.activeSession.reset();
    s.enforce = false;
    s.lastAction = "session-completed";
    mark_session_change(agent, s);
    return s;
  });
  reply_change(agent, changed, reply);
}

void not_found(std::string_view, const SharedAgent&, const ReplyFn& reply) {
  reply(build_response(404, kNotFoundBody));
}

// Matched in this order against the start of the request line; each prefix
// ends with the space after the path, so "/status?x" or "/status/" fall through.
struct RouteEntry {
  std::string_view prefix;
  Route route;
};
constexpr std::array<RouteEntry, 7> kRoutes{{
    {"OPTIONS ", preflight},
    {"GET /status ", status_report},
    {"GET /health ", status_report},
    {"GET /events ", event_list},
    {"POST /session ", session_push},
    {"POST /stop ", abandon},
    {"POST /complete ", complete},
}};

// Why a request is not routed: its status and error body.
struct Refusal {
  std::uint16_t status;
  std::string body;
};

std::optional<Refusal> framing_refusal(Framing framing) {
  switch (framing) {
    case Framing::partial:
      return Refusal{400, error_body("incomplete_request")};
    case Framing::too_large:
      return Refusal{413, error_body("request_too_large")};
    case Framing::bad_length:
      return Refusal{400, error_body("invalid_content_length")};
    case Framing::whole:
      break;
  }
  return std::nullopt;
}

std::optional<Refusal> sender_refusal(SenderCheck check) {
  switch (check) {
    case SenderCheck::forbidden_origin:
      return Refusal{403, error_body("forbidden_origin")};
    case SenderCheck::forbidden_host:
      return Refusal{403, error_body("forbidden_host")};
    case SenderCheck::allowed:
      break;
  }
  return std::nullopt;
}

Route select_route(std::string_view line) {
  for (const RouteEntry& entry : kRoutes)
    if (line.starts_with(entry.prefix)) return entry.route;
  return not_found;
}

}  // namespace

std::string status_body(const AgentStatus& status) {
  try {
    return to_compact(status);
  } catch (const std::exception&) {
    return "{}";
  }
}

// Nothing is routed before it arrived whole: a cut request could be a stop
// or a push of which only part was meant. The sender check then comes before
// every route, the preflight included: the extension's own preflight passes
// and gets its 204, while a web page's is refused with 403, which its browser
// takes as a failed preflight.
void serve_request(std::string_view received, const RequestFrame& frame, const SharedAgent& agent,
                   const ReplyFn& reply) {
  if (const auto refused = framing_refusal(frame.state)) return reply(build_response(refused->status, refused->body));
  const std::string head = decode_utf8_lossy(request_head(received, frame));
  if (const auto refused = sender_refusal(check_sender(head)))
    return reply(build_response(refused->status, refused->body));
  select_route(request_line(head))(decode_utf8_lossy(request_body(received, frame)), agent, reply);
}

std::string answer_request(std::string_view raw, const SharedAgent& agent) {
  std::string answer;
  serve_request(raw, frame_request(raw), agent, [&answer](std::string_view bytes) { answer.assign(bytes); });
  return answer;
}

}  // namespace quillaven
