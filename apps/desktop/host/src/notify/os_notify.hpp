#pragma once
// System notifications through the desktop's notification server
// (org.freedesktop.Notifications), by libnotify, which is opened when the
// first notification is shown: starting the program does not load it.
#include <string>

namespace tr_desktop_lib::os_notify {

// Shows a notification with the title as its summary and the text as its
// body. Throws tr_core::Error when libnotify cannot be loaded or the server
// does not take the notification. Any thread.
void show(const std::string& title, const std::string& text);

}  // namespace tr_desktop_lib::os_notify
