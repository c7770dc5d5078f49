// The channels of a checkpoint in the SQL stores: the encoded parts a save
// sends and the CBOR channel list a checkpoint row keeps.
#include <zelmarik/core/graph/sql_channels.hpp>

#include <functional>
#include <stdexcept>
#include <string_view>


#include <zelmarik/core/graph/checkpoint_values.hpp>
namespace zelmarik::graph::sql {

namespace cd = checkpoint_detail;

namespace {

// Writes a CBOR head: major type in the top three bits, and the length or value either in the low
// five bits (below 24) or in the big-endian bytes that follow. For example, major 3 with n = 300
// needs 2 bytes, so the result is the head byte with 25, then 0x01 and 0x2C.
void cbor_head(std::string& out, int major, std::uint64_t n) {
    const auto m = static_cast<char>(major << 5);
    if (n < 24) {
        out += static_cast<char>(m | static_cast<char>(n));
        return;
    }
    int bytes = n <= 0xff ? 1 : n <= 0xffff ? 2 : n <= 0xffffffffULL ? 4 : 8;
    out += static_cast<char>(m | static_cast<char>(bytes == 1 ? 24 : bytes == 2 ? 25 : bytes == 4 ? 26 : 27));
    for (int k = bytes - 1; k >= 0; --k) out += static_cast<char>((n >> (8 * k)) & 0xff);
}

// For a negative n, CBOR major 1 stores -1 - n, so -1 is stored as 0 and -10 as 9; the form also
// cannot overflow for the smallest int64.
void cbor_int(std::string& out, std::int64_t n) {
    if (n >= 0) {
        cbor_head(out, 0, static_cast<std::uint64_t>(n));
    } else {
        cbor_head(out, 1, static_cast<std::uint64_t>(-1 - n));
    }
}

}  // namespace

// ids must have an entry for every part. Each entry becomes [name, id] when ids[i] > 0, otherwise
// [name, hash, bytes]; a negative hash goes out as a CBOR negative integer.
std::string encode_channels(const std::vector<ChannelPart>& parts, const std::vector<std::int64_t>& ids) {
    std::string out;
    cbor_head(out, 4, parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        cbor_head(out, 4, ids[i] > 0 ? 2 : 3);
        cbor_head(out, 3, parts[i].name.size());
        out += parts[i].name;
        if (ids[i] > 0) {
            cbor_int(out, ids[i]);
        } else {
            cbor_int(out, parts[i].hash);
            cbor_head(out, 2, parts[i].data.size());
            out += parts[i].data;
        }
    }
    return out;
}

// A channel list back, or false when the bytes are not one.
bool decode_channels(const std::string& bytes, std::vector<ChannelRef>& out, std::string* why) {
    json list;
    try {
        list = cd::decode_value(bytes.data(), bytes.size(), true);
    } catch (const std::invalid_argument& e) {
        if (why != nullptr) *why = e.what();
        return false;
    }
    // out is cleared only after decoding succeeds, so a decoding failure leaves it untouched,
    // while a shape failure further down can leave it partly filled.
    out.clear();
    auto bad = [&] {
        if (why != nullptr) *why = "not a list of channels";
        return false;
    };
    if (!list.is_array()) return bad();
    for (auto& entry : list) {
        if (!entry.is_array() || entry.empty() || !entry[0].is_string()) return bad();
        ChannelRef ref;
        ref.name = std::move(entry[0].get_ref<std::string&>());
        // A two-element entry needs a positive id; any other shape, including [name, 0], is
        // rejected.
        if (entry.size() == 2 && entry[1].is_number_integer() && entry[1].get<std::int64_t>() > 0) {
            ref.blob_id = entry[1].get<std::int64_t>();
        } else if (entry.size() == 3 && entry[1].is_number_integer() && entry[2].is_binary()) {
            ref.hash = entry[1].get<std::int64_t>();
            const auto& bin = entry[2].get_binary();
            ref.data.assign(bin.begin(), bin.end());
        } else {
            return bad();
        }
        out.push_back(std::move(ref));
    }
    return true;
}


void encode_part(ChannelPart& part, const json& value) {
    part.data = cd::encode_value(value);
    // OR-ing in 1 keeps quick non-zero, since 0 means no quick hash; known_blob is reset so the
    // part carries its own bytes.
    part.quick = std::hash<std::string_view>{}(part.data) | 1;
    part.known_blob = 0;
}

void hash_part(ChannelPart& part) {
    // The unsigned 64-bit FNV-1a is stored as int64, so hashes above the int64 maximum become
    // negative.
    part.hash = static_cast<std::int64_t>(cd::fnv1a64(part.data.data(), part.data.size()));
}

std::vector<ChannelPart> parts_of(const Checkpoint& checkpoint, int& kind, bool with_hash) {
    std::vector<ChannelPart> out;
    const json& values = checkpoint.channel_values;
    // Null gives no parts; an object gives one named part per key, in the order it iterates its
    // keys; any other value is one unnamed part holding the whole value. Without with_hash, hash
    // stays 0.
    kind = values.is_null() ? 0 : values.is_object() ? 1 : 2;
    if (kind == 1) {
        out.resize(values.size());
        std::size_t i = 0;
        for (const auto& [name, value] : values.items()) {
            out[i].name = name;
            encode_part(out[i++], value);
        }
    } else if (kind == 2) {
        out.resize(1);
        encode_part(out[0], values);
    }
    if (with_hash) {
        for (auto& part : out) hash_part(part);
    }
    return out;
}
}  // namespace zelmarik::graph::sql
