// The dispatcher: one decoded request in, one complete response out.
#pragma once

#include "protocol/request.h"
#include "protocol/response.h"
#include "snapshot/digest_cache.h"

namespace qn {

// Selects the handler by the exact command name, decodes its arguments, runs
// it and builds the response, timing all of it on the monotonic clock. Every
// outcome is a response; only an enabled __test_crash does not return.
//
// A working command stops early when the stop flag (support/stop.h) is
// raised: by its own `timeoutMs`, armed here, or by whoever else raised it
// (the request loop, for a `cancel` or a host that has gone). The flag is
// not cleared here: the request loop owns it between requests.
//
// `cancel_found` is what the request loop found when it read a `cancel`
// line (whether the id named a request still waiting or running); a `cancel`
// dispatched on its own finds nothing.
Response dispatch(Request request, DigestCache& cache, bool cancel_found = false);

}  // namespace qn
