// The event record: the one record of the event stream that the daemon's
// components hand to an embedding caller. An emitter builds it with NewEvent
// and delivers it with EmitEvent; an absent callback means nobody listens, and
// then an event costs nothing beyond building it.
//
// JSON form (members in this order): "timestamp" (RFC 3339, local zone),
// "event", "phase", "data" (an object).
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "base/time.h"

namespace hux::events {

// A dotted event name such as "service.started" or "system.mode.detected".
using EventType = std::string;
// The stage of the daemon's run an event belongs to; one of the kPhase* texts.
using Phase = std::string;

inline constexpr const char* kPhaseInit = "init";
inline constexpr const char* kPhaseHooks = "hooks";
inline constexpr const char* kPhaseServices = "services";
inline constexpr const char* kPhaseTimers = "timers";
inline constexpr const char* kPhaseHealthcheck = "healthcheck";
inline constexpr const char* kPhaseTests = "tests";
inline constexpr const char* kPhaseShutdown = "shutdown";

struct Event {
  WallTime Timestamp;
  EventType Type;
  events::Phase Phase;
  // Always an object; the keys are given by each event type's emitter.
  nlohmann::ordered_json Data = nlohmann::ordered_json::object();
};

// Called synchronously on the emitter's task; it may be called from several
// tasks at once, so it must be safe for that. May be empty.
using EventCallback = std::function<void(const Event&)>;

// An event stamped with the current time. A null data value becomes an empty
// object, so Data is always an object.
Event NewEvent(EventType type, Phase phase,
               nlohmann::ordered_json data = nlohmann::ordered_json::object());

// Calls cb with ev when cb is set; does nothing otherwise.
inline void EmitEvent(const EventCallback& cb, const Event& ev) {
  if (cb) cb(ev);
}

void to_json(nlohmann::ordered_json& j, const Event& ev);

}  // namespace hux::events
