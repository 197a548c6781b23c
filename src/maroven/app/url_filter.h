// The application-wide event filter through which macOS hands a clicked maroven: link to the
// running app (a file-open event carrying the URL).
//
// Install it on the application object and keep it alive as long as the window it feeds. It
// runs on the GUI thread; the link text is passed on whole and never logged.
#pragma once

#include <QObject>
#include <QString>
#include <functional>

namespace maroven {

class OpenUrlFilter : public QObject {
 public:
  // on_link receives the whole URL text of every file-open event whose scheme is "maroven"
  // (any case); those events are consumed, every other event passes on.
  explicit OpenUrlFilter(std::function<void(const QString& url)> on_link,
                         QObject* parent = nullptr);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::function<void(const QString&)> on_link_;
};

}  // namespace maroven
