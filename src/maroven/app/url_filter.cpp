#include "maroven/app/url_filter.h"

#include <QEvent>
#include <QFileOpenEvent>
#include <QUrl>

#include "maroven/invite_link.h"

namespace maroven {

OpenUrlFilter::OpenUrlFilter(std::function<void(const QString&)> on_link, QObject* parent)
    : QObject(parent), on_link_(std::move(on_link)) {}

bool OpenUrlFilter::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::FileOpen) {
    const QUrl url = static_cast<QFileOpenEvent*>(event)->url();
    if (url.scheme().compare(QLatin1String(SCHEME), Qt::CaseInsensitive) == 0) {
      // Fully encoded, so no escape in the query is decoded before the strict parser sees it.
      if (on_link_) on_link_(url.toString(QUrl::FullyEncoded));
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace maroven
