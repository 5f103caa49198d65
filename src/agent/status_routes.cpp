#include "agent/status_routes.h"

#include <nlohmann/json.hpp>
#include <utility>

namespace stintra::agent {

namespace {

HttpResponse Error(int status, std::string_view message) {
  return {status, nlohmann::json{{"error", message}}.dump()};
}

}  // namespace

HttpRoute StatusRoutes(std::function<runtime::Readiness()> readiness,
                       std::function<std::vector<monitor::InstanceStatus>()> instances) {
  return [readiness = std::move(readiness), instances = std::move(instances)](
             std::string_view method, std::string_view path) -> HttpResponse {
    if (path != "/readyz" && path != "/instances") return Error(404, "not found");
    if (method != "GET") return Error(405, "method not allowed");
    if (path == "/readyz") {
      const runtime::Readiness r = readiness();
      return {r.Ready ? 200 : 503, nlohmann::json(r).dump()};
    }
    return {200, nlohmann::json(instances()).dump()};
  };
}

}  // namespace stintra::agent
