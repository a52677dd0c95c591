#include "platform/linux/desktop_proxy.hpp"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>

#include "platform/proxy_backup.hpp"

namespace zilvo::platform::linux_platform {

namespace {

// The proxy schema and the two children this layer touches, in that order.
constexpr std::array<const char*, 3> kSchemaIds{
    "org.gnome.system.proxy", "org.gnome.system.proxy.http", "org.gnome.system.proxy.https"};
constexpr std::array<const char*, 3> kChildNames{nullptr, "http", "https"};

struct Key {
    std::size_t schema;
    const char* name;
};

constexpr Key kMode{0, "mode"};
constexpr Key kHttpHost{1, "host"};
constexpr Key kHttpPort{1, "port"};
constexpr Key kHttpsHost{2, "host"};
constexpr Key kHttpsPort{2, "port"};
constexpr std::array<Key, 5> kKeys{kMode, kHttpHost, kHttpPort, kHttpsHost, kHttpsPort};

// The proxy this system sets; a restore without a backup only switches off a proxy that is ours.
constexpr std::string_view kOwnHost = "'127.0.0.1'";
constexpr std::string_view kOwnPort = "2080";

std::string name_of(const Key& key) {
    return std::string(kSchemaIds[key.schema]) + " " + key.name;
}

LinuxPlatformError failed(const std::string& cause) {
    return {"gsettings failed: " + cause};
}

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct SchemaUnref {
    void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
};
struct SchemaKeyUnref {
    void operator()(GSettingsSchemaKey* key) const { g_settings_schema_key_unref(key); }
};
struct VariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// Where GIO's own key-file backend keeps its file, from the environment as it is now.
std::filesystem::path keyfile_path() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path folder;
    if (config != nullptr && *config != '\0') {
        folder = config;
    } else {
        const char* home = std::getenv("HOME");
        folder = std::filesystem::path(home != nullptr ? home : g_get_home_dir()) / ".config";
    }
    return folder / "glib-2.0" / "settings" / "keyfile";
}

// The key-file backend watches its file for a main loop this layer never runs; on a machine with
// no inotify instance left, GIO warns that the watch cannot be made. That watch is not needed
// (the file is read afresh for each call), so the warning is not passed on.
void quiet_monitor_warning(const gchar* domain, GLogLevelFlags level, const gchar* message,
                           gpointer) {
    if (message != nullptr &&
        std::string_view(message).starts_with("Failed to create file monitor")) {
        return;
    }
    g_log_default_handler(domain, level, message, nullptr);
}

GSettingsBackend* open_keyfile_backend() {
    const guint handler =
        g_log_set_handler("GLib-GIO", G_LOG_LEVEL_WARNING, quiet_monitor_warning, nullptr);
    GSettingsBackend* backend =
        g_keyfile_settings_backend_new(keyfile_path().c_str(), "/", nullptr);
    g_log_remove_handler("GLib-GIO", handler);
    return backend;
}

// The proxy's three schemas on one backend, in delay-apply mode: everything set here reaches the
// backend as one change, when `apply` is called.
class ProxySettings {
  public:
    static std::expected<ProxySettings, LinuxPlatformError> open() {
        ProxySettings opened;
        GSettingsSchemaSource* source = g_settings_schema_source_get_default();
        for (std::size_t i = 0; i < kSchemaIds.size(); ++i) {
            GSettingsSchema* schema =
                source != nullptr ? g_settings_schema_source_lookup(source, kSchemaIds[i], TRUE)
                                  : nullptr;
            if (schema == nullptr) {
                return std::unexpected(
                    failed(std::string("No such schema \u201c") + kSchemaIds[i] + "\u201d"));
            }
            opened.schemas_[i].reset(schema);
        }
        // A child the parent does not declare would end the process inside GIO.
        gchar** children = g_settings_schema_list_children(opened.schemas_[0].get());
        for (std::size_t i = 1; i < kChildNames.size(); ++i) {
            if (!g_strv_contains(children, kChildNames[i])) {
                g_strfreev(children);
                return std::unexpected(
                    failed(std::string("No such schema \u201c") + kSchemaIds[i] + "\u201d"));
            }
        }
        g_strfreev(children);
        for (const Key& key : kKeys) {
            if (!g_settings_schema_has_key(opened.schemas_[key.schema].get(), key.name)) {
                return std::unexpected(
                    LinuxPlatformError{"gsettings printed no value for " + name_of(key)});
            }
        }

        // The key-file backend notices other processes' writes only through a file monitor on a
        // running main loop; opened for this call, it reads the file as it is now.
        const char* chosen = std::getenv("GSETTINGS_BACKEND");
        if (chosen != nullptr && std::string_view(chosen) == "keyfile") {
            opened.backend_.reset(open_keyfile_backend());
        } else {
            opened.backend_.reset(g_settings_backend_get_default());
            opened.default_backend_ = true;
        }
        opened.settings_[0].reset(
            g_settings_new_full(opened.schemas_[0].get(), opened.backend_.get(), nullptr));
        // Children made after this share the parent's pending change.
        g_settings_delay(opened.settings_[0].get());
        for (std::size_t i = 1; i < kChildNames.size(); ++i) {
            opened.settings_[i].reset(
                g_settings_get_child(opened.settings_[0].get(), kChildNames[i]));
        }
        return opened;
    }

    // The value as gsettings prints it.
    std::string get(const Key& key) const {
        Variant value(g_settings_get_value(of(key), key.name));
        gchar* printed = g_variant_print(value.get(), TRUE);
        std::string text(printed);
        g_free(printed);
        return text;
    }

    // `text` read as a value of the key's type and range, or why it is none.
    std::expected<Variant, std::string> parse(const Key& key, const std::string& text) const {
        std::unique_ptr<GSettingsSchemaKey, SchemaKeyUnref> schema_key(
            g_settings_schema_get_key(schemas_[key.schema].get(), key.name));
        GError* error = nullptr;
        Variant value(g_variant_parse(g_settings_schema_key_get_value_type(schema_key.get()),
                                      text.c_str(), nullptr, nullptr, &error));
        if (!value) {
            std::string reason = name_of(key) + ": " + error->message;
            g_error_free(error);
            return std::unexpected(std::move(reason));
        }
        if (!g_settings_schema_key_range_check(schema_key.get(), value.get())) {
            return std::unexpected(name_of(key) + ": " + text + " is out of range");
        }
        return value;
    }

    std::expected<void, LinuxPlatformError> check_writable(std::initializer_list<Key> keys) const {
        for (const Key& key : keys) {
            if (!g_settings_is_writable(of(key), key.name)) {
                return std::unexpected(failed(name_of(key) + " is not writable"));
            }
        }
        return {};
    }

    // Takes a floating value, or adds its own reference to one that is not.
    void set(const Key& key, GVariant* value) {
        (void)g_settings_set_value(of(key), key.name, value);
    }
    void reset(const Key& key) { g_settings_reset(of(key), key.name); }

    void apply() {
        g_settings_apply(settings_[0].get());
        if (default_backend_) {
            // dconf writes through its service; the change is made before the call returns.
            g_settings_sync();
        }
    }

  private:
    ProxySettings() = default;
    GSettings* of(const Key& key) const { return settings_[key.schema].get(); }

    std::array<std::unique_ptr<GSettingsSchema, SchemaUnref>, 3> schemas_;
    std::unique_ptr<GSettingsBackend, ObjectUnref> backend_;
    // Declared after the backend, so that they go before it.
    std::array<std::unique_ptr<GSettings, ObjectUnref>, 3> settings_;
    bool default_backend_ = false;
};

std::mutex change_mutex;

// Runs `change` on settings opened for it, one change at a time in this process. GSettings sends
// its change notices to the thread-default main context; a private one takes them, and they are
// dispatched and dropped before it goes, instead of piling up on a loop that may never run.
template <typename Change>
std::expected<void, LinuxPlatformError> with_settings(Change&& change) {
    std::lock_guard lock(change_mutex);
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    std::expected<void, LinuxPlatformError> result;
    {
        auto settings = ProxySettings::open();
        result = settings ? change(*settings) : std::unexpected(settings.error());
    }
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return result;
}

bool points_at_us(const ProxySettings& settings) {
    return settings.get(kMode) == "'manual'" && settings.get(kHttpHost) == kOwnHost &&
           settings.get(kHttpPort) == kOwnPort;
}

// No backup, or none that can be restored from: only a proxy left pointing at us is switched off.
std::expected<void, LinuxPlatformError> switch_off_our_proxy(ProxySettings& settings) {
    if (!points_at_us(settings)) {
        return {};
    }
    if (auto writable = settings.check_writable({kMode}); !writable) {
        return writable;
    }
    settings.set(kMode, g_variant_new_string("none"));
    settings.apply();
    return {};
}

// Each saved value read as a value of its key, or why the backup cannot be restored from.
using SavedValues = std::array<std::optional<Variant>, kKeys.size()>;
std::expected<SavedValues, std::string> decode(const ProxySettings& settings,
                                               const std::string& text) {
    auto state = read_desktop_proxy_state(text);
    if (!state) {
        return std::unexpected(state.error());
    }
    const std::array<std::optional<std::string>, kKeys.size()> texts{
        state->mode, state->http_host, state->http_port, state->https_host, state->https_port};
    SavedValues values;
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        if (!texts[i]) {
            continue;
        }
        auto value = settings.parse(kKeys[i], *texts[i]);
        if (!value) {
            return std::unexpected(value.error());
        }
        values[i] = std::move(*value);
    }
    return values;
}

std::expected<void, LinuxPlatformError> restore_saved_state(ProxySettings& settings,
                                                            const std::filesystem::path& backup) {
    const auto content = proxy_backup::read(backup);
    if (content.kind == proxy_backup::Contents::Kind::Missing) {
        return switch_off_our_proxy(settings);
    }
    std::expected<SavedValues, std::string> values = std::unexpected(content.text);
    if (content.kind == proxy_backup::Contents::Kind::Read) {
        values = decode(settings, content.text);
    }
    if (!values) {
        // A backup that cannot be restored from would fail every later restore the same way: it
        // is kept aside for a person to look at, and the restore goes on as without one. Where
        // it cannot even be moved, our own proxy is still switched off before the failure is
        // reported.
        if (auto kept =
                proxy_backup::set_aside(backup, values.error(), proxy_backup::kRestoreGoesOn);
            !kept) {
            (void)switch_off_our_proxy(settings);
            return std::unexpected(
                LinuxPlatformError{"cannot restore previous proxy settings: " + values.error()});
        }
        return switch_off_our_proxy(settings);
    }
    if (auto writable =
            settings.check_writable({kMode, kHttpHost, kHttpPort, kHttpsHost, kHttpsPort});
        !writable) {
        return writable;
    }
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        if ((*values)[i]) {
            settings.set(kKeys[i], (*values)[i]->get());
        } else {
            settings.reset(kKeys[i]);
        }
    }
    settings.apply();
    if (auto removed = proxy_backup::remove(backup); !removed) {
        return std::unexpected(LinuxPlatformError{removed.error()});
    }
    return {};
}

std::expected<void, LinuxPlatformError> point_at(ProxySettings& settings,
                                                 const std::filesystem::path& backup,
                                                 std::string_view host, std::uint16_t port) {
    const std::string host_text(host);
    if (!g_utf8_validate(host_text.data(), static_cast<gssize>(host_text.size()), nullptr) ||
        host_text.find('\0') != std::string::npos) {
        return std::unexpected(failed("the host is not UTF-8 text"));
    }
    if (auto writable =
            settings.check_writable({kMode, kHttpHost, kHttpPort, kHttpsHost, kHttpsPort});
        !writable) {
        return writable;
    }
    const auto restorable = [&](const std::string& text) -> std::expected<void, std::string> {
        if (auto values = decode(settings, text); !values) {
            return std::unexpected(values.error());
        }
        return {};
    };
    const auto save_current = [&] {
        const DesktopProxyState state{settings.get(kMode), settings.get(kHttpHost),
                                      settings.get(kHttpPort), settings.get(kHttpsHost),
                                      settings.get(kHttpsPort)};
        return proxy_backup::save(backup, write_desktop_proxy_state(state));
    };
    if (auto saved = proxy_backup::ensure_restorable(
            backup, restorable, [&] { return points_at_us(settings); }, save_current);
        !saved) {
        return std::unexpected(LinuxPlatformError{saved.error()});
    }
    for (const Key& key : {kHttpHost, kHttpsHost}) {
        settings.set(key, g_variant_new_string(host_text.c_str()));
    }
    for (const Key& key : {kHttpPort, kHttpsPort}) {
        settings.set(key, g_variant_new_int32(port));
    }
    settings.set(kMode, g_variant_new_string("manual"));
    settings.apply();
    return {};
}

}  // namespace

bool proxy_left_as_found() {
    const auto backup = proxy_backup::path();
    if (!backup || proxy_backup::exists(*backup)) {
        return false;
    }
    bool ours = true;
    const auto read =
        with_settings([&](ProxySettings& settings) -> std::expected<void, LinuxPlatformError> {
            ours = points_at_us(settings);
            return {};
        });
    return read && !ours;
}

std::string write_desktop_proxy_state(const DesktopProxyState& state) {
    return json::write(state);
}

std::expected<DesktopProxyState, std::string> read_desktop_proxy_state(std::string_view text) {
    auto state = json::read<DesktopProxyState>(text);
    if (!state) {
        return std::unexpected(state.error().detail());
    }
    return std::move(*state);
}

std::expected<void, LinuxPlatformError> set_system_proxy(bool enabled, std::string_view host,
                                                         std::uint16_t port) {
    const auto backup = proxy_backup::path();
    if (!backup) {
        return std::unexpected(LinuxPlatformError{"APPDATA is unavailable"});
    }
    return with_settings([&](ProxySettings& settings) {
        return enabled ? point_at(settings, *backup, host, port)
                       : restore_saved_state(settings, *backup);
    });
}

}  // namespace zilvo::platform::linux_platform
