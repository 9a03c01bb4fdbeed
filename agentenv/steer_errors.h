// The errors a steer of either engine can end with that the steering queue and the engines
// both judge: whether the engine merely is not ready yet, and the final "turn finished".
#pragma once

#include "base/error.h"

namespace kavrino::agentenv {

// The engine is not ready for a steer yet (no session, no running turn, the child not
// taking input). Null is not transient.
bool isTransientSteeringReadinessError(const base::Error* err);

// The Codex turn a steer was meant for has already ended; the steer is not retried.
const base::Error& errSteerTurnAlreadyFinished();

}  // namespace kavrino::agentenv
