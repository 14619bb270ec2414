/*
 * Checks that events carry the time, names and data they were built with, that their JSON members
 * keep a fixed order, and that emitting calls the callback before returning or does nothing
 * without one.
 */
#include "events/events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace hux::events {
namespace {

using nlohmann::ordered_json;

TEST(NewEvent, StampsNowAndKeepsData) {
  const auto before = std::chrono::system_clock::now();
  Event ev =
      NewEvent("service.started", kPhaseServices, ordered_json{{"name", "web"}, {"pid", 42}});
  const auto after = std::chrono::system_clock::now();
  // Both bounds are inclusive because two clock readings may be equal.
  EXPECT_GE(ev.Timestamp, before);
  EXPECT_LE(ev.Timestamp, after);
  EXPECT_EQ(ev.Type, "service.started");
  EXPECT_EQ(ev.Phase, "services");
  EXPECT_EQ(ev.Data.dump(), R"({"name":"web","pid":42})");
}

TEST(NewEvent, DataIsAlwaysAnObject) {
  EXPECT_TRUE(NewEvent("a", kPhaseInit).Data.is_object());
  // A default ordered_json is null, so this covers its replacement; the line above covers the
  // default argument.
  EXPECT_TRUE(NewEvent("a", kPhaseInit, ordered_json()).Data.is_object());
  EXPECT_TRUE(NewEvent("a", kPhaseInit, ordered_json::object()).Data.empty());
}

TEST(Event, JsonMembersInOrder) {
  // With z before a, sorted keys would show up as a failure.
  Event ev = NewEvent("system.mode.detected", kPhaseInit, ordered_json{{"z", 1}, {"a", "x"}});
  ordered_json j = ev;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "event", "phase", "data"}));
  EXPECT_EQ(j["timestamp"], FormatRFC3339(ev.Timestamp));
  EXPECT_EQ(j["event"], "system.mode.detected");
  EXPECT_EQ(j["phase"], "init");
  // Data keeps its own member order.
  EXPECT_EQ(j["data"].dump(), R"({"z":1,"a":"x"})");
}

TEST(EmitEvent, CallsCallbackSynchronouslyOrNothing) {
  std::vector<std::string> seen;
  EventCallback cb = [&](const Event& ev) { seen.push_back(ev.Type); };
  EmitEvent(cb, NewEvent("one", kPhaseHooks));
  EmitEvent(cb, NewEvent("two", kPhaseShutdown));
  // No wait comes before this check, so a deferred call would fail it.
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));

  EventCallback none;
  EmitEvent(none, NewEvent("three", kPhaseHooks));  // must not throw bad_function_call
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace hux::events
