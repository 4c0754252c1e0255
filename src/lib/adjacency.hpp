// Adjacency utilities: the upper-triangle order of connection vectors and the
// index helpers built on it.
//
// Upper-triangle order. The positions (i, j) of an n x n matrix with i < j
// (i <= j when the diagonal is included) are numbered column by column and,
// within a column, by row: (0,1), (0,2), (1,2), (0,3), ... This is the order in
// which a column-major traversal meets the upper triangle; position (i, j) has
// number j*(j-1)/2 + i, or j*(j+1)/2 + i with the diagonal. A connection vector
// holds one value per position in this order.
#pragma once

#include <armadillo>
#include <cstdint>
#include <string>
#include <vector>

#include "view.hpp"

namespace tolva {

// Matrix of 64-bit integers, for counts and indices.
using IndexMat = arma::Mat<std::int64_t>;

// n*(n-1)/2, the number of unordered pairs of n elements. Applied to negative n
// as the formula stands (choose_two(-3) == 6). Throws std::overflow_error when
// the count does not fit a 32-bit signed integer.
int choose_two(int n);

// Length of a connection vector over n codes: n*(n-1)/2, or n*(n+1)/2 with the
// diagonal. Same range rule as choose_two.
int n_connections(int n, bool diagonal = false);

// --- Kernels writing into memory the caller owns (see view.hpp) --------------------------
//
// Each result whose length is not evident from the arguments has a `_size`
// function; it makes every check of its kernel (the same exceptions, in the
// same order), refuses a result larger than the machine's memory, and returns
// the length the caller then allocates.

// Upper-triangle positions of a len x len matrix in upper-triangle order, k of
// them, k = n_connections(len, diagonal) = connection_indices_size(...).
// row == -1: 2 x k in C order, row indices (k values) then column indices;
// row == 0 or 1: only the row or only the column indices (k values).
// The size function throws std::invalid_argument for a negative len or a row
// outside {-1, 0, 1}.
arma::uword connection_indices_size(int len, int row = -1, bool diagonal = false);
void connection_indices(int len, int row, bool diagonal, std::int64_t* out);

// Connection vector of pairwise products of the values of v (a vector view):
// entry k is v[c] * v[r] for the k-th position (r, c) of the order. Fewer than
// two values give an empty vector.
arma::uword code_connections_size(arma::uword n_values);
void code_connections(const View& v, double* out);

// Folds a directed flat vector (cell (i, j) of an n x n matrix at i + j*n) into
// an undirected connection vector: the pair (i, j) gets v[i + j*n] + v[j + i*n];
// with the diagonal, (i, i) gets v[i*(n+1)] once. n is the nearest integer to
// sqrt(len(v)); missing cells read as 0 and extra elements are ignored.
// Without the diagonal, n <= 1 throws std::out_of_range (from trimatu_ind) in
// the size function.
arma::uword fold_directed_network_size(arma::uword len, bool diagonal = false);
void fold_directed_network(const View& v, bool diagonal, double* out);

// full: every cell of the n_rows x n_cols matrix x in column-major order.
// !full && diagonal: cells with i <= j, column by column; x may be any shape.
// !full && !diagonal: cells with i < j of a square x with at least two rows;
//   otherwise the size function throws std::logic_error (not square) or
//   std::out_of_range (from trimatu).
arma::uword network_to_vector_size(arma::uword n_rows, arma::uword n_cols, bool full = true, bool diagonal = false);
void network_to_vector(const View& x, bool full, bool diagonal, double* out);

// "A & B" labels, one per position of the order: name[r] + " & " + name[c],
// in one text: label k is text[ends[k-1], ends[k]), with ends[-1] taken as 0.
// Names are byte strings joined unchanged (UTF-8 passes through). One
// allocation for all labels rather than one each.
struct ConnectionNames {
    std::string text;
    std::vector<std::size_t> ends;
    bool ascii = true;  // every label is plain ASCII
};
ConnectionNames connection_names(const std::vector<std::string>& v, bool diagonal = false);

}  // namespace tolva
