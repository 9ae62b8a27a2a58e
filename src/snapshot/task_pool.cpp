#include "snapshot/task_pool.h"

namespace qn {

void start_task_pool() {}

}  // namespace qn
