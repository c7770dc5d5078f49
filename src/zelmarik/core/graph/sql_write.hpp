#pragma once
// Writing to the SQL checkpoint stores: a checkpoint with its channels (into
// the row's channel list, or a row per channel for a pipelining session),
// pending writes, a thread's removal. Each function runs inside the caller's
// transaction.
#include <string>
#include <vector>

#include <zelmarik/core/graph/checkpoint.hpp>
#include <zelmarik/core/graph/sql_channels.hpp>
#include <zelmarik/core/graph/sql_session.hpp>

namespace zelmarik::graph::sql {

// Saves `checkpoint` (its channel_values not read) with the channels `parts`
// of values kind `kind` (0 null, 1 object, 2 a whole value under ""), then
// the writes. Every statement is queued; `blob_ids`, when given, receives a
// row (pos, blob_id, seq) per channel once the transaction ends. A part taken
// from the parent that the parent no longer holds fails the transaction.
// A `claim` saves only while checkpoint.parent_id is the thread's latest
// checkpoint (empty: while it has none), read once the thread's writers are
// held off; otherwise CheckpointClaimLost, nothing written.
ZK_API void save_parts(Session& s, const Checkpoint& checkpoint, int kind, const std::vector<ChannelPart>& parts,
                       const std::vector<PendingWrite>& writes, bool clear_parent_writes,
                       std::vector<Row>* blob_ids, bool claim = false);
ZK_API void save(Session& s, const Checkpoint& checkpoint);
ZK_API void save_with_writes(Session& s, const Checkpoint& checkpoint, const std::vector<PendingWrite>& writes,
                             bool clear_parent_writes);
ZK_API void delete_thread(Session& s, const std::string& thread_id);
ZK_API void put_writes(Session& s, const std::string& thread_id, const std::string& parent_checkpoint_id,
                       const PendingWrite& write);
ZK_API void clear_writes(Session& s, const std::string& thread_id, const std::string& parent_checkpoint_id);

}  // namespace zelmarik::graph::sql
