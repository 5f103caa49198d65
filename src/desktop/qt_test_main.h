#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <functional>

namespace stintra::desktop::testing {

// The process's QCoreApplication for tests of Qt objects (created once, on first use).
QCoreApplication& App();

// Runs the event loop until `done` holds or `limitMs` passes; false on timeout.
bool ProcessUntil(const std::function<bool()>& done, int limitMs = 5000);

}  // namespace stintra::desktop::testing
