// The desktop's proxy settings (org.gnome.system.proxy) through GIO's
// GSettings, which reaches the desktop's store through a loadable module.
#pragma once

#include "platform/posix/pac_protocol.h"

namespace tarvix::pachelper {

// The settings, or available = false when the schema is not installed.
platform::pac::DesktopReply readDesktopSettings();

}  // namespace tarvix::pachelper
