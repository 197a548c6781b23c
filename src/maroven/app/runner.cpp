#include "maroven/app/runner.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QObject>
#include <QRunnable>
#include <QThreadPool>
#include <mutex>
#include <set>

namespace maroven {
namespace {

// Lives on the GUI thread until its result is delivered; the keep-alive set holds it meanwhile.
class Delivery : public QObject {
 public:
  explicit Delivery(Done done) : done_(std::move(done)) {}
  void deliver(Outcome outcome);

 private:
  Done done_;
};

std::set<Delivery*>& keep_alive() {
  static std::set<Delivery*> set;  // touched on the GUI thread only
  return set;
}

void Delivery::deliver(Outcome outcome) {
  keep_alive().erase(this);
  Done done = std::move(done_);
  deleteLater();
  done(outcome);
}

}  // namespace

void default_runner(Work work, Done done) {
  auto* delivery = new Delivery(std::move(done));
  keep_alive().insert(delivery);
  QThreadPool::globalInstance()->start([delivery, work = std::move(work)]() {
    Outcome outcome;
    try {
      outcome.value = work();
    } catch (...) {
      outcome.failure = std::current_exception();
    }
    QMetaObject::invokeMethod(
        delivery, [delivery, outcome]() { delivery->deliver(outcome); }, Qt::QueuedConnection);
  });
}

void drain_runner() {
  QThreadPool::globalInstance()->waitForDone();
  for (Delivery* d : keep_alive()) delete d;  // also drops its queued delivery
  keep_alive().clear();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace maroven
