// The wire forms of the control API's records: each function builds the JSON
// object of one response record, members in wire order, the members marked
// "omitted when empty" left out for "", 0, false, an unset time, an absent
// value or an empty map.
#pragma once

#include <nlohmann/json.hpp>

#include "api/records.h"

namespace hux::api {

using Json = nlohmann::ordered_json;

// {"error", "code", "details" (left out when empty)}.
Json ErrorResponseJSON(const std::string& title, int code, const std::string& details);

// ---- public routes ----
Json EnvironmentBreakdownJSON(const EnvironmentBreakdown& e);
Json ProcessInfoJSON(const ProcessInfo& p);  // started_at in UTC
Json ProcessGroupMemberJSON(const ProcessGroupMember& m);
Json NotifyStateJSON(const NotifyState& n);
Json ServiceSummaryJSON(const ServiceInfo& s);
Json ServiceDetailJSON(const ServiceInfo& s);
Json TimerSummaryJSON(const TimerInfo& t);
Json TimerDetailJSON(const TimerInfo& t);

// ---- internal and CI routes ----
Json InternalStateJSON(const InternalState& s);
Json InternalServiceStateJSON(const InternalServiceState& s);
Json InternalTimerStateJSON(const InternalTimerState& s);
Json HooksStateJSON(const HooksState& s);
Json TestSummaryJSON(const TestSummary& s);
Json TestMessageResultJSON(const TestMessageResult& r);

}  // namespace hux::api
