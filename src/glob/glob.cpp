/*
 * run_glob ignores its arguments and returns one fixed failure message.
 */
#include "glob/glob.h"

namespace qn {

CommandOutcome run_glob(const GlobArgs&) { return fail(std::string("glob belum tersedia")); }

}  // namespace qn
