#include "model/events.hpp"

#include <atomic>
#include <mutex>
#include <utility>

namespace zilvo::events {

nlohmann::ordered_json to_ordered(const CoreEvent& event) {
    return std::visit(
        [](const auto& variant) {
            nlohmann::ordered_json out = nlohmann::ordered_json::object();
            out["type"] = std::string(variant.type);
            nlohmann::ordered_json fields = json::to_ordered(variant);
            for (auto& [key, value] : fields.items()) {
                out[key] = std::move(value);
            }
            return out;
        },
        event.value);
}

std::string write(const CoreEvent& event) {
    return json::dump(to_ordered(event));
}

struct AppHandle::Slot {
    // Swapped as a whole, so an emit in flight keeps the emitter it loaded alive.
    std::atomic<std::shared_ptr<const Emitter>> emitter;
    // Held while an ordered copy is handed over, so copies reach the emitter in their order.
    std::mutex ordered;
    std::uint64_t newest_order = 0;
};

AppHandle::AppHandle() : slot_(std::make_shared<Slot>()) {}

void AppHandle::set_emitter(Emitter emitter) const {
    slot_->emitter.store(std::make_shared<const Emitter>(std::move(emitter)));
}

void AppHandle::clear_emitter() const {
    slot_->emitter.store(nullptr);
}

void AppHandle::emit(std::string_view name, const std::string& payload) const noexcept {
    const std::shared_ptr<const Emitter> emitter = slot_->emitter.load();
    if (!emitter || !*emitter) {
        return;
    }
    try {
        (*emitter)(name, payload);
    } catch (...) {
        // A shell that cannot deliver (shut down, no web view) is not the sender's problem.
    }
}

void AppHandle::emit_ordered(std::uint64_t order, std::string_view name,
                             const std::string& payload) const noexcept {
    if (order == 0) {
        return emit(name, payload);
    }
    std::lock_guard lock(slot_->ordered);
    if (order <= slot_->newest_order) {
        return;
    }
    slot_->newest_order = order;
    emit(name, payload);
}

void emit_core_event(const AppHandle& app, const CoreEvent& event) {
    try {
        const auto* snapshot = std::get_if<CoreEvent::RuntimeSnapshot>(&event.value);
        app.emit_ordered(snapshot ? snapshot->state.copy_order : 0, kCoreEventName, write(event));
    } catch (...) {
        // Only allocation can fail here; an event is never worth failing the sender.
    }
}

}  // namespace zilvo::events
