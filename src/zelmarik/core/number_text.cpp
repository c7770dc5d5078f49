// The canonical layout of floating-point numbers: the shortest round-trip
// digits (std::to_chars), with the decimal point placed as described in
// docs/runtime-context.md.
#include "number_text.hpp"

#include <charconv>
#include <cstdlib>

#include <zelmarik/core/json.hpp>

namespace zelmarik::number_text {

// to_chars writes the shortest round-trip digits in scientific form. The digits are collected
// without the point into digits[k], the exponent into e10, and n = e10 + 1 is where the point
// falls. Example: 1500.0 comes out as "1.5e+03", so k = 2, n = 4, and the first branch writes
// "15", "00", ".0".
void append_shortest(std::string& out, double d) {
    char buf[40];
    const auto written = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    // [-]D[.DDD]e(+|-)XX[X]
    const char* p = buf;
    if (*p == '-') {
        out.push_back('-');
        ++p;
    }
    char digits[24];
    int k = 0;
    for (; *p != 'e'; ++p) {
        if (*p != '.') digits[k++] = *p;
    }
    ++p;
    const bool negative_exponent = *p == '-';
    ++p;
    int e10 = 0;
    std::from_chars(p, written.ptr, e10);
    if (negative_exponent) e10 = -e10;
    const int n = e10 + 1;  // where the decimal point goes, counted from the first digit
    if (k <= n && n <= 15) {  // 1500.0
        out.append(digits, static_cast<std::size_t>(k));
        out.append(static_cast<std::size_t>(n - k), '0');
        out += ".0";
    } else if (0 < n && n <= 15) {  // 15.25
        out.append(digits, static_cast<std::size_t>(n));
        out.push_back('.');
        out.append(digits + n, static_cast<std::size_t>(k - n));
    } else if (-4 < n && n <= 0) {  // 0.00125
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out.append(digits, static_cast<std::size_t>(k));
    } else {  // 1.5e+15, 1e-05, 1.25e+300
        out.push_back(digits[0]);
        if (k > 1) {
            out.push_back('.');
            out.append(digits + 1, static_cast<std::size_t>(k - 1));
        }
        out.push_back('e');
        const int e = n - 1;
        out.push_back(e < 0 ? '-' : '+');
        const int magnitude = std::abs(e);
        // The exponent has at least two digits.
        if (magnitude < 10) out.push_back('0');
        out += std::to_string(magnitude);
    }
}

// The library's own dump of the value.
void append_earlier(std::string& out, double d) { out += json(d).dump(); }

}  // namespace zelmarik::number_text
