/*
 * Builds events and writes their JSON form, where the order of assignment fixes the order of
 * members because ordered_json keeps insertion order.
 */
#include "events/events.h"

#include <chrono>
#include <utility>

namespace hux::events {

Event NewEvent(EventType type, Phase phase, nlohmann::ordered_json data) {
  Event ev;
  ev.Timestamp = std::chrono::system_clock::now();
  ev.Type = std::move(type);
  ev.Phase = std::move(phase);
  // Null leaves the empty object Data starts with.
  if (!data.is_null()) ev.Data = std::move(data);
  return ev;
}

void to_json(nlohmann::ordered_json& j, const Event& ev) {
  j = nlohmann::ordered_json::object();
  j["timestamp"] = FormatRFC3339(ev.Timestamp);
  j["event"] = ev.Type;
  j["phase"] = ev.Phase;
  j["data"] = ev.Data;
}

}  // namespace hux::events
