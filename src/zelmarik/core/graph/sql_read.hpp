#pragma once
// Reading the SQL checkpoint stores' rows back: every column checked, a row
// that is not what the store writes refused as a DamagedRow naming its table,
// thread, checkpoint and column.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <zelmarik/core/graph/checkpoint.hpp>
#include <zelmarik/core/graph/sql_session.hpp>

namespace zelmarik::graph::sql {

ZK_API std::optional<Checkpoint> load_latest(Session& s, const std::string& thread_id);
ZK_API std::optional<Checkpoint> load_by_id(Session& s, const std::string& checkpoint_id);
ZK_API std::vector<Checkpoint> list(Session& s, const std::string& thread_id, std::int32_t limit);
ZK_API std::vector<PendingWrite> get_writes(Session& s, const std::string& thread_id,
                                            const std::string& parent_checkpoint_id);
ZK_API std::size_t blob_count(Session& s);

}  // namespace zelmarik::graph::sql
