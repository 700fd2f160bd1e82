// The GUI loop: the tray menu's clicks and the failure of the dashboard's
// HTTP server, for the client object. The loop exists from the first use
// to the end of the process.
#pragma once

#include <functional>

#include "base/error.h"
#include "common/event/event.h"

namespace qv::frontevent {

inline constexpr event::EventType GUI_CLICK_SETTINGS = 0;
inline constexpr event::EventType GUI_CLICK_QUIT = 1;
inline constexpr event::EventType GUI_CLICK_CONNECT = 2;
inline constexpr event::EventType GUI_CLICK_DISCONNECT = 3;
inline constexpr event::EventType WEBUI_ERROR = 4;

// The process-wide GUI loop.
event::EventLoop& Loop();

// Senders; each returns once the loop has taken the event (Event_WEBUI_ERROR
// only once its listener, which runs inside the loop, has returned).
void Event_GUI_CLICK_SETTINGS();
void Event_GUI_CLICK_QUIT();
void Event_GUI_CLICK_CONNECT();
void Event_GUI_CLICK_DISCONNECT();
// No error (an empty one) travels as an empty Arg, which calls nothing.
void Event_WEBUI_ERROR(Error err);

// ModeAsync listeners of the four clicks.
void ListenOn_GUI_CLICK_SETTINGS(std::function<void()> handler);
void ListenOn_GUI_CLICK_QUIT(std::function<void()> handler);
void ListenOn_GUI_CLICK_CONNECT(std::function<void()> handler);
void ListenOn_GUI_CLICK_DISCONNECT(std::function<void()> handler);
// A ModeSync listener: it runs inside the loop and holds up its senders,
// which is fine for the one it serves, the client's exit.
void ListenOn_WEBUI_ERROR(std::function<void(Error)> handler);

}  // namespace qv::frontevent
