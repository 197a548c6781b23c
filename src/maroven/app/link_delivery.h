// How an invite link that arrives while the app runs reaches the window: from a second start
// through the single-instance channel, or from macOS as an open-URL event.
//
// GUI thread only. The window and the server must outlive the connection (main holds all three
// for the life of the event loop).
#pragma once

#include <QString>

namespace maroven {

class InstanceServer;
class MarovenWindow;

// A non-empty text is offered to the sign-up page as an invite link; in every case the window
// comes to the front (a second start without a link only brings it forward).
void receive_link(MarovenWindow& window, const QString& text);

// Connects the server's messages to receive_link on the window.
void route_links(InstanceServer& server, MarovenWindow& window);

}  // namespace maroven
