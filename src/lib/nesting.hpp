// Code nesting detection: co-occurrence counts of the codes of a table of coded
// lines, the codes that are (nearly) always coded together with another code,
// and the codes that are present on exactly the same lines.
//
// The table has one row per line of data and one column per code. A cell is
// present when its value is finite and greater than 0; zero, negative values,
// NaN and +-inf are absent. Only presence counts, never the size of a value.
//
// The counts are made in one pass over the table, a block of lines at a time:
// each line becomes presence bits, and a block is counted pair by pair of the
// codes its lines carry (sparse blocks) or by AND and popcount of the codes'
// line bits (dense blocks). The table is read through a view in any layout
// (see view.hpp), so a caller's array is read where it lies.
#pragma once

#include <armadillo>

#include "adjacency.hpp"
#include "view.hpp"

namespace tolva {

struct NestingCandidates {
    // n_codes x n_codes, symmetric: (i, i) the lines carrying code i, (i, j)
    // the lines carrying both i and j.
    IndexMat cooccurrence;
    // k x 2: (sub, parent) column indices, ordered by sub, then by parent.
    IndexMat pairs;
    // k: cooccurrence(sub, parent) / cooccurrence(sub, sub), row by row of pairs.
    arma::vec containment;
    // d x 2: (i, j) with i < j for codes present on the same, non-empty set of
    // lines, ordered by i, then by j. Three identical codes give three rows.
    IndexMat duplicates;
};

// Nesting candidates of a lines x codes table. A pair (sub, parent) is reported
// when the sub is present on at least max(min_rows, 1) lines, at least the
// fraction `threshold` of them carry the parent, the parent is present on some
// line without the sub, and the two are not duplicates. Both (s, p) and (p, s)
// can be reported. Zero lines or zero codes give empty pairs and duplicates.
// Throws std::invalid_argument unless 0 < threshold <= 1 (checked first), and
// for min_rows < 0.
NestingCandidates nesting_candidates(const View& codes, double threshold, int min_rows);

// The same candidates from co-occurrence counts alone (as nesting_candidates
// returns them, or their sum over pieces of one table): the rules read nothing
// else, so the result is the whole table's. Throws std::invalid_argument as
// nesting_candidates does, and unless the counts are square, symmetric, not
// negative and none above its row's diagonal.
NestingCandidates nesting_from_counts(const IndexMat& cooccurrence, double threshold, int min_rows);

}  // namespace tolva
