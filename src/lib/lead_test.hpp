// Who follows whom: a permutation test of the lead of one speaker over
// another in one conversation, for many pairs in one call.
//
// Line vectors. Line i of a conversation has code values x_i and window sums
// W_i (the `window` lines ending with it); its connections c_i are those of
// batch::window_connections (min(1, .) unless weighted), and its line vector
// is v_i = c_i / |c_i| (zeros when c_i is all zeros).
//
// Statistic. A pair is two units a, b (speakers) of one conversation. At lag
// d = 1 ... lags, each line i of b at turn t_i >= d is paired with a's latest
// line at or before turn t_i - d (when a has one), and
//     D_ba(d) = mean over those pairs of |v_i - v_partner|,
// D_ab(d) the same with a and b swapped, and
//     A(d) = D_ab(d) - D_ba(d),
// positive when b's lines lie closer to a's earlier lines than a's lie to b's
// earlier lines: b follows a. A lag where either direction has no pair has no
// A(d) (NaN) and takes no part.
//
// Null. The rows of one speaker of the pair (the one with more lines; b on a
// tie) are shuffled among that speaker's own lines, within blocks of `block`
// consecutive lines of theirs whose boundaries start at an offset drawn
// afresh for each surrogate (block 0: one block, a free permutation). The
// turn order, the other lines and the window stay; the line vectors are
// formed again from the shuffled rows, so whatever a window's overlap makes
// of neighbouring lines is in the null as in the data, and a drift of the
// conversation slower than a block stays too.
//
// A(d) and s_d are formed for d = 1 ... lags; the test takes the first
// test_lags of them, and only those are formed for the surrogates after the
// pilot (the others are there to be drawn).
//
// Each lag is scaled by s_d, the standard deviation (n - 1) of A(d) over the
// first `pilot` surrogates, which count for nothing else. The statistic is
// M = max over tested lags with s_d > 0 of |A(d)| / s_d, and the pair's lag is the
// first lag reaching it, signed: -d when b follows a (A(d) > 0), d otherwise.
// Then surrogates are drawn one after another until `stop_hits` of them have
// M* >= M (less a relative 1e-12) or `max_surrogates` have been drawn: hits
// and drawn are returned, and the p-value is stop_hits / drawn in the first
// case and (1 + hits) / (1 + drawn) in the second (sequential Monte Carlo).
//
// One lag tested (test_lags 1, or lags 1): M* >= M is |A*(1)| >= |A(1)|
// whatever s_1, so there is no pilot. The test's surrogates are drawn from
// index 0, and the first `pilot` of them (at least min(pilot, 10): drawn for
// the scales alone when the test stops sooner) form every lag and give s_d,
// which only scales the reported M; pilot_curves holds them (NaN after the
// last drawn). A pair whose s_1 is 0 is untested, as with a pilot.
//
// Randomness. Surrogate j of the pair with key k (0 ... pilot-1 the pilot,
// then the test's) draws from a stream of its own, a function of (seed, k,
// j) alone: results depend neither on the threads nor on the other pairs of
// the call.
#pragma once

#include <armadillo>
#include <cstdint>

#include "view.hpp"

namespace tolva::lead {

struct LeadTestIn {
    View x;                                   // lines x codes, in conversation order
    const std::int64_t* conversation_starts;  // n_conversations + 1 values, 0 ... lines
    arma::uword n_conversations;
    const std::int64_t* line_unit;          // per line: its unit
    const std::int64_t* unit_conversation;  // per unit: its conversation
    arma::uword n_units;
    const std::int64_t* pairs;  // n_pairs x 2: units a, b of one conversation
    const std::int64_t* keys;   // per pair: the key of its random streams
    arma::uword n_pairs;
};

struct LeadTestSettings {
    int window = 4;
    bool weighted = false;
    int lags = 1;       // A(d) is returned for d = 1 ... lags, with its scale
    int test_lags = 0;  // the statistic is the largest over d = 1 ... test_lags (0: lags)
    int block = 5;
    int pilot = 50;
    int stop_hits = 10;
    std::int64_t max_surrogates = 1000;
    std::uint64_t seed = 0;
    int threads = 0;  // 0: as many as the machine has
};

struct LeadTestOut {
    double* curve;         // n_pairs x lags: the observed A(d)
    double* scale;         // n_pairs x lags: s_d (NaN where A(d) is NaN)
    double* statistic;     // n_pairs: M (NaN: no lag to test)
    std::int64_t* lag;     // n_pairs: signed lag (0: no lag to test)
    std::int64_t* hits;    // n_pairs
    std::int64_t* drawn;   // n_pairs: surrogates drawn for the test (0: not tested)
    double* pilot_curves;  // n_pairs x pilot x lags, or nullptr
};

// Throws std::invalid_argument for inconsistent arguments (shapes, offsets,
// units out of range, a pair of one unit or of two conversations, settings
// out of range).
void lead_test(const LeadTestIn& in, const LeadTestSettings& s, const LeadTestOut& out);

}  // namespace tolva::lead
