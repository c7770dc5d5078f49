#pragma once
// The helpers the checkpoint stores share for channel values: exact equality
// and its hash, the stored (CBOR) form and its checked reading, barriers as
// json, channel_values split into per-channel parts and joined back, and the
// FNV-1a hash stored values are keyed by.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <zelmarik/core/export.hpp>
#include <zelmarik/core/graph/checkpoint.hpp>
#include <zelmarik/core/json.hpp>

namespace zelmarik::graph {

namespace checkpoint_detail {
// Exact equality of stored values: like ==, but an integer never equals a
// float and the kinds of numbers must match, so a value reads back as it was
// saved.
ZK_API bool same_value(const json& a, const json& b) noexcept;
// Hash that agrees with same_value.
ZK_API std::size_t value_hash(const json& value) noexcept;
// Compact binary form of a value (CBOR) and back. decode_value reads stored
// bytes as outside input: only what encode_value writes, nested at most
// kMaxStoredDepth deep, else std::invalid_argument with the reason.
// Values come from Python at most canonical::kMaxDepth deep; a record wraps
// them a few levels deeper.
inline constexpr std::size_t kMaxStoredDepth = 1040;
ZK_API std::string encode_value(const json& value);
// `byte_strings`: also CBOR byte strings (as binary values), for the
// store's own framing (never in values).
ZK_API json decode_value(const void* data, std::size_t size, bool byte_strings = false);
// barrier_state as json.
ZK_API json barrier_to_json(const std::map<std::string, std::set<std::string>>& barrier);
// channel_values as the SQL stores keep them, from its kind (0 null, 1 an
// object kept per channel, 2 any other value kept whole under the name "")
// and its decoded parts in order.
ZK_API json join_values(int kind, std::vector<std::pair<std::string, json>> parts);
// A copy of every field but channel_values (left null).
ZK_API Checkpoint without_values(const Checkpoint& checkpoint);
// A copy of every field but channel_values, which are taken from `channels`
// (a null value for a channel that holds none).
ZK_API Checkpoint with_values(const Checkpoint& checkpoint, const SharedChannels& channels);
// True when `value` is the very pointer remembered as (source, source_raw):
// then it holds the value it held when remembered (shared values are never
// changed in place).
ZK_API bool same_pointer(const SharedValue& value, const std::weak_ptr<const json>& source,
                         const json* source_raw) noexcept;
// 64-bit FNV-1a of bytes (index key for stored values; equality is checked
// on the bytes themselves).
ZK_API std::uint64_t fnv1a64(const void* data, std::size_t size) noexcept;
}  // namespace checkpoint_detail

}  // namespace zelmarik::graph
