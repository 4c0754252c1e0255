// Distance-distance correlation: how well two point configurations of the
// same units agree in their geometry, as the Pearson correlation of their
// pairwise distances.
#pragma once

#include "view.hpp"

namespace tolva {

// Pearson correlation between the pairwise Euclidean distances of the rows of X
// and those of the rows of Y (the same n units; column counts may differ).
// 0.0 when the row counts differ, n < 3, or either set of distances is
// constant (checked first); otherwise NaN when X or Y holds a NaN or an
// infinity.
//
// Each distance sums its squared coordinate differences in column order. The
// centred sums of squares and products are formed one unit's pairs at a time
// and merged, without storing the n(n-1)/2 distances; their last bits depend
// on that order of summation, which is fixed (the same on every processor and
// register width). Inputs whose sums are not finite (NaN, infinities,
// distances near the overflow threshold) take the distances in full, centre
// them at their mean (a running mean if the plain sum overflows) and sum them
// by dot products.
double dist_dist_correlation(const View& X, const View& Y);

}  // namespace tolva
