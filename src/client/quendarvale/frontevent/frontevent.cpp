/*
 * Wraps each GUI signal in an event and posts it to one process-wide loop, where the handlers
 * registered here receive it. Clicks carry no payload and go to asynchronous listeners; the
 * dashboard's failure carries an Error and is handled synchronously. A sender and its listener
 * meet only through the event type, so both must use the same constant.
 */
#include "client/quendarvale/frontevent/frontevent.h"

#include <utility>

namespace qv::frontevent {

namespace {

void Send(event::EventType typ, std::any arg = {}) {
  Loop().NewEvent(std::make_shared<event::Event>(event::Event{typ, std::move(arg)}));
}

// Adapts a handler without parameters to the listener's signature by ignoring the event's
// argument.
void ListenClick(event::EventType typ, std::function<void()> handler) {
  Loop().Listen(std::make_shared<event::EventListener>(event::EventListener{
      typ, [handler = std::move(handler)](const std::any&) { handler(); }, event::ModeAsync}));
}

}  // namespace

event::EventLoop& Loop() {
  // Never destroyed: tasks may still send while the process ends.
  static event::EventLoop* loop = event::NewEventLoop().release();
  return *loop;
}

void Event_GUI_CLICK_SETTINGS() { Send(GUI_CLICK_SETTINGS); }
void Event_GUI_CLICK_QUIT() { Send(GUI_CLICK_QUIT); }
void Event_GUI_CLICK_CONNECT() { Send(GUI_CLICK_CONNECT); }
void Event_GUI_CLICK_DISCONNECT() { Send(GUI_CLICK_DISCONNECT); }

void Event_WEBUI_ERROR(Error err) {
  if (err) {
    Send(WEBUI_ERROR, std::move(err));
  } else {
    Send(WEBUI_ERROR);
  }
}

void ListenOn_GUI_CLICK_SETTINGS(std::function<void()> handler) { ListenClick(GUI_CLICK_SETTINGS, std::move(handler)); }
void ListenOn_GUI_CLICK_QUIT(std::function<void()> handler) { ListenClick(GUI_CLICK_QUIT, std::move(handler)); }
void ListenOn_GUI_CLICK_CONNECT(std::function<void()> handler) { ListenClick(GUI_CLICK_CONNECT, std::move(handler)); }
void ListenOn_GUI_CLICK_DISCONNECT(std::function<void()> handler) {
  ListenClick(GUI_CLICK_DISCONNECT, std::move(handler));
}

void ListenOn_WEBUI_ERROR(std::function<void(Error)> handler) {
  Loop().Listen(std::make_shared<event::EventListener>(event::EventListener{
      WEBUI_ERROR,
      [handler = std::move(handler)](const std::any& arg) {
        // The pointer form of any_cast gives null for an empty argument, so the handler is skipped
        // instead of an exception being thrown.
        if (auto* err = std::any_cast<Error>(&arg)) handler(*err);
      },
      event::ModeSync}));
}

}  // namespace qv::frontevent
