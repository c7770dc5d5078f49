// Builds the value itself instead of using the library's DOM parsers: the
// engine's objects keep insertion order, so the stock parser looks every new
// member's name up by scanning the members before it, and its filtering
// parser rescans the enclosing container after every nested value. Both
// make a peer's large answer cost time quadratic in its size. Here members
// are appended through the engine's MemberInserter (a name index past a few
// members).
#include <zelmarik/net/json_reader.hpp>

#include <zelmarik/core/json_members.hpp>

#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zelmarik::net {

JsonReadError::JsonReadError(Kind kind, std::size_t byte, const std::string& message)
    : std::runtime_error(message), kind_(kind), byte_(byte) {}
JsonReadError::~JsonReadError() = default;

namespace {

// Values between two calls of the caller's check.
constexpr std::size_t kCheckEvery = 4096;

class Builder {
public:
    Builder(std::size_t max_depth, const std::function<void()>& check) : max_depth_(max_depth), check_(check) {}

    json take() { return std::move(root_); }

    bool null() { return place(json(nullptr)); }
    bool boolean(bool v) { return place(json(v)); }
    bool number_integer(json::number_integer_t v) { return place(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return place(json(v)); }
    bool number_float(json::number_float_t v, const json::string_t&) { return place(json(v)); }
    bool string(json::string_t& v) { return place(json(std::move(v))); }
    bool binary(json::binary_t&) { return true; }  // not produced by JSON text

    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(json::string_t& name) {
        stack_.back().key = std::move(name);
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
        throw JsonReadError(JsonReadError::Kind::invalid, position, e.what());
    }

private:
    struct Frame {
        json* value;
        std::string key;
        std::unique_ptr<MemberInserter> members;  // for an object
    };

    bool open(json container) {
        if (stack_.size() >= max_depth_)
            throw JsonReadError(JsonReadError::Kind::too_deep, 0,
                                "nested deeper than " + std::to_string(max_depth_) + " levels");
        json* slot = insert(std::move(container));
        stack_.push_back(Frame{slot, {}, slot->is_object() ? std::make_unique<MemberInserter>(*slot) : nullptr});
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    bool place(json v) {
        insert(std::move(v));
        return true;
    }

    json* insert(json v) {
        if (check_ && ++values_ % kCheckEvery == 0) check_();
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Frame& f = stack_.back();
        if (f.value->is_array()) {
            auto& items = f.value->get_ref<json::array_t&>();
            items.push_back(std::move(v));
            return &items.back();
        }
        return &f.members->put(std::move(f.key), std::move(v));
    }

    std::size_t max_depth_;
    const std::function<void()>& check_;
    std::size_t values_ = 0;
    json root_;
    std::vector<Frame> stack_;
};

}  // namespace

json read_json(std::string_view text, std::size_t max_depth, const std::function<void()>& check) {
    Builder builder(max_depth, check);
    json::sax_parse(text.begin(), text.end(), &builder);
    return builder.take();
}

}  // namespace zelmarik::net
