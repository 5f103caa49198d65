#pragma once

// Model records as wire messages: the ingest session, motion and detail frames, and the
// live-view messages of the local timing view.
//
// Every function is pure and never fails: any model value converts (NaN and infinities pass
// through, out-of-range numbers saturate or wrap as each field says, text that is not valid UTF-8
// is repaired with U+FFFD so the message always serialises).
//
// On the telemetry hot path use the fill forms (`void F(..., Message* out)`) with messages that
// live on an arena reset after each batch, or with messages the sender keeps and refills; the
// value forms allocate a fresh message per call.

#include "convert/detail.h"   // IWYU pragma: export
#include "convert/live.h"     // IWYU pragma: export
#include "convert/motion.h"   // IWYU pragma: export
#include "convert/session.h"  // IWYU pragma: export
