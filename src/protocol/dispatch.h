// The dispatcher: one decoded request in, one complete response out.
#pragma once

#include "protocol/request.h"
#include "protocol/response.h"
#include "snapshot/digest_cache.h"

namespace qn {

// Selects the handler by the exact command name, decodes its arguments, runs
// it and builds the response, timing all of it on the monotonic clock. Every
// outcome is a response; only an enabled __test_crash does not return.
Response dispatch(Request request, DigestCache& cache);

}  // namespace qn
