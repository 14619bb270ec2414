/*
 * Keeps the registry of services, answers queries about them and lays out the environment of their
 * children. RegisterService fills configs_ and services_ together under mu_, and the queries on
 * those maps read under the shared side and return copies or shared pointers. The environment
 * builders fetch a definition through FindConfig, which drops the lock, and let LayerEnv merge the
 * layers. The constructor derives the contexts that bound later work; the destructor cancels them
 * before it joins the supervision threads.
 */
#include "services/manager.h"

#include <unistd.h>

#include <limits>
#include <tuple>
#include <mutex>
#include <utility>

#include "authtoken/token_env.h"
#include "helpers/glob.h"
#include "quillet/quillet.h"
#include "services/conditions.h"

namespace hux::services {

std::string_view StateText(State s) {
  switch (s) {
    case State::kStopped:
      return "stopped";
    case State::kStarting:
      return "starting";
    case State::kRunning:
      return "running";
    case State::kReloading:
      return "reloading";
    case State::kStopping:
      return "stopping";
    case State::kFailed:
      return "failed";
    case State::kKilled:
      return "killed";
    case State::kBlocked:
      return "blocked";
  }
  // Reached only by a value outside the enumerators, which then reads like a service at rest.
  return "stopped";
}

const Error& ErrServiceNotFound() {
  static const Error e = MarkedError("service not found", kMarkerNotFound);
  return e;
}
const Error& ErrServiceAlreadyRunning() {
  static const Error e = MarkedError("service already running", kMarkerAlreadyRunning);
  return e;
}
const Error& ErrServiceConditionsNotMet() {
  static const Error e = MarkedError("service conditions not met", kMarkerBlocked);
  return e;
}
// Carries no marker, unlike the three errors above.
const Error& ErrNilDependency() {
  static const Error e = NewError("nil dependency");
  return e;
}

Result<std::shared_ptr<Manager>> NewManager(Context daemon_ctx, std::string run_dir,
                                            std::shared_ptr<hooks::EnvMaps> env_maps,
                                            std::shared_ptr<const EnvMap> system_env,
                                            std::shared_ptr<process::Manager> process_mgr,
                                            std::shared_ptr<authtoken::Registry> registry) {
  if (!process_mgr) {
    return Errorf("%w: process manager must not be nil", ErrNilDependency());
  }
  // Must come before the constructor, which builds the verifier from the registry.
  if (!registry) registry = authtoken::NewRegistry();
  return std::shared_ptr<Manager>(new Manager(std::move(daemon_ctx), std::move(run_dir),
                                              std::move(env_maps), std::move(system_env),
                                              std::move(process_mgr), std::move(registry)));
}

// The parameters are moved from in the initialiser list, so later initialisers and the body read
// the members instead. verifier_ is made from registry_, which therefore has to stay declared
// before it in the class.
Manager::Manager(Context daemon_ctx, std::string run_dir, std::shared_ptr<hooks::EnvMaps> env_maps,
                 std::shared_ptr<const EnvMap> system_env,
                 std::shared_ptr<process::Manager> process_mgr,
                 std::shared_ptr<authtoken::Registry> registry)
    : daemon_ctx_(std::move(daemon_ctx)),
      run_dir_(std::move(run_dir)),
      env_maps_(std::move(env_maps)),
      system_env_(std::move(system_env)),
      process_mgr_(std::move(process_mgr)),
      registry_(std::move(registry)),
      verifier_(RegistryVerifier(registry_)) {
  // Holds its own reference to the process manager and does not capture this.
  spawn_ = [pm = process_mgr_](const Context& ctx, const process::SpawnConfig& cfg) {
    return pm->Spawn(ctx, cfg);
  };
  // A null daemon context is replaced by Background, so the derived contexts have a parent either
  // way.
  std::tie(life_ctx_, life_cancel_) = WithCancel(daemon_ctx_ ? daemon_ctx_ : Background());
  std::tie(kill_ctx_, kill_cancel_) =
      WithCancel(WithoutCancel(daemon_ctx_ ? daemon_ctx_ : Background()));
  std::tie(grace_cut_ctx_, grace_cut_) = WithCancel(kill_ctx_);
  real_uid_ = [] { return static_cast<unsigned>(::getuid()); };
}

Manager::~Manager() {
  // The signal and the cancels come before the join, because a task still waiting on one of them
  // would keep the join from returning.
  closing_.Fire();
  life_cancel_();
  kill_cancel_();
  std::map<uint64_t, MonitorTask> tasks;
  {
    std::lock_guard<std::mutex> l(tasks_mu_);
    // Swapped out so that the join runs without tasks_mu_, which a task needs when it adds its
    // number to ended_tasks_ at its end.
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
  // Nothing fires a dropped run's watchdog any more.
  std::unique_lock<std::shared_mutex> l(mu_);
  for (auto& [name, w] : watchdogs_) w->Stop();
  grace_cut_timer_.Stop();
}

void Manager::RegisterService(std::shared_ptr<config::ServiceConfig> cfg) {
  if (!cfg) return;
  // The defaults go in while cfg is not yet in the map; from then on readers share it as const and
  // use it without the lock.
  cfg->ApplyDefaults();
  Record rec;
  rec.info.Name = cfg->Name;
  // Copied because cfg is moved into the first map and the second still needs the key.
  std::string name = cfg->Name;
  std::unique_lock<std::shared_mutex> l(mu_);
  configs_.insert_or_assign(name, std::move(cfg));
  services_.insert_or_assign(std::move(name), std::move(rec));
}

State Manager::GetState(std::string_view name) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  auto it = services_.find(name);
  return it == services_.end() ? State::kStopped : it->second.info.State;
}

std::optional<ServiceInfo> Manager::GetInfo(std::string_view name) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  auto it = services_.find(name);
  if (it == services_.end()) return std::nullopt;
  // The copy is made before the lock is released, so its fields belong to one moment.
  return it->second.info;
}

std::vector<std::string> Manager::GetServiceNames() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  std::vector<std::string> names;
  names.reserve(services_.size());
  for (const auto& [name, rec] : services_) names.push_back(name);
  return names;
}

std::string Manager::GetServiceByPID(int pid) const {
  process::ProcessPtr p = process_mgr_->GetByPID(pid);
  // The process manager can hold processes of other kinds, whose names must not pass for services.
  if (!p || p->Kind() != process::kKindService) return "";
  return p->Name();
}

std::string Manager::GetNotifyType(std::string_view name) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  auto it = configs_.find(name);
  return it == configs_.end() ? std::string() : it->second->NotifyType;
}

std::optional<NotifyState> Manager::GetNotifyState(std::string_view name) const {
  NotifyState st;
  std::shared_ptr<WatchdogState> watchdog;
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    auto it = services_.find(name);
    if (it == services_.end()) return std::nullopt;
    // Derived from ReadyTime alone; the state is not consulted.
    st.Ready = it->second.info.ReadyTime != WallTime{};
    st.Status = it->second.info.Status;
    auto w = watchdogs_.find(name);
    // The shared pointer keeps the watchdog alive if its entry leaves the map before the snapshot
    // is taken.
    if (w != watchdogs_.end()) watchdog = w->second;
  }
  // The watchdog's lock is never taken inside the manager's.
  if (watchdog) {
    WatchdogState::Snapshot snap = watchdog->GetSnapshot();
    st.WatchdogEnabled = snap.Enabled;
    st.LastWatchdog = snap.LastPing;
  }
  return st;
}

// The result outlives the lock: registering the name again puts another object in the map, while a
// holder goes on reading the old definition.
std::shared_ptr<const config::ServiceConfig> Manager::FindConfig(std::string_view name) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  auto it = configs_.find(name);
  return it == configs_.end() ? nullptr : it->second;
}

// Precedence comes from the order of the puts, each overwriting the last. With X=1 in Env, X=2
// from the daemon and X=3 published, both lists admitting X, the combined map has X=3, while the
// breakdown still shows 1, 2 and 3 in their own layers.
EnvMap Manager::LayerEnv(const config::ServiceConfig& cfg, EnvironmentBreakdown* breakdown) const {
  EnvMap combined = config::DefaultEnv();
  if (breakdown) breakdown->Defaults = combined;
  auto put = [&](std::map<std::string, std::string>* layer, const std::string& k,
                 const std::string& v) {
    // A run's own token is appended by the start path; one found in a layer
    // is somebody else's secret and is neither passed on nor shown.
    if (authtoken::IsTokenEnvVar(k)) return;
    combined.insert_or_assign(k, v);
    if (layer) layer->insert_or_assign(k, v);
  };
  for (const auto& [k, v] : cfg.Env) put(breakdown ? &breakdown->Static : nullptr, k, v);
  if (system_env_) {
    for (const auto& [k, v] : *system_env_) {
      if (helpers::MatchGlobAny(cfg.EnvAllowSysList, k)) {
        put(breakdown ? &breakdown->System : nullptr, k, v);
      }
    }
  }
  if (env_maps_) {
    for (const auto& [k, v] : env_maps_->GetServiceEnv()) {
      if (helpers::MatchGlobAny(cfg.EnvAllowHookList, k)) {
        put(breakdown ? &breakdown->Hook : nullptr, k, v);
      }
    }
  }
  return combined;
}

Result<std::vector<std::string>> Manager::BuildServiceEnv(std::string_view name) const {
  std::shared_ptr<const config::ServiceConfig> cfg = FindConfig(name);
  if (!cfg) return Errorf("%w: %s", ErrServiceNotFound(), name);
  EnvMap env = LayerEnv(*cfg, nullptr);
  std::vector<std::string> list;
  list.reserve(env.size());
  for (const auto& [k, v] : env) {
    std::string entry;
    // Room for the name, the equals sign and the value: A and 12 take 1 + 1 + 2 = 4 bytes.
    entry.reserve(k.size() + 1 + v.size());
    entry.append(k).append("=").append(v);
    list.push_back(std::move(entry));
  }
  return list;
}

Result<EnvironmentBreakdown> Manager::BuildServiceEnvBreakdown(std::string_view name) const {
  std::shared_ptr<const config::ServiceConfig> cfg = FindConfig(name);
  if (!cfg) return Errorf("%w: %s", ErrServiceNotFound(), name);
  EnvironmentBreakdown b;
  // The one call fills the separate layers through the pointer and returns the merged map.
  b.Combined = LayerEnv(*cfg, &b);
  return b;
}

void Manager::SetCIMaxRestarts(int64_t n) {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  // Clamped before the cast: 3000000000 becomes 2147483647, where a bare cast would give
  // -1294967296 and so read as no limit.
  ci_max_restarts_.store(static_cast<int32_t>(n > kMax ? kMax : n < kMin ? kMin : n));
}

EnvMap Manager::ServiceConditionEnvironment() const {
  // A null shared pointer yields a null raw pointer, and that source is then left out.
  return ConditionEnvironment(system_env_.get(), env_maps_.get());
}

bool Manager::ServiceConditionsMetLocked(const config::ServiceConfig& cfg) const {
  // The environment is built anew at each call, so values published since the last start count.
  return ServiceConditionsMet(cfg, ServiceConditionEnvironment());
}

}  // namespace hux::services
