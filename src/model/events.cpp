#include "model/events.hpp"

#include <atomic>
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

void emit_core_event(const AppHandle& app, const CoreEvent& event) {
    try {
        app.emit(kCoreEventName, write(event));
    } catch (...) {
        // Only allocation can fail here; an event is never worth failing the sender.
    }
}

}  // namespace zilvo::events
