#include "platform/gsettings_proxy.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <array>

namespace norvanta::platform {
namespace {

constexpr const char* kProxySchema = "org.gnome.system.proxy";
constexpr const char* kHttpSchema = "org.gnome.system.proxy.http";
constexpr const char* kHttpsSchema = "org.gnome.system.proxy.https";

enum SchemaIndex : std::size_t { Proxy, Http, Https, SchemaCount };
constexpr std::array<const char*, SchemaCount> kSchemaIds{kProxySchema, kHttpSchema, kHttpsSchema};

// One key an enable writes, named in the marker by `saved_name`. In the order an enable writes
// them, which is also the order they are put back: `mode` last.
struct KeyRef {
  SchemaIndex schema;
  const char* key;
  const char* saved_name;
};
constexpr std::array<KeyRef, 6> kKeys{{
    {Http, "host", "http.host"},
    {Http, "port", "http.port"},
    {Https, "host", "https.host"},
    {Https, "port", "https.port"},
    {Proxy, "ignore-hosts", "ignore-hosts"},
    {Proxy, "mode", "mode"},
}};
const KeyRef& kHttpHost = kKeys[0];
const KeyRef& kHttpPort = kKeys[1];
const KeyRef& kHttpsHost = kKeys[2];
const KeyRef& kHttpsPort = kKeys[3];
const KeyRef& kMode = kKeys[5];

struct GFree {
  void operator()(gchar* p) const { g_free(p); }
};
using GText = std::unique_ptr<gchar, GFree>;
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

std::string full_name(const KeyRef& key) { return std::string(kSchemaIds[key.schema]) + " " + key.key; }

// The three settings objects of one operation. They are created under a main context of their
// own, made the thread's default for the operation, so that the change notifications GSettings
// queues are dispatched and freed here instead of piling up in a context nobody runs.
class Session {
 public:
  static std::expected<std::unique_ptr<Session>, SystemProxyError> open(const std::optional<std::filesystem::path>& dir) {
    auto session = std::unique_ptr<Session>(new Session());
    GSettingsSchemaSource* source = nullptr;
    if (dir) {
      source = g_settings_schema_source_new_from_directory(dir->c_str(), nullptr, FALSE, nullptr);
      session->owned_source_ = source;
    } else {
      source = g_settings_schema_source_get_default();
    }
    if (source == nullptr) return std::unexpected(SystemProxyError::not_supported());
    for (std::size_t i = 0; i < SchemaCount; ++i) {
      GSettingsSchema* schema = g_settings_schema_source_lookup(source, kSchemaIds[i], TRUE);
      if (schema == nullptr) return std::unexpected(SystemProxyError::not_supported());
      session->schemas_[i] = schema;
    }
    for (const auto& key : kKeys) {
      if (!g_settings_schema_has_key(session->schemas_[key.schema], key.key)) {
        return std::unexpected(SystemProxyError::not_supported());
      }
    }
    for (std::size_t i = 0; i < SchemaCount; ++i) {
      session->settings_[i] = g_settings_new_full(session->schemas_[i], nullptr, nullptr);
    }
    return session;
  }

  ~Session() {
    for (auto* settings : settings_) {
      if (settings != nullptr) g_object_unref(settings);
    }
    for (auto* schema : schemas_) {
      if (schema != nullptr) g_settings_schema_unref(schema);
    }
    if (owned_source_ != nullptr) g_settings_schema_source_unref(owned_source_);
    g_settings_sync();
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  GSettings* settings(const KeyRef& key) const { return settings_[key.schema]; }

  VariantPtr value(const KeyRef& key) const { return VariantPtr(g_settings_get_value(settings(key), key.key)); }
  // None when the user has not set the key (its default applies).
  std::optional<std::string> user_value_text(const KeyRef& key) const {
    VariantPtr value(g_settings_get_user_value(settings(key), key.key));
    if (!value) return std::nullopt;
    return GText(g_variant_print(value.get(), FALSE)).get();
  }
  std::string value_text(const KeyRef& key) const { return GText(g_variant_print(value(key).get(), FALSE)).get(); }

  std::string mode() const {
    auto v = value(kMode);
    return g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING) ? g_variant_get_string(v.get(), nullptr) : "";
  }

  std::expected<void, SystemProxyError> require_writable(const KeyRef& key) const {
    if (g_settings_is_writable(settings(key), key.key)) return {};
    return std::unexpected(SystemProxyError::io_failure("the setting " + full_name(key) + " is locked"));
  }
  // Takes ownership of a floating `value`.
  std::expected<void, SystemProxyError> write(const KeyRef& key, GVariant* value) const {
    if (g_settings_set_value(settings(key), key.key, value)) return {};
    return std::unexpected(SystemProxyError::io_failure("could not write " + full_name(key)));
  }
  std::expected<void, SystemProxyError> write_saved(const KeyRef& key, const std::optional<std::string>& text) const {
    if (!text) {
      g_settings_reset(settings(key), key.key);
      return {};
    }
    GSettingsSchemaKey* schema_key = g_settings_schema_get_key(schemas_[key.schema], key.key);
    GVariant* parsed = g_variant_parse(g_settings_schema_key_get_value_type(schema_key), text->c_str(), nullptr,
                                       nullptr, nullptr);
    g_settings_schema_key_unref(schema_key);
    if (parsed == nullptr) {
      return std::unexpected(SystemProxyError::io_failure("the saved value of " + full_name(key) + " is not readable"));
    }
    return write(key, parsed);
  }

 private:
  Session() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }

  GMainContext* context_;
  GSettingsSchemaSource* owned_source_ = nullptr;
  std::array<GSettingsSchema*, SchemaCount> schemas_{};
  std::array<GSettings*, SchemaCount> settings_{};
};

const KeyRef* key_by_saved_name(std::string_view name) {
  for (const auto& key : kKeys) {
    if (name == key.saved_name) return &key;
  }
  return nullptr;
}

// Puts the given values back, ignoring names this back end does not write, and checks that each
// reads back as put.
std::expected<void, SystemProxyError> restore_values(const Session& session, const SavedProxySettings& saved) {
  for (const auto& [name, text] : saved) {
    const KeyRef* key = key_by_saved_name(name);
    if (key == nullptr) continue;
    if (auto writable = session.require_writable(*key); !writable) return writable;
  }
  for (const auto& [name, text] : saved) {
    const KeyRef* key = key_by_saved_name(name);
    if (key == nullptr) continue;
    if (auto written = session.write_saved(*key, text); !written) return written;
  }
  for (const auto& [name, text] : saved) {
    const KeyRef* key = key_by_saved_name(name);
    if (key == nullptr) continue;
    if (session.user_value_text(*key) != text) {
      return std::unexpected(SystemProxyError::verification_failed(full_name(*key) + " did not read back as restored"));
    }
  }
  return {};
}

SavedProxySettings read_saved(const Session& session) {
  SavedProxySettings saved;
  for (const auto& key : kKeys) saved.emplace_back(key.saved_name, session.user_value_text(key));
  return saved;
}

GVariant* ignore_hosts_value() {
  static constexpr const char* hosts[] = {"localhost", "127.0.0.0/8", "::1"};
  return g_variant_new_strv(hosts, 3);
}

}  // namespace

GSettingsProxyController::GSettingsProxyController(std::optional<std::filesystem::path> schema_dir)
    : schema_dir_(std::move(schema_dir)) {}

std::expected<SavedProxySettings, SystemProxyError> GSettingsProxyController::saved_settings() {
  std::lock_guard lock(mutex_);
  auto session = Session::open(schema_dir_);
  if (!session) return std::unexpected(session.error());
  return read_saved(**session);
}

std::expected<void, SystemProxyError> GSettingsProxyController::apply_system_proxy(const std::string& host,
                                                                                 std::uint16_t port) {
  std::lock_guard lock(mutex_);
  auto opened = Session::open(schema_dir_);
  if (!opened) return std::unexpected(opened.error());
  const Session& session = **opened;
  for (const auto& key : kKeys) {
    if (auto writable = session.require_writable(key); !writable) return writable;
  }
  const SavedProxySettings before = read_saved(session);
  SavedProxySettings changed;
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    const KeyRef& key = kKeys[i];
    GVariant* value = nullptr;
    if (std::string_view(key.key) == "host") value = g_variant_new_string(host.c_str());
    else if (std::string_view(key.key) == "port") value = g_variant_new_int32(port);
    else if (std::string_view(key.key) == "ignore-hosts") value = ignore_hosts_value();
    else value = g_variant_new_string("manual");
    if (auto written = session.write(key, value); !written) {
      (void)restore_values(session, changed);  // nothing half-applied stays behind
      return written;
    }
    changed.push_back(before[i]);
  }
  const auto reads = [&](const KeyRef& key, std::string_view expected) { return session.value_text(key) == expected; };
  const VariantPtr host_value(g_variant_ref_sink(g_variant_new_string(host.c_str())));
  const std::string host_text = GText(g_variant_print(host_value.get(), FALSE)).get();
  if (session.mode() != "manual" || !reads(kHttpHost, host_text) || !reads(kHttpPort, std::to_string(port)) ||
      !reads(kHttpsHost, host_text) || !reads(kHttpsPort, std::to_string(port))) {
    (void)restore_values(session, changed);
    return std::unexpected(SystemProxyError::verification_failed(
        "GSettings reported success but mode/host/port did not read back as expected"));
  }
  return {};
}

std::expected<void, SystemProxyError> GSettingsProxyController::clear_system_proxy() {
  std::lock_guard lock(mutex_);
  auto opened = Session::open(schema_dir_);
  if (!opened) return std::unexpected(opened.error());
  const Session& session = **opened;
  if (auto writable = session.require_writable(kMode); !writable) return writable;
  if (auto written = session.write(kMode, g_variant_new_string("none")); !written) return written;
  if (session.mode() == "manual") {
    return std::unexpected(SystemProxyError::verification_failed("GSettings reported success but mode still reads 'manual'"));
  }
  return {};
}

std::expected<void, SystemProxyError> GSettingsProxyController::restore_system_proxy(const SavedProxySettings& saved) {
  std::lock_guard lock(mutex_);
  auto opened = Session::open(schema_dir_);
  if (!opened) return std::unexpected(opened.error());
  SavedProxySettings values = saved;
  // Saved values without the mode cannot say how the proxy was: it is switched off, never left on.
  const bool has_mode = std::any_of(values.begin(), values.end(), [](const auto& v) { return v.first == "mode"; });
  if (!has_mode) values.emplace_back("mode", "'none'");
  return restore_values(**opened, values);
}

bool GSettingsProxyController::system_proxy_enabled() {
  return read_system_proxy_status() == SystemProxyStatus::Enabled;
}

SystemProxyStatus GSettingsProxyController::read_system_proxy_status() {
  std::lock_guard lock(mutex_);
  auto opened = Session::open(schema_dir_);
  if (!opened) return SystemProxyStatus::Disabled;
  return (*opened)->mode() == "manual" ? SystemProxyStatus::Enabled : SystemProxyStatus::Disabled;
}

}  // namespace norvanta::platform
