#pragma once
// InMemoryProgramTransitionStore: the journal of every run of a host, kept in
// memory; thread-safe. Its records are internal (journal_records.hpp).
#include <memory>

#include <zelmarik/core/export.hpp>

namespace zelmarik::program {

// The journal of every run of a host. Thread-safe; internal records.
class ZK_API InMemoryProgramTransitionStore {
public:
    InMemoryProgramTransitionStore();
    ~InMemoryProgramTransitionStore();
    struct Impl;
    Impl& impl() const noexcept { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelmarik::program
