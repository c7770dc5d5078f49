// Committing a step's writes to the run's state, and routing: the tasks of
// the next step from edges, conditions, Commands, Sends and barriers.
#include "run_executor.hpp"

#include <array>
#include <string_view>
#include <unordered_set>

#include <zelmarik/core/engine/registries.hpp>

#include "printable.hpp"
#include "task_path.hpp"

namespace zelmarik::graph {

// The event reports the write as it was requested, not the channel's value after the reduction,
// and it is only built when UPDATES is being streamed.
void RunExecutor::apply(const ChannelWrite& w, const std::string& writer, std::int32_t step) {
    writer_.apply(state_, w, writer);
    if (wants(StreamMode::UPDATES)) {
        GraphEvent ev;
        ev.type = GraphEvent::Type::CHANNEL_WRITE;
        ev.node_name = writer;
        ev.data = json{{"step", step},
                       {"channel", w.channel},
                       {"value", w.value},
                       {"mode", w.mode == ChannelWrite::Mode::OVERWRITE ? "OVERWRITE" : "REDUCE"}};
        send(ev);
    }
}

// Elements a commit of these outcomes may copy or walk: the writes, and
// the current values of the channels they reduce into.
bool RunExecutor::commit_is_large(const std::vector<Outcome>& outcomes) const {
    // The threshold is 32768 weight units. Arrays and objects count their top-level elements,
    // strings count one unit per 16 bytes, and anything else counts 1. A single append of a
    // 40000-element list is therefore already large.
    static constexpr std::size_t kLargeCommit = 1u << 15;
    const auto weight = [](const json& v) -> std::size_t {
        if (v.is_array() || v.is_object()) return v.size();
        if (v.is_string()) return v.get_ref<const std::string&>().size() / 16;
        return 1;
    };
    std::size_t total = 0;
    // The channels reduced into so far: the first few kept in place (a step
    // of a task or two allocates nothing), the rest in a set.
    std::array<std::string_view, 8> first_reduced;
    std::size_t first_count = 0;
    std::unordered_set<std::string_view> more_reduced;
    // Returns true only the first time a channel is seen. The string_views point into the
    // outcomes' own write strings, which outlive this call.
    const auto newly_reduced = [&](std::string_view channel) {
        for (std::size_t i = 0; i < first_count; ++i) {
            if (first_reduced[i] == channel) return false;
        }
        if (first_count < first_reduced.size()) {
            first_reduced[first_count++] = channel;
            return true;
        }
        return more_reduced.insert(channel).second;
    };
    const auto add = [&](const std::vector<ChannelWrite>& writes) {
        for (const auto& w : writes) {
            total += weight(w.value);
            if (w.mode == ChannelWrite::Mode::REDUCE && newly_reduced(w.channel)) {
                if (const json* current = state_.peek(w.channel)) total += weight(*current);
            }
        }
    };
    for (const auto& o : outcomes) {
        add(o.result.writes);
        if (o.result.command) add(o.result.command->updates);
        // The total is checked after each outcome, so the scan stops as soon as the threshold is
        // reached.
        if (total >= kLargeCommit) return true;
    }
    return false;
}

// Plain writes are applied before the Command's updates. An overwrite in the updates therefore
// wins over a write to the same channel, and a reducer sees the plain write first.
void RunExecutor::commit(const Task& task, NodeResult& r, std::int32_t step) {
    // Without an event to show them, the values move into the state.
    const bool moves = !wants(StreamMode::UPDATES);
    // When values are moved, the writes left in r are moved-from afterwards, so a caller must not
    // read them after commit.
    const auto commit_all = [&](std::vector<ChannelWrite>& writes) {
        for (auto& w : writes) {
            if (moves) {
                writer_.apply(state_, std::move(w), task.name);
            } else {
                apply(w, task.name, step);
            }
        }
    };
    commit_all(r.writes);
    if (r.command) commit_all(r.command->updates);
}

// Returns nullptr for a name the graph lacks, and each caller turns that into its own error.
GraphNode* RunExecutor::node_named(const std::string& name) const {
    auto it = engine_.graph_.nodes.find(name);
    return it == engine_.graph_.nodes.end() ? nullptr : it->second.get();
}

// The next step's tasks. Edge targets (not sends) are taken once: a few
// are compared with the tasks so far, many go through a set.
struct RunExecutor::Scheduler {
    // Below 16 tasks, duplicates are found by a linear scan. Once 16 are reached, the set is
    // filled from the existing edge tasks and used from then on. Send tasks, which have
    // send_input, are never deduplicated.
    static constexpr std::size_t kScan = 16;
    std::vector<Task> tasks;
    std::unordered_set<std::string> scheduled;  // once tasks reach kScan

    // False when target is already scheduled by an edge.
    bool mark(const std::string& target) {
        if (scheduled.empty()) {
            if (tasks.size() < kScan) {
                for (const Task& t : tasks) {
                    if (!t.send_input && t.name == target) return false;
                }
                return true;
            }
            for (const Task& t : tasks) {
                if (!t.send_input) scheduled.insert(t.name);
            }
        }
        return scheduled.insert(target).second;
    }
};

// `node` is the target's node when the caller knows it.
void RunExecutor::schedule(Scheduler& s, const std::string& target, const std::string& from, const char* how,
                           GraphNode* node) const {
    // END is checked before mark(), so it never enters the set and never becomes a task.
    if (target == END_NODE) return;
    // A second edge to an already scheduled node is dropped before the node is looked up.
    if (!s.mark(target)) return;
    if (node == nullptr) node = node_named(target);
    if (node == nullptr) {
        throw std::runtime_error("zelmarik: " + std::string(how) + " from '" + detail::printable(from) +
                                 "' leads to '" + detail::printable(target) +
                                 "', but the graph has no node of that name");
    }
    s.tasks.push_back(Task{target, node, std::nullopt, node_task_path(target)});
}

// Produces a list such as "'a', 'b'", with each key passed through printable, for use in error
// texts.
std::string RunExecutor::route_keys(const EdgeSpec& e) {
    std::string keys;
    for (const auto& [k, v] : e.routes) keys += (keys.empty() ? "'" : ", '") + detail::printable(k) + "'";
    return keys;
}

// Plain edges use the target node that the plan already resolved. Conditions are looked up again
// on each call, so a condition registered again between steps takes effect at the next step.
void RunExecutor::follow_edges(Scheduler& s, const std::string& from) const {
    auto it = plan_.out_edges.find(from);
    if (it == plan_.out_edges.end()) return;
    for (const GraphEngine::Plan::OutEdge& out : it->second) {
        const EdgeSpec* e = out.edge;
        if (e->kind == EdgeKind::Plain) {
            schedule(s, e->to, from, "the edge", out.target);
            continue;
        }
        auto condition = ConditionRegistry::instance().get(e->condition);
        if (!condition) {
            throw std::runtime_error("zelmarik: condition '" + detail::printable(e->condition) +
                                     "' is not registered");
        }
        std::string key;
        const auto where = [&] {
            return "condition '" + detail::printable(e->condition) + "' on the edge from '" +
                   detail::printable(from) + "' ($.edges[" + std::to_string(e->index) + "])";
        };
        // A ConditionResultError becomes a message that names what the condition returned and what
        // was expected, and it is wrapped in a CallbackError when it carries a host cause. A
        // cancel passes through unchanged. Any other exception is wrapped as a CallbackError that
        // keeps the original.
        try {
            key = (*condition)(state_, e->config);
        } catch (const ConditionResultError& bad) {
            std::string text = "zelmarik: " + where() + " returned " + bad.what() +
                               "; a condition must return a str naming " +
                               (e->has_routes ? "one of its routes (" + route_keys(*e) + ")"
                                              : std::string("the next node"));
            if (bad.cause()) throw CallbackError(std::move(text), bad.cause());
            throw std::runtime_error(text);
        } catch (const CancelledException&) {
            throw;
        } catch (...) {
            throw CallbackError("zelmarik: raised by " + where(), std::current_exception());
        }
        // Without routes, the key the condition returned is itself the name of the next node.
        if (!e->has_routes) {
            schedule(s, key, from, "the conditional edge");
            continue;
        }
        const std::string* target = nullptr;
        for (const auto& [k, v] : e->routes) {
            if (k == key) target = &v;
        }
        if (target == nullptr) {
            throw std::runtime_error("zelmarik: condition '" + detail::printable(e->condition) +
                                     "' on the edge from '" + detail::printable(from) + "' returned '" +
                                     detail::printable(key) + "', which is not one of its routes (" +
                                     route_keys(*e) + ")");
        }
        schedule(s, *target, from, "the conditional edge");
    }
}

// Only START's edges are followed: the start has no outcomes, so there are no Commands, Sends or
// barrier arrivals.
std::vector<Task> RunExecutor::route_start() const {
    Scheduler s;
    follow_edges(s, START_NODE);
    return std::move(s.tasks);
}

// tasks and outcomes are parallel by index. A Command's goto replaces the task's outgoing edges,
// while its Sends are added in either case. send_index runs across the whole step, so each Send
// gets a distinct task path.
std::vector<Task> RunExecutor::route(const std::vector<Task>& tasks, const std::vector<Outcome>& outcomes) {
    Scheduler s;
    std::size_t send_index = 0;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        const Task& t = tasks[i];
        const NodeResult& r = outcomes[i].result;
        if (r.command) {
            schedule(s, r.command->goto_node, t.name, "the Command");
        } else {
            follow_edges(s, t.name);
        }
        for (const auto& send : r.sends) {
            // A Send to END fails the same way as a Send to an unknown node.
            GraphNode* node = send.target_node == END_NODE ? nullptr : node_named(send.target_node);
            if (node == nullptr) {
                throw std::runtime_error("zelmarik: node '" + detail::printable(t.name) + "' returned a Send to '" +
                                         detail::printable(send.target_node) +
                                         "', but the graph has no node of that name");
            }
            s.tasks.push_back(Task{send.target_node, node, send.input,
                                   send_task_path(send.target_node, send_index++)});
        }
        // barrier_seen_ lasts across steps, so a barrier fires in the step where its last source
        // finishes. For example, with sources {a, b}, a finishing in step 1 gives seen {a}; b
        // finishing in step 3 makes the size 2, which clears the set and schedules the target.
        auto b = plan_.barriers_of.find(t.name);
        if (b == plan_.barriers_of.end()) continue;
        for (std::size_t index : b->second) {
            const EdgeSpec& e = *plan_.barriers[index];
            auto& seen = barrier_seen_[index];
            seen.insert(t.name);
            if (seen.size() == plan_.barrier_sources[index]) {
                seen.clear();
                schedule(s, e.to, t.name, "the barrier");
            }
        }
    }
    return std::move(s.tasks);
}

// The "_zelmarik" key is added only when exhausted_ holds a value; otherwise the output is the
// plain state.
json RunExecutor::output() const {
    json out = state_values();
    if (!exhausted_.is_null()) out["_zelmarik"] = exhausted_;
    return out;
}

}  // namespace zelmarik::graph
