#pragma once
// Members appended to an object while it is read from text. The engine's
// objects keep insertion order, so finding a member by name scans the ones
// before it: a reader that looks every new name up that way spends time
// quadratic in an object's size, which a peer's answer or a stored text can
// make as large as its byte limit allows. Small objects are scanned; past a
// few members the names get an index.
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include <zelmarik/core/json.hpp>

namespace zelmarik {

class MemberInserter {
public:
    // `object` must be an object; it may be moved while members are added
    // (its members live apart from it), but not replaced.
    explicit MemberInserter(json& object) : members_(&static_cast<Members&>(object.get_ref<json::object_t&>())) {}

    // Adds `name`, or gives a repeated name its new value (the last one wins,
    // as the library's own parser does); returns the member's value.
    json& put(std::string name, json value) {
        auto& members = *members_;
        if (index_) {
            if (auto it = index_->find(name); it != index_->end()) {
                members[it->second].second = std::move(value);
                return members[it->second].second;
            }
        } else {
            for (auto& m : members)
                if (m.first == name) {
                    m.second = std::move(value);
                    return m.second;
                }
            if (members.size() >= kScanMembers) {
                index_ = std::make_unique<std::unordered_map<std::string, std::size_t>>();
                for (std::size_t i = 0; i < members.size(); ++i) index_->emplace(members[i].first, i);
            }
        }
        if (index_) index_->emplace(name, members.size());
        members.emplace_back(std::move(name), std::move(value));
        return members.back().second;
    }

private:
    static constexpr std::size_t kScanMembers = 16;
    using Members = json::object_t::Container;
    Members* members_;
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index_;
};

}  // namespace zelmarik
