// Rows of numbers as CSV text, for tables too wide and long for a writer that
// holds the interpreter while it formats (a units x connections table is
// tens of millions of cells).
//
// Each row of the text is the row's prefix (the row's leading fields, already
// quoted as CSV wants them, given as one run of text whose rows end with
// '\n'), then a comma and each value of the row's numbers: whole-number
// columns as integers, the others in the shortest form that reads back as the
// same double ("0.1", "1e-07", "nan", "inf"), then '\n'.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "view.hpp"

namespace tolva::csv {

// values is rows x columns; whole[j] != 0 marks a column written as integers,
// whose values the caller has checked are whole and below 2^53 in size.
// prefix holds one line per row, each ending with '\n' (a prefix line holding
// a line break inside a quoted field cannot be told apart: the caller writes
// such tables another way). Throws std::invalid_argument when prefix holds
// another number of lines than values has rows.
std::string rows_text(std::string_view prefix, const View& values, const std::uint8_t* whole);

}  // namespace tolva::csv
