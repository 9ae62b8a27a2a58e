// The route cascade and its thresholds. Every threshold that picks a route
// is here, with the reason it has the value it has; the limits a test may
// lower are SearchMatcher::Limits (regex.h), whose defaults are the
// MAX_ENGINE_* constants documented there.
#include "pattern/regex_strategy.h"

#include <cstdint>
#include <utility>

#include "pattern/regex_lower.h"

namespace qn::regex {

namespace {

// Below this share of starting positions a run of narrow classes is rare
// enough that finding it and checking its line beats the engine's scan.
constexpr double RUN_PREFILTER_MAX_PROBABILITY = 0.002;

// The most positions the bit-parallel matcher gets as the exact matcher's
// relief (wide-bits): beyond, its cost per character is no longer below
// the learning it replaces.
constexpr std::uint32_t WIDE_BIT_POSITIONS = 1 << 14;

// A pattern's positions can stand together in 2 to the power of their
// overlap sets at most; below 63 that power is exact.
bool may_have_many_sets(std::uint32_t overlap, std::uint64_t limit) {
  return overlap >= 63 || (std::uint64_t{1} << overlap) > limit;
}

}  // namespace

std::string_view route_name(Route route) {
  switch (route) {
    case Route::BitsOnly: return "bits-only";
    case Route::LiteralSet: return "literal-set";
    case Route::WideBits: return "wide-bits";
    case Route::Wide: return "wide";
    case Route::EngineWordBoundary: return "engine-word-boundary";
    case Route::Engine: return "engine";
  }
  return "?";
}

Prefilter choose_prefilter(const Regex& re) {
  Prefilter out;
  std::vector<std::vector<LiteralByte>> literals = required_literals(re);
  // An alternation of more plain words than the finders below take: one
  // automaton finds them all and decides the line.
  if (literals.empty()) {
    out.literal_set = LiteralSetFinder::build(plain_literals(re));
    if (out.literal_set) {
      out.plain_literal = true;
      return out;
    }
  }
  if (literals.size() > 1) {
    // One of several literals: worth it when each is long enough to be rare.
    bool long_enough = true;
    for (const auto& l : literals) long_enough = long_enough && l.size() >= 3;
    if (long_enough) {
      out.plain_literal = is_plain_literal(re);
      for (auto& l : literals) out.any_of.emplace_back(std::move(l));
      return out;
    }
    literals.clear();
  }
  std::vector<LiteralByte> literal = literals.empty() ? std::vector<LiteralByte>{} : std::move(literals[0]);
  if (literal.size() < 3) {
    const RequiredRun* best = nullptr;
    double best_p = RUN_PREFILTER_MAX_PROBABILITY;
    const std::vector<RequiredRun> runs = required_runs(re);
    for (const RequiredRun& r : runs) {
      const double p = ByteRunFinder::start_probability(r.ascii, r.non_ascii, r.length);
      if (p < best_p) {
        best_p = p;
        best = &r;
      }
    }
    if (best != nullptr) {
      out.run = std::make_unique<ByteRunFinder>(best->ascii, best->non_ascii, best->length);
      return out;
    }
  }
  // A one-byte literal finds too many places to beat the engine's own scan.
  if (literal.size() >= 2) {
    out.plain_literal = is_plain_literal(re);
    out.literal = std::make_unique<LiteralFinder>(std::move(literal));
  }
  return out;
}

Plan choose(Regex& re, const SearchMatcher::Limits& limits) {
  Plan plan;
  // Positions alive independently of each other: neither the engine's
  // automaton nor ours stays small, while the bit-parallel matcher's cost
  // per character is fixed. With many sets of positions the engine would
  // not even make a useful superset (it meets the same sets), so no engine
  // is built. The sets are only counted (a walk of made-up text) when the
  // overlap allows more of them than the limit.
  if (may_have_many_sets(position_overlap(re), limits.sets)) {
    plan.bits = BitMatcher::build(re);
    if (plan.bits && !plan.bits->sets_above(limits.sets)) plan.bits.reset();
  }
  if (plan.bits) {
    plan.route = Route::BitsOnly;
    plan.reason = "posisi hidup saling bebas: himpunan posisi di atas batas mesin";
    plan.prefilter = choose_prefilter(re);
    // The bit-parallel matcher decides every line: a set of words finds
    // candidates no faster than it decides them, so none is kept.
    plan.prefilter.literal_set.reset();
    plan.prefilter.plain_literal = false;
    return plan;
  }
  // With many states of counts and loops, the bit-parallel matcher takes
  // over the lines whose states the exact matcher keeps meeting anew; it is
  // built from the branches as written, so before factor().
  std::unique_ptr<BitMatcher> wide_bits;
  if (engine_states(re) > limits.states) wide_bits = BitMatcher::build(re, WIDE_BIT_POSITIONS);
  factor(re);

  plan.prefilter = choose_prefilter(re);
  if (plan.prefilter.literal_set) {
    plan.route = Route::LiteralSet;
    plan.reason = "banyak kata polos: satu automaton memutuskan setiap baris";
    return plan;
  }
  // The engine builds its program at about a microsecond per instruction
  // and holds it several times (line, buffer, reversed): a pattern whose
  // program would be large, such as many copies of a big Unicode class,
  // gets the exact matcher for its lines and a small superset for the
  // buffer search instead; so does a large count of one class, whose
  // threads outgrow the engine's memory, and a pattern whose counts and
  // loops need more states than the engine's automaton keeps.
  plan.program = engine_program_size(re);
  plan.many_states = engine_states(re) > limits.states;
  if (plan.many_states) {
    plan.route = wide_bits ? Route::WideBits : Route::Wide;
    plan.bits = std::move(wide_bits);
    plan.reason = "keadaan hitungan dan loop di atas batas mesin";
    return plan;
  }
  if (plan.program > limits.program) {
    plan.route = Route::Wide;
    plan.reason = "program mesin di atas batas";
    return plan;
  }
  if (total_class_count(re) > limits.count) {
    plan.route = Route::Wide;
    plan.reason = "hitungan satu kelas di atas batas mesin";
    return plan;
  }
  if (re.has_word_boundary) {
    plan.route = Route::EngineWordBoundary;
    plan.reason = "\\b atau \\B: baris non-ASCII diputuskan pencocok eksak";
    return plan;
  }
  plan.route = Route::Engine;
  plan.reason = "mesin memutuskan sendiri";
  return plan;
}

}  // namespace qn::regex
