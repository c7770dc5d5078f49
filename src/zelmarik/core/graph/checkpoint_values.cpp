// The helpers the checkpoint stores share for channel values: exact
// equality and hash, CBOR encoding and its checked decoding, barriers, value
// parts, and FNV-1a.
#include <zelmarik/core/graph/checkpoint_values.hpp>

#include <cstring>
#include <limits>
#include <stdexcept>

#include <zelmarik/core/canonical.hpp>

namespace zelmarik::graph {

namespace checkpoint_detail {

// Type tags must match first, so an integer never equals a float and a signed integer never equals
// an unsigned one, since json keeps them as different value_t kinds; objects and arrays recurse
// entry by entry.
bool same_value(const json& a, const json& b) noexcept {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case json::value_t::object: {
            const auto& oa = a.get_ref<const json::object_t&>();
            const auto& ob = b.get_ref<const json::object_t&>();
            if (oa.size() != ob.size()) return false;
            auto ib = ob.begin();
            for (auto ia = oa.begin(); ia != oa.end(); ++ia, ++ib) {
                // Objects of equal size are walked side by side in iteration order: each pair must
                // have the same key and, recursively, the same value.
                if (ia->first != ib->first || !same_value(ia->second, ib->second)) return false;
            }
            return true;
        }
        case json::value_t::array: {
            const auto& aa = a.get_ref<const json::array_t&>();
            const auto& ab = b.get_ref<const json::array_t&>();
            if (aa.size() != ab.size()) return false;
            for (std::size_t i = 0; i < aa.size(); ++i) {
                if (!same_value(aa[i], ab[i])) return false;
            }
            return true;
        }
        case json::value_t::number_float: {
            const double x = a.get<double>();
            const double y = b.get<double>();
            // Floats compare by their bits, not by ==: 0.0 and -0.0 differ, and a NaN equals a NaN
            // with the same bits.
            return std::memcmp(&x, &y, sizeof x) == 0;
        }
        default:
            // Strings, booleans, null and integers of one kind compare with json's own ==.
            return a == b;
    }
}

// The hash only picks candidates: values that share a hash are still told apart with same_value,
// as the in-memory store's interning does.
std::size_t value_hash(const json& value) noexcept { return std::hash<json>{}(value); }

std::string encode_value(const json& value) {
    std::string out;
    json::to_cbor(value, nlohmann::detail::output_adapter<char>(out));
    return out;
}

namespace {

// Every refusal of stored bytes goes through here, so decode_value's callers see only
// std::invalid_argument.
[[noreturn]] void bad_cbor(const std::string& why) { throw std::invalid_argument(why); }

// Checks, without recursion, that bytes are one whole CBOR item of the kinds
// encode_value writes: integers within 64 bits (negative ones within the
// signed range), floats, false/true/null, UTF-8 text, arrays, and maps with
// text keys, of definite lengths, nested at most kMaxStoredDepth deep.
// Anything else (byte strings, tags, other simple values, indefinite
// lengths, trailing bytes) is refused with the reason and its offset.
void check_cbor(const std::uint8_t* p, std::size_t n, bool byte_strings) {
    // One open container. left counts the items still owed, with each map pair counted as two, so
    // in a map an even count means a key comes next. Example: a map of one pair starts at 2 (key
    // due), then drops to 1 (value due).
    struct Open {
        std::uint64_t left;  // items still to come (a map's keys count)
        bool map;
    };
    std::vector<Open> open;
    std::size_t i = 0;
    auto at = [&](std::size_t offset) { return " at byte " + std::to_string(offset); };
    for (;;) {
        if (i >= n) bad_cbor(n == 0 ? "empty value" : "value ends early" + at(i));
        const std::size_t start = i;
        const std::uint8_t byte = p[i++];
        const int major = byte >> 5, info = byte & 31;
        // Inside a map with an even count left, this item is a key, and only major type 3 (text)
        // is accepted.
        if (!open.empty() && open.back().map && open.back().left % 2 == 0 && major != 3) {
            bad_cbor("map key is not text" + at(start));
        }
        std::uint64_t arg = static_cast<std::uint64_t>(info);
        if (info >= 24) {
            if (info > 27) bad_cbor("indefinite length or reserved code" + at(start));
            // Additional info 24, 25, 26 or 27 means the argument follows in 1, 2, 4 or 8
            // big-endian bytes. i never passes n here, so n - i cannot wrap. For floats (major 7)
            // these bytes are the float itself, so reading them also steps past it.
            const std::size_t len = std::size_t{1} << (info - 24);
            if (n - i < len) bad_cbor("value ends early" + at(i));
            arg = 0;
            for (std::size_t k = 0; k < len; ++k) arg = (arg << 8) | p[i++];
        }
        bool container = false;
        switch (major) {
            case 0:
                break;
            case 1:
                // A CBOR negative integer is -1 - arg, so capping arg at the int64 maximum keeps
                // the value at or above the int64 minimum: arg 2^63-1 gives -2^63.
                if (arg > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                    bad_cbor("negative integer out of range" + at(start));
                }
                break;
            case 2:
                if (!byte_strings) bad_cbor("byte string" + at(start));
                // Comparing with the bytes left, rather than adding to i, keeps a huge length from
                // overflowing.
                if (arg > n - i) bad_cbor("byte string ends early" + at(start));
                i += static_cast<std::size_t>(arg);
                break;
            case 3: {
                if (arg > n - i) bad_cbor("text ends early" + at(start));
                const std::string_view text(reinterpret_cast<const char*>(p + i), static_cast<std::size_t>(arg));
                // The reported offset is absolute: i is where the text starts, and bad is the
                // offset within it.
                const std::size_t bad = canonical::utf8_error_at(text);
                if (bad != std::string_view::npos) bad_cbor("text is not UTF-8" + at(i + bad));
                i += static_cast<std::size_t>(arg);
                break;
            }
            case 4:
            case 5: {
                const bool map = major == 5;
                // Each item takes at least one byte, and a map pair at least two, so a larger
                // count cannot fit. Refusing it here also keeps arg * 2 from overflowing below.
                if (arg > (n - i) / (map ? 2 : 1)) bad_cbor("container longer than the value" + at(start));
                // An empty container is a complete item by itself: it is not pushed and does not
                // count toward the depth.
                if (arg > 0) {
                    if (open.size() >= kMaxStoredDepth) {
                        bad_cbor("nested deeper than " + std::to_string(kMaxStoredDepth) + " levels" + at(start));
                    }
                    open.push_back({map ? arg * 2 : arg, map});
                    container = true;
                }
                break;
            }
            case 6:
                // bad_cbor never returns, so this case cannot fall through into the default.
                bad_cbor("tagged item" + at(start));
            default:  // 7
                // Of major type 7, only 20 to 22 (false, true, null) and 25 to 27 (half, single
                // and double floats) are kept.
                if (!(info >= 20 && info <= 22) && !(info >= 25 && info <= 27)) {
                    bad_cbor("unknown simple value" + at(start));
                }
                break;
        }
        if (container) continue;
        // An item is complete: so are the containers it completes.
        while (!open.empty() && --open.back().left == 0) open.pop_back();
        // The loop above counts the finished item off its innermost container. When that count
        // reaches zero, it counts the closed container off the next one out. Example: 0x82 0x01
        // 0x02 opens an array with left 2; 0x01 leaves 1; 0x02 leaves 0, so the array closes, open
        // is empty and the walk stops.
        if (open.empty()) break;
    }
    if (i != n) bad_cbor("bytes after the value" + at(i));
}

}  // namespace

json decode_value(const void* data, std::size_t size, bool byte_strings) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    // The walk runs first, so from_cbor only sees the accepted subset. Any json error it still
    // raises also becomes std::invalid_argument.
    check_cbor(p, size, byte_strings);
    try {
        return json::from_cbor(p, p + size);
    } catch (const json::exception&) {
        bad_cbor("not a value");
    }
}

json barrier_to_json(const std::map<std::string, std::set<std::string>>& barrier) {
    json out = json::object();
    // std::map and std::set iterate in order, so equal barriers give equal json, with names and
    // each array's nodes sorted.
    for (const auto& [name, nodes] : barrier) {
        json arr = json::array();
        for (const auto& n : nodes) arr.push_back(n);
        out[name] = std::move(arr);
    }
    return out;
}

json join_values(int kind, std::vector<std::pair<std::string, json>> parts) {
    // Kind 1 rebuilds an object from the named parts; a repeated name keeps its last part.
    if (kind == 1) {
        json out = json::object();
        for (auto& [name, value] : parts) out[name] = std::move(value);
        return out;
    }
    // Kind 2 takes only the first part and ignores the rest. Kind 0, any other kind, and kind 2
    // without parts all give null.
    if (kind == 2 && !parts.empty()) return std::move(parts.front().second);
    return json();
}

// Each field is copied by name; any field not listed here keeps its default in the result, as
// channel_values does.
Checkpoint without_values(const Checkpoint& cp) {
    Checkpoint out;
    out.id = cp.id;
    out.thread_id = cp.thread_id;
    out.channel_versions = cp.channel_versions;
    out.parent_id = cp.parent_id;
    out.current_node = cp.current_node;
    out.next_nodes = cp.next_nodes;
    out.interrupt_phase = cp.interrupt_phase;
    out.barrier_state = cp.barrier_state;
    out.metadata = cp.metadata;
    out.step = cp.step;
    out.timestamp = cp.timestamp;
    out.schema_version = cp.schema_version;
    return out;
}

Checkpoint with_values(const Checkpoint& checkpoint, const SharedChannels& channels) {
    Checkpoint whole = without_values(checkpoint);
    whole.channel_values = json::object();
    // An empty pointer becomes json null; a repeated channel name keeps its last value.
    for (const auto& [name, value] : channels) whole.channel_values[name] = value ? *value : json();
    return whole;
}

// Lets the in-memory store reuse a parent checkpoint's blob for a channel whose pointer is
// unchanged, without comparing values.
bool same_pointer(const SharedValue& value, const std::weak_ptr<const json>& source, const json* source_raw) noexcept {
    // The same control block (kept alive by `source`, so not reused) and the
    // same object in it.
    return value.get() == source_raw && !value.owner_before(source) && !source.owner_before(value);
}

std::uint64_t fnv1a64(const void* data, std::size_t size) noexcept {
    const auto* p = static_cast<const unsigned char*>(data);
    // The 64-bit FNV-1a offset basis and prime: each byte is XORed in, then the hash is
    // multiplied, wrapping modulo 2^64. Empty input returns the basis.
    std::uint64_t h = 1469598103934665603ULL;
    for (std::size_t i = 0; i < size; ++i) {
        h ^= p[i];
        h *= 1099511628211ULL;
    }
    return h;
}

}  // namespace checkpoint_detail

}  // namespace zelmarik::graph
