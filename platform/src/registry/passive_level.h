// Registry and file services are pageable on Windows: a call at DISPATCH_LEVEL or above
// would bugcheck there. Here it becomes a verifier report naming the caller's function.
#pragma once

namespace platform {

void checkPassiveLevel(const char* function);

} // namespace platform
