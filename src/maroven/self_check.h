// The start-up self-check (`maroven --smoke`): proves that what a sync needs from this
// computer can be loaded, without reading a key or making a request. Throws on failure with a
// reason code; the message names the failing piece, never a secret.
#pragma once

namespace maroven {

void self_check();

}  // namespace maroven
