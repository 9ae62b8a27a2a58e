#include "search/search.h"

namespace qn {

CommandOutcome run_search(const SearchArgs&) { return fail(std::string("search belum tersedia")); }

}  // namespace qn
