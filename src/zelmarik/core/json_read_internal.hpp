#pragma once
// The canonical mode of the one reader, as canonical.cpp uses it. Internal
// to the core.
#include <cstddef>
#include <string_view>

#include <zelmarik/core/json.hpp>

namespace zelmarik::json_read_detail {

// Reads `text` in the canonical mode. `earlier_numbers` is set when a
// floating-point number is written not in the shortest form but in the form
// texts stored before had (see number_text.hpp); a number in neither form is
// left for the caller's comparison of the text written back.
json read_canonical(std::string_view text, std::size_t max_depth, bool* earlier_numbers);

}  // namespace zelmarik::json_read_detail
