#include "monitor/monitor.h"

#include <fmt/format.h>

#include <utility>

#include "monitor/process_table.h"

namespace stintra::monitor {

Monitor::Monitor(MonitorOptions options)
    : clock_(*options.clock),
      listProcesses_(std::move(options.listProcesses)),
      processNames_(SimulatorProcessNames()),
      newConnector_(options.newConnector ? std::move(options.newConnector)
                                         : DefaultConnectors(*options.clock)) {}

Monitor::~Monitor() {
  Stop();
}

void Monitor::Stop() {
  std::vector<base::CancelFunc> stops;
  {
    std::lock_guard lock(mu_);
    stops = stopLoops_;
  }
  for (const auto& stop : stops)
    stop();
  tasks_.Wait();

  std::map<std::shared_ptr<const Instance>, std::shared_ptr<ConnectorListener>> listeners;
  std::vector<std::shared_ptr<ConnectorListener>> released;
  {
    std::lock_guard lock(mu_);
    listeners.swap(listeners_);
    released.swap(releasedListeners_);
  }
  // Dropping a listener cancels its streams and waits for them.
}

std::shared_ptr<const Instance> Monitor::NewProcessInstance(std::uint32_t pid,
                                                            std::string processName,
                                                            Game game) const {
  auto instance = std::make_shared<Instance>();
  instance->ID = fmt::format("{}:{}", game, pid);
  instance->PID = pid;
  instance->ProcessName = std::move(processName);
  instance->Game = game;
  instance->Connector = newConnector_(game, pid);
  return instance;
}

void Monitor::AddInstance(std::shared_ptr<const Instance> instance) {
  {
    std::lock_guard lock(mu_);
    instances_.insert_or_assign(instance->SourceID(), instance);
  }
  status_->Add(*instance);
}

void Monitor::RemoveInstance(const std::shared_ptr<const Instance>& instance) {
  const std::string sourceID = instance->SourceID();
  std::shared_ptr<ConnectorListener> listener;
  {
    std::lock_guard lock(mu_);
    if (auto it = listeners_.find(instance); it != listeners_.end()) {
      listener = std::move(it->second);
      listeners_.erase(it);
    }
  }
  if (listener) {
    listener->Close();
    if (listener->OnOwnTask()) {
      // Removed from one of its own handlers: a thread cannot join itself, so the listener is
      // stopped with the monitor instead.
      std::lock_guard lock(mu_);
      releasedListeners_.push_back(std::move(listener));
    }
  }
  listener.reset();
  {
    std::lock_guard lock(mu_);
    if (auto it = instances_.find(sourceID); it != instances_.end()) instances_.erase(it);
  }
  status_->Remove(sourceID);
}

base::Status Monitor::StartListeners(const base::Context& ctx,
                                     const std::shared_ptr<const Instance>& instance) {
  std::vector<std::shared_ptr<DataHandler>> handlers;
  handlers.push_back(std::make_shared<StatusHandler>(status_, instance->SourceID()));
  std::shared_ptr<Factories> factories;
  {
    std::lock_guard lock(mu_);
    factories = factories_;
  }
  for (std::size_t i = 0; i < factories->Len(); ++i) {
    if (auto handler = factories->Get(i)(*instance)) handlers.push_back(std::move(handler));
  }
  if (instance->Connector) {
    instance->Connector->SetOnSourceGone([weak = std::weak_ptr<RescanRequests>(rescans_)] {
      if (auto rescans = weak.lock()) rescans->Request();
    });
  }
  auto listener = std::make_shared<ConnectorListener>(instance, std::move(handlers), clock_);
  std::shared_ptr<ConnectorListener> replaced;
  {
    std::lock_guard lock(mu_);
    auto& slot = listeners_[instance];
    replaced = std::exchange(slot, listener);
  }
  replaced.reset();  // a second start of one instance stops the first listener
  return listener->Run(ctx);
}

void Monitor::AddHandlerFactory(HandlerFactory factory) {
  std::shared_ptr<Factories> factories;
  {
    std::lock_guard lock(mu_);
    factories = factories_;
  }
  factories->Append(std::move(factory));
}

void Monitor::AddHandler(std::shared_ptr<DataHandler> handler) {
  AddHandlerFactory([handler = std::move(handler)](const Instance&) { return handler; });
}

std::vector<InstanceStatus> Monitor::GetInstances() const {
  return status_->Snapshot();
}

void Monitor::SetOnInstancesChanged(StatusCallback callback) {
  status_->SetOnChange(std::move(callback));
}

void Monitor::AddOnInstancesChanged(StatusCallback callback) {
  status_->AddOnChange(std::move(callback));
}

void Monitor::Reset() {
  {
    std::lock_guard lock(mu_);
    for (auto& [instance, listener] : listeners_) {
      releasedListeners_.push_back(std::move(listener));
    }
    listeners_.clear();
    instances_.clear();
    failedPids_.clear();
    factories_ = std::make_shared<Factories>();
  }
  status_->Clear();
}

bool Monitor::HasInstances() const {
  std::lock_guard lock(mu_);
  return !instances_.empty();
}

}  // namespace stintra::monitor
