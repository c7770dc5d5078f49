// GraphState: a run's channels with shared immutable values and version counters.
#include <zelmarik/core/graph/state.hpp>

#include <stdexcept>
#include <utility>

namespace zelmarik::graph {

namespace {

// One shared null value that every channel declared without a value points to, so declaring
// allocates no JSON; because this static always holds a share, its use_count is never 1 and
// update_unique never changes it in place.
const GraphState::Value& null_value() {
    static const GraphState::Value value = std::make_shared<const json>(nullptr);
    return value;
}

}  // namespace

GraphState::GraphState() = default;

GraphState::GraphState(const std::vector<std::string>& channels) {
    for (const auto& name : channels) declare(name);
}

// A copy shares every value with its source: neither changes one in place.
GraphState::GraphState(const GraphState& other)
    : entries_(other.entries_), index_(other.index_), global_version_(other.global_version_) {
    // Both sides now point at the same values, so both are marked: neither may change a value in
    // place later, even if the other side is destroyed and the use count drops back to 1.
    other.mark_all_shared();
    mark_all_shared();
}
GraphState::GraphState(GraphState&&) noexcept = default;
GraphState& GraphState::operator=(const GraphState& other) {
    if (this == &other) return *this;
    entries_ = other.entries_;
    index_ = other.index_;
    global_version_ = other.global_version_;
    other.mark_all_shared();
    mark_all_shared();
    return *this;
}

void GraphState::mark_all_shared() const noexcept {
    for (const auto& e : entries_) e.shared.mark();
}
GraphState& GraphState::operator=(GraphState&&) noexcept = default;
GraphState::~GraphState() = default;

// The entry belongs to a non-const state, so removing the const that the shared lookup adds gives
// back an entry the caller may change.
GraphState::Entry* GraphState::find(const std::string& channel) {
    return const_cast<Entry*>(std::as_const(*this).find(channel));
}

// A state of a few channels is scanned (no table to build per run, no hash
// per read); past kScanned channels the index holds every one of them.
const GraphState::Entry* GraphState::find(const std::string& channel) const {
    // index_ is empty while there are at most kScanned channels, so the lookup scans by name. The
    // scan still gives correct results if a failed declaration cleared index_ while more channels
    // remained.
    if (index_.empty()) {
        for (const Entry& e : entries_) {
            if (e.name == channel) return &e;
        }
        return nullptr;
    }
    auto it = index_.find(channel);
    return it == index_.end() ? nullptr : &entries_[it->second];
}

// The index is reserved only when the count will pass kScanned, because below that it stays empty.
void GraphState::reserve(std::size_t channels) {
    entries_.reserve(channels);
    if (channels > kScanned) index_.reserve(channels);
}

// With kScanned 16, declaring the 17th channel makes the size 17; the index is then built for
// positions 0 to 15, and position 16 is added for the new one. Later declarations add only their
// own position. push_back may reallocate, which invalidates entry pointers taken earlier.
GraphState::Entry& GraphState::find_or_declare(const std::string& channel) {
    if (Entry* e = find(channel)) return *e;
    entries_.push_back(Entry{channel, null_value(), 0, {}});
    try {
        if (entries_.size() > kScanned) {
            if (index_.empty()) {
                index_.reserve(entries_.size());
                for (std::size_t i = 0; i + 1 < entries_.size(); ++i) index_.emplace(entries_[i].name, i);
            }
            index_.emplace(channel, entries_.size() - 1);
        }
    } catch (...) {
        index_.clear();  // rebuilt in full by the next declaration past kScanned
        entries_.pop_back();
        throw;
    }
    return entries_.back();
}

json GraphState::get(const std::string& channel) const {
    const Entry* e = find(channel);
    return e != nullptr && e->value ? *e->value : json();
}

// Each channel's value is copied into the result, and an empty pointer is written as null.
json GraphState::serialize() const {
    json channels = json::object();
    json versions = json::object();
    for (const auto& e : entries_) {
        channels[e.name] = e.value ? *e.value : json();
        versions[e.name] = e.version;
    }
    json out = json::object();
    out["channels"] = std::move(channels);
    out["versions"] = std::move(versions);
    out["global_version"] = global_version_;
    return out;
}

std::vector<std::string> GraphState::channel_names() const {
    std::vector<std::string> names;
    names.reserve(entries_.size());
    for (const auto& e : entries_) names.push_back(e.name);
    return names;
}

std::uint64_t GraphState::channel_version(const std::string& channel) const {
    const Entry* e = find(channel);
    return e != nullptr ? e->version : 0;
}

// Marking the entry makes update_unique refuse this value afterwards, because the caller now holds
// its pointer.
GraphState::Value GraphState::get_shared(const std::string& channel) const {
    const Entry* e = find(channel);
    if (e == nullptr) return Value();
    e->shared.mark();
    return e->value;
}

// No mark is set here, so a later set or update_unique may free the value or change it under the
// returned pointer.
const json* GraphState::peek(const std::string& channel) const {
    const Entry* e = find(channel);
    return e != nullptr && e->value ? e->value.get() : nullptr;
}

bool GraphState::has_channel(const std::string& channel) const { return find(channel) != nullptr; }

// A declaration leaves version and global_version unchanged; a null initial reuses the shared null
// instead of allocating.
void GraphState::declare(const std::string& channel, json initial) {
    if (find(channel) != nullptr) return;
    Value value = initial.is_null() ? null_value() : std::make_shared<const json>(std::move(initial));
    find_or_declare(channel).value = std::move(value);
}

// The caller already holds initial, so it is marked as shared from the start.
void GraphState::declare_shared(const std::string& channel, const Value& initial) {
    if (find(channel) != nullptr) return;
    Entry& e = find_or_declare(channel);
    e.value = initial ? initial : null_value();
    e.shared.mark();
}

// The value is allocated before the channel is declared, so a failed allocation does not leave a
// new channel behind.
void GraphState::set(const std::string& channel, json value) {
    Value made = std::make_shared<const json>(std::move(value));
    Entry& e = find_or_declare(channel);
    e.value = std::move(made);
    e.shared.out.store(false, std::memory_order_relaxed);  // made here, known nowhere else
    ++e.version;
    ++global_version_;
}

// Two checks are needed. The flag covers pointers handed out earlier and since dropped. use_count
// covers shares the flag cannot see, such as the static null. After set, use_count is 1 and the
// flag is false, so fn runs.
bool GraphState::update_unique(const std::string& channel, const std::function<void(json&)>& fn) {
    Entry* e = find(channel);
    if (e == nullptr || !e->value || e->shared.out.load(std::memory_order_relaxed) || e->value.use_count() != 1) {
        return false;
    }
    // The only holder: the value is ours to change (it was made mutable).
    fn(const_cast<json&>(*e->value));
    ++e->version;
    ++global_version_;
    return true;
}

// The global version is the sum of all channel versions, so it is adjusted by the difference. For
// example, with global 10, a channel at 3 set to 5 gives 10 - 3 + 5 = 12. Subtracting first cannot
// go below zero, because the sum includes e.version.
void GraphState::set_version(const std::string& channel, std::uint64_t version) {
    Entry& e = find_or_declare(channel);
    global_version_ = global_version_ - e.version + version;
    e.version = version;
}

}  // namespace zelmarik::graph
