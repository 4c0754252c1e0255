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

// Upper-triangle positions of a len x len matrix in upper-triangle order.
// row == -1: 2 x k matrix, row indices on top of column indices;
// row == 0 or 1: 1 x k matrix of only the row or only the column indices.
// k = n_connections(len, diagonal); len == 0 gives k == 0 columns.
// Throws std::invalid_argument for a negative len or a row outside {-1, 0, 1}.
IndexMat connection_indices(int len, int row = -1, bool diagonal = false);

// Connection vector of pairwise products: entry k is v[c] * v[r] for the k-th
// position (r, c) of the order. Fewer than two values give an empty vector.
arma::vec code_connections(const arma::vec& v);

// Folds a directed flat vector (cell (i, j) of an n x n matrix at i + j*n) into
// an undirected connection vector: the pair (i, j) gets v[i + j*n] + v[j + i*n];
// with the diagonal, (i, i) gets v[i*(n+1)] once. n is the nearest integer to
// sqrt(len(v)); missing cells read as 0 and extra elements are ignored.
// Without the diagonal, n <= 1 throws std::out_of_range (from trimatu_ind).
arma::vec fold_directed_network(const arma::vec& v, bool diagonal = false);

// full: every cell of x in column-major order (any shape).
// !full && diagonal: cells with i <= j, column by column; x may be any shape.
// !full && !diagonal: cells with i < j of a square x with at least two rows;
//   otherwise std::logic_error (not square) or std::out_of_range (from trimatu).
arma::vec network_to_vector(const arma::mat& x, bool full = true, bool diagonal = false);

// "A & B" labels, one per position of the order: name[r] + " & " + name[c].
// Names are byte strings joined unchanged (UTF-8 passes through).
std::vector<std::string> connection_names(const std::vector<std::string>& v, bool diagonal = false);

// The same labels in one text: label k is text[ends[k-1], ends[k]), with
// ends[-1] taken as 0. One allocation for all labels rather than one each.
struct ConnectionNameList {
    std::string text;
    std::vector<std::size_t> ends;
    bool ascii = true;  // every label is plain ASCII
};
ConnectionNameList connection_name_list(const std::vector<std::string>& v, bool diagonal = false);

// --- Results written into memory the caller owns ---------------------------------------
//
// The Python boundary allocates each result as a NumPy buffer and has the
// library write it in place, so that no result is copied. Each `_length`
// function makes every check of its function above (the same exceptions, in
// the same order) and returns the length of its result; the `_into` form then
// fills a result of that length, to the last bit as the function above.

arma::uword connection_indices_length(int len, int row = -1, bool diagonal = false);
// out_t is k x 1, or k x 2 for row == -1: the transpose of connection_indices'
// result, which is the same memory as that result in C order.
void connection_indices_into(int len, int row, bool diagonal, IndexMat& out_t);

arma::uword code_connections_length(arma::uword n_values);
void code_connections_into(const arma::vec& v, arma::vec& out);

arma::uword fold_directed_network_length(arma::uword len, bool diagonal = false);
void fold_directed_network_into(const arma::vec& v, bool diagonal, arma::vec& out);

// Takes x transposed (x_t is c x r for an r x c matrix x: how a C-ordered
// array reads in column-major order); the lengths and checks are x's.
arma::uword network_to_vector_length(arma::uword n_rows, arma::uword n_cols, bool full = true,
                                     bool diagonal = false);
void network_to_vector_into(const arma::mat& x_t, bool full, bool diagonal, arma::vec& out);

}  // namespace tolva
