#pragma once

#include <functional>
#include <vector>

#include "agent/status_server.h"
#include "monitor/instance_status.h"
#include "runtime/readiness.h"

namespace stintra::agent {

// GET /readyz: the readiness JSON, 200 when ready and 503 when not. GET /instances: the
// instance list JSON.
HttpRoute StatusRoutes(std::function<runtime::Readiness()> readiness,
                       std::function<std::vector<monitor::InstanceStatus>()> instances);

}  // namespace stintra::agent
