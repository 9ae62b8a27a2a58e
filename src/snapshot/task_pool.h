// The process-wide parallel task pool.
#pragma once

namespace qn {

// Starts the pool's threads (8 MiB stacks, default count) and waits until all
// have started. A second call, or a thread that fails to start, is ignored.
void start_task_pool();

}  // namespace qn
