#include "pac_helper/desktop_settings.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

namespace tarvix::pachelper {

namespace {

std::string takeString(gchar* s) {
  std::string out = s != nullptr ? s : "";
  g_free(s);
  return out;
}

// A settings backend of the kind GIO chose for this desktop, new for this
// read. GIO keeps its default backend for the life of the process with what
// it has read, and learns of changes only from a main loop that this helper
// does not run; a new one reads the settings as they are now.
GSettingsBackend* freshBackend() {
  GSettingsBackend* shared = g_settings_backend_get_default();
  const GType type = G_OBJECT_TYPE(shared);
  g_object_unref(shared);
  return G_SETTINGS_BACKEND(g_object_new(type, nullptr));
}

}  // namespace

platform::pac::DesktopReply readDesktopSettings() {
  platform::pac::DesktopReply reply;
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return reply;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE);
  if (schema == nullptr) return reply;
  GSettingsBackend* backend = freshBackend();
  GSettings* settings = g_settings_new_full(schema, backend, nullptr);
  g_object_unref(backend);
  g_settings_schema_unref(schema);
  GSettings* https = g_settings_get_child(settings, "https");
  reply.available = true;
  reply.mode = takeString(g_settings_get_string(settings, "mode"));
  reply.autoconfigUrl = takeString(g_settings_get_string(settings, "autoconfig-url"));
  if (https != nullptr) {
    reply.httpsHost = takeString(g_settings_get_string(https, "host"));
    reply.httpsPort = g_settings_get_int(https, "port");
    g_object_unref(https);
  }
  gchar** hosts = g_settings_get_strv(settings, "ignore-hosts");
  for (gchar** h = hosts; h != nullptr && *h != nullptr; ++h) reply.ignoreHosts.emplace_back(*h);
  g_strfreev(hosts);
  g_object_unref(settings);
  return reply;
}

}  // namespace tarvix::pachelper
