#include "csv_text.hpp"

#include <charconv>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tolva::csv {

std::string rows_text(std::string_view prefix, const View& values, const std::uint8_t* whole) {
    std::size_t lines = 0;
    for (char c : prefix) lines += c == '\n';
    if (lines != values.rows) {
        throw std::invalid_argument("rows_text: the prefix has " + std::to_string(lines) + " lines but values has " +
                                    std::to_string(values.rows) + " rows; each row needs one");
    }
    std::string out;
    // A guess that is rarely outgrown: short integers and the prefix.
    out.reserve(prefix.size() + values.rows * values.cols * 3);
    char number[32];
    std::size_t at = 0;
    for (arma::uword i = 0; i < values.rows; ++i) {
        const std::size_t end = prefix.find('\n', at);
        out.append(prefix.substr(at, end - at));
        at = end + 1;
        for (arma::uword j = 0; j < values.cols; ++j) {
            const double v = values(i, j);
            const std::to_chars_result r =
                whole[j] ? std::to_chars(number, number + sizeof number, static_cast<std::int64_t>(v))
                         : std::to_chars(number, number + sizeof number, v);
            out.push_back(',');
            out.append(number, r.ptr);
        }
        out.push_back('\n');
    }
    return out;
}

}  // namespace tolva::csv
