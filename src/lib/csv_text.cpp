#include "csv_text.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tolva::csv {

namespace {

// Characters a value takes at most: to_chars' shortest double is at most 24
// ("-2.2250738585072014e-308"), a whole number below 2^53 at most 17.
constexpr std::size_t kMaxNumber = 32;

// A whole number, as to_chars writes it; those below 1000, most counts of a
// unit's connections, by hand, which is what the text of a large table is
// mostly made of.
inline char* whole_text(char* p, double v) {
    if (v >= 0.0 && v < 1000.0) {
        const unsigned k = static_cast<unsigned>(v);
        if (k >= 100) *p++ = static_cast<char>('0' + k / 100);
        if (k >= 10) *p++ = static_cast<char>('0' + k / 10 % 10);
        *p++ = static_cast<char>('0' + k % 10);
        return p;
    }
    return std::to_chars(p, p + kMaxNumber, static_cast<std::int64_t>(v)).ptr;
}

}  // namespace

std::string rows_text(std::string_view prefix, const View& values, const std::uint8_t* whole) {
    std::size_t lines = 0;
    for (char c : prefix) lines += c == '\n';
    if (lines != values.rows) {
        throw std::invalid_argument("rows_text: the prefix has " + std::to_string(lines) + " lines but values has " +
                                    std::to_string(values.rows) + " rows; each row needs one");
    }
    // Written through a pointer into room made a row at a time (a row needs at
    // most its prefix and kMaxNumber + 1 characters a value), then cut to size:
    // appending a few characters at a time to the string took most of the time.
    std::string out;
    out.resize(prefix.size() + values.rows * values.cols * 3 + 1);  // rarely outgrown: short integers
    std::size_t used = 0, at = 0;
    for (arma::uword i = 0; i < values.rows; ++i) {
        const std::size_t end = prefix.find('\n', at);
        const std::size_t line = end - at;
        const std::size_t need = line + values.cols * (kMaxNumber + 1) + 1;
        if (out.size() - used < need) out.resize(std::max(2 * out.size(), used + need));
        char* p = out.data() + used;
        std::memcpy(p, prefix.data() + at, line);
        p += line;
        at = end + 1;
        for (arma::uword j = 0; j < values.cols; ++j) {
            const double v = values(i, j);
            *p++ = ',';
            p = whole[j] ? whole_text(p, v) : std::to_chars(p, p + kMaxNumber, v).ptr;
        }
        *p++ = '\n';
        used = static_cast<std::size_t>(p - out.data());
    }
    out.resize(used);
    return out;
}

}  // namespace tolva::csv
