// Hook predicates and input mappers applied to a runtime event.
#include <zelmarik/core/hooks/predicates.hpp>

#include <algorithm>
#include <optional>
#include <string>

namespace zelmarik {

namespace {

// An empty pointer yields the whole data. A malformed pointer such as "abc" throws a json
// exception and is treated as absent, just like a missing path. Exists on it is then false rather
// than an error.
std::optional<json> at_pointer(const json& data, const std::string& pointer) {
    if (pointer.empty()) return data;
    try {
        json::json_pointer p(pointer);
        if (!data.contains(p)) return std::nullopt;
        return data.at(p);
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

// Type, OwnerScope and RunId always yield a value; only DataPointer can be absent. The final
// return is reached only for a field value outside the enum.
std::optional<json> event_field(const HookPredicate& p, const RuntimeEvent& e) {
    switch (p.field) {
        case RuntimeEventField::Type:
            return json(e.type);
        case RuntimeEventField::OwnerScope:
            return json(e.owner_scope);
        case RuntimeEventField::RunId:
            return json(e.run_id);
        case RuntimeEventField::DataPointer:
            return at_pointer(e.data, p.pointer);
    }
    return std::nullopt;
}

// Only whole strings of the form "{{...}}" are replaced. With data {"x":1}, the template
// {"a":"{{/x}}","b":"hi {{/x}}"} gives {"a":1,"b":"hi {{/x}}"}. "{{}}" has an empty pointer and
// yields the whole data. The size test keeps substr from going out of range.
json fill_template(const json& tmpl, const json& data) {
    if (tmpl.is_string()) {
        const auto& s = tmpl.get_ref<const std::string&>();
        if (s.size() >= 4 && s.starts_with("{{") && s.ends_with("}}")) {
            auto value = at_pointer(data, s.substr(2, s.size() - 4));
            return value ? *value : json(nullptr);
        }
        return tmpl;
    }
    if (tmpl.is_array()) {
        json out = json::array();
        for (const auto& item : tmpl) out.push_back(fill_template(item, data));
        return out;
    }
    if (tmpl.is_object()) {
        json out = json::object();
        for (auto it = tmpl.begin(); it != tmpl.end(); ++it) out[it.key()] = fill_template(it.value(), data);
        return out;
    }
    return tmpl;
}

}  // namespace

bool hook_predicate_matches(const HookPredicate& p, const RuntimeEvent& e) {
    switch (p.kind) {
        case HookPredicateKind::True:
            return true;
        case HookPredicateKind::All:
            return std::all_of(p.children.begin(), p.children.end(),
                               [&](const HookPredicate& c) { return hook_predicate_matches(c, e); });
        case HookPredicateKind::Any:
            return std::any_of(p.children.begin(), p.children.end(),
                               [&](const HookPredicate& c) { return hook_predicate_matches(c, e); });
        case HookPredicateKind::Not:
            // A Not without exactly one child is false, not true.
            return p.children.size() == 1 && !hook_predicate_matches(p.children.front(), e);
        case HookPredicateKind::Equals: {
            auto value = event_field(p, e);
            return value && *value == p.value;
        }
        case HookPredicateKind::Exists: {
            auto value = event_field(p, e);
            // A present value counts as existing unless it is an empty string, so null, 0 and an
            // empty array all count as existing.
            return value && !(value->is_string() && value->get_ref<const std::string&>().empty());
        }
    }
    return false;
}

json map_hook_input(const HookInputMapper& m, const RuntimeEvent& e) {
    switch (m.kind) {
        case HookInputMapperKind::JsonPointer: {
            auto value = at_pointer(e.data, m.json_pointer);
            return value ? *value : json(nullptr);
        }
        case HookInputMapperKind::Template:
            return fill_template(m.value_template, e.data);
        case HookInputMapperKind::HostMapper:
            // The whole event data is returned; host_mapper_id is not consulted here.
            return e.data;
    }
    // Reached only for a kind value outside the enum.
    return nullptr;
}

}  // namespace zelmarik
