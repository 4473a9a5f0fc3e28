#include "pac_helper/desktop_settings.h"

#include <gio/gio.h>

namespace tarvix::pachelper {

namespace {

std::string takeString(gchar* s) {
  std::string out = s != nullptr ? s : "";
  g_free(s);
  return out;
}

}  // namespace

platform::pac::DesktopReply readDesktopSettings() {
  platform::pac::DesktopReply reply;
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return reply;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE);
  if (schema == nullptr) return reply;
  GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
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
