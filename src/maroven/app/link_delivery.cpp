/*
 * Every link message from the single-instance server goes through receive_link, which offers
 * non-empty text as an invite and raises the window.
 */
#include "maroven/app/link_delivery.h"

#include "maroven/app/single_instance.h"
#include "maroven/app/window.h"

namespace maroven {

void receive_link(MarovenWindow& window, const QString& text) {
  if (!text.isEmpty()) window.apply_invite(text);
  window.bring_to_front();
}

void route_links(InstanceServer& server, MarovenWindow& window) {
  QObject::connect(&server, &InstanceServer::message, &window,
                   [&window](const QString& text) { receive_link(window, text); });
}

}  // namespace maroven
