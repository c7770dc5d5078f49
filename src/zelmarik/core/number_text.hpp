#pragma once
// How the canonical form writes a floating-point number, and how texts
// stored before it took the shortest form wrote one (see
// docs/runtime-context.md, "Canonical text"). Internal to the core.
#include <string>

namespace zelmarik::number_text {

// The shortest digits that read back as `d`, laid out as the canonical form
// lays them (a finite `d`).
void append_shortest(std::string& out, double d);

// The form of texts written before: the same layout, but digits that are
// not always the shortest (about one double in two thousand got 17).
void append_earlier(std::string& out, double d);

}  // namespace zelmarik::number_text
