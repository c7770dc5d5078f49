#include "journal.hpp"

namespace zelmarik::program {

InMemoryProgramTransitionStore::InMemoryProgramTransitionStore() : impl_(std::make_unique<Impl>()) {}
InMemoryProgramTransitionStore::~InMemoryProgramTransitionStore() = default;

namespace detail {

void journal_append(RunRecord& rec, const std::string& kind, const std::string& key, const json& result) {
    std::lock_guard lock(rec.m);
    rec.journal.push_back({kind, key, result});
}

}  // namespace detail
}  // namespace zelmarik::program
