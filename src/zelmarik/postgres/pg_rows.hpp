#pragma once
// How the PostgreSQL store's values travel: parameters and result columns in
// libpq's binary form (implemented in postgres_checkpoint_store.cpp, beside
// the store's statements).
#include <cstdint>
#include <vector>

#include <libpq-fe.h>

#include <zelmarik/core/graph/sql_checkpoints.hpp>

namespace zelmarik::graph::pg {

// A statement's parameters in binary form; `values` point into the params'
// bytes and into this object, which must outlive the send.
struct BoundParams {
    std::vector<Oid> types;
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    std::vector<std::uint64_t> ints;

    BoundParams(const sql::Param* params, std::size_t n);
    BoundParams(const BoundParams&) = delete;
    BoundParams& operator=(const BoundParams&) = delete;
};

// The rows of a result (binary form).
std::vector<sql::Row> decode_rows(const PGresult* r);

}  // namespace zelmarik::graph::pg
