// Which matchers decide a search pattern: the route, picked once per
// compile by one cascade (choose), before any engine is built.
//
// Routes, in the order the cascade tries them:
//  - bits-only: positions alive independently of each other (thirty
//    branches of thirty overlapping classes): no engine, every candidate
//    line goes to the bit-parallel matcher (regex_bits.h);
//  - literal-set: many plain words: one automaton (regex_literal.h) finds
//    them and decides every line alone, no engine;
//  - wide-bits: many states of counts and loops: a small superset for the
//    engine, the exact matcher (regex_nfa.h) decides its hits, and the
//    bit-parallel matcher takes over a pattern's lines once the exact
//    matcher keeps meeting new states;
//  - wide: a large engine program or a large count: a small superset for
//    the engine, the exact matcher decides its hits;
//  - engine-word-boundary: the engine decides, but a line that is not pure
//    ASCII goes to the exact matcher for Unicode \b and \B;
//  - engine: the engine decides alone.
// Any route may put a prefilter (a literal, one of several literals, a rare
// run of narrow classes) in front of the buffer search.
//
// Cost: choose() runs the pattern's cost models (linear in its tree) and,
// for a pattern with many overlapping positions, builds the bit-parallel
// matcher and walks up to a few million words of made-up text with it
// (about 10 ms at worst); nothing here runs while lines are matched.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "pattern/regex.h"
#include "pattern/regex_ast.h"
#include "pattern/regex_bits.h"
#include "pattern/regex_literal.h"

namespace qn::regex {

enum class Route : std::uint8_t { BitsOnly, LiteralSet, WideBits, Wide, EngineWordBoundary, Engine };

// The route's name as tests and the debug line give it.
std::string_view route_name(Route route);

// How the buffer search finds candidate lines when not by the engine: a
// literal of three or more bytes, one of several such literals, one of
// many plain words (which also decides the line), or a rare run of narrow
// classes.
struct Prefilter {
  std::unique_ptr<LiteralFinder> literal;
  std::vector<LiteralFinder> any_of;
  std::unique_ptr<LiteralSetFinder> literal_set;
  std::unique_ptr<ByteRunFinder> run;
  bool plain_literal = false;  // a line matches exactly when the prefilter finds something in it
};
Prefilter choose_prefilter(const Regex& re);

// The route of a pattern and what the cascade built on its way there.
struct Plan {
  Route route = Route::Engine;
  std::string_view reason;  // why, in the words of the debug line
  std::unique_ptr<BitMatcher> bits;  // bits-only, wide-bits
  Prefilter prefilter;
  std::uint64_t program = 0;  // the engine program's estimated size (routes with an engine)
  bool many_states = false;   // routed past the engine for the states of its counts and loops
};

// The cascade. `re` has been simplified; choose() factors it where the
// route needs it (after building the bit-parallel matcher from the
// branches as written: grouped by their beginnings, they would be reached
// by steps of many lengths).
Plan choose(Regex& re, const SearchMatcher::Limits& limits);

}  // namespace qn::regex
