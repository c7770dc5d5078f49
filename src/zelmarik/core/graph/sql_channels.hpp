#pragma once
// The channels of a checkpoint in the SQL stores: what a save sends for each
// (ChannelPart: the encoded value, its hashes, or a reference to the parent's)
// and the channel list a row keeps (CBOR [[name, blob_id] | [name, hash,
// bytes], ...]), written and read back here.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <zelmarik/core/graph/checkpoint.hpp>

namespace zelmarik::graph::sql {

// One channel of a checkpoint being saved: its encoded value (`data`, with
// `hash`, the 64-bit FNV-1a the tables key values by), or, when known_blob
// > 0, the value the parent checkpoint holds at position parent_pos, taken
// over from the parent's row (compared byte for byte with `data` when that
// is given, taken as it is when not). `quick` is a hash of `data` (0: none)
// by which a later save recognises the value without the parent's bytes.
struct ChannelPart {
    std::string name;
    std::string data;
    std::int64_t hash = 0;
    std::size_t quick = 0;
    std::int64_t known_blob = 0;
    std::int64_t parent_pos = 0;
    // The seq of the parent's row the part is taken from: a replaced parent
    // has a new one (blob ids may come back, seq never do).
    std::int64_t parent_seq = 0;
};

// The encoded parts of a checkpoint's channel_values (data and quick; hash
// too when `with_hash`).
ZK_API std::vector<ChannelPart> parts_of(const Checkpoint& checkpoint, int& kind, bool with_hash);
ZK_API void encode_part(ChannelPart& part, const json& value);
ZK_API void hash_part(ChannelPart& part);

// One entry of a channel list kept in the checkpoint's row: a value stored
// in zelmarik_blobs (blob_id > 0), or a small one kept in the list itself
// (blob_id 0: its encoded bytes and their hash).
struct ChannelRef {
    std::string name;
    std::int64_t blob_id = 0;
    std::int64_t hash = 0;
    std::string data;
};

// Values encoded in at most this many bytes are kept in the checkpoint's row:
// a reference to a stored value costs about as much.
constexpr std::size_t kInlineBytes = 64;

// The CBOR of a channel list: an array of [name, blob id] and
// [name, hash, bytes] entries; ids[i] > 0 refers to a stored value, 0 keeps
// parts[i] in the list.
std::string encode_channels(const std::vector<ChannelPart>& parts, const std::vector<std::int64_t>& ids);
// A channel list back, or false when the bytes are not one (`why` says how).
bool decode_channels(const std::string& bytes, std::vector<ChannelRef>& out, std::string* why = nullptr);

}  // namespace zelmarik::graph::sql
