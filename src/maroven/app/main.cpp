// The desktop program's entry: a self-check run, a hand-over to a copy already running, the
// move out of the disk image, or the window over the controller.
#include <spdlog/spdlog.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "maroven/app/link_delivery.h"
#include "maroven/app/runner.h"
#include "maroven/app/single_instance.h"
#include "maroven/app/url_filter.h"
#include "maroven/app/window.h"
#include "maroven/controller.h"
#include "maroven/install_location.h"
#include "maroven/invite_link.h"
#include "maroven/self_check.h"
#include "maroven/settings.h"
#include "platform/error.h"

namespace {

int smoke_run() {
  try {
    maroven::self_check();
  } catch (const platform::Error& e) {
    std::printf("Maroven smoke failed (%s)\n", e.reason().c_str());
    std::fflush(stdout);
    return 1;
  } catch (const std::exception&) {
    std::printf("Maroven smoke failed (self_check)\n");
    std::fflush(stdout);
    return 1;
  }
  int code;
  {
    maroven::AppController controller(maroven::prepare_app_dir());
    maroven::MarovenWindow window(controller);
    window.show();
    QTimer::singleShot(500, qApp, &QCoreApplication::quit);
    code = QApplication::exec();
    maroven::drain_runner();
  }
  if (code == 0)
    std::printf("Maroven smoke OK\n");
  else
    std::printf("Maroven smoke failed (%d)\n", code);
  std::fflush(stdout);
  return code;
}

// Offers the move out of the download disk image; true when the moved copy has started and
// this process should end. Never stops start-up otherwise.
bool offer_move(const std::string& link) {
  try {
    const auto bundle = maroven::bundle_path();
    if (!maroven::needs_move(bundle)) return false;
    const auto answer = QMessageBox::question(
        nullptr, "Maroven",
        "Maroven is running from the download disk image. Move it to your Applications folder? "
        "It will then keep working after you eject the disk image.",
        QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes) return false;
    const auto destination = maroven::move_to_applications(*bundle);
    maroven::relaunch(destination, link);
    return true;
  } catch (const maroven::MoveError& e) {
    QMessageBox::information(nullptr, "Maroven", QString::fromUtf8(e.what()));
  } catch (const std::exception& e) {
    spdlog::warn("Unexpected error during move ({})", typeid(e).name());
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  bool smoke = false;
  for (size_t i = 1; i < args.size(); ++i) smoke = smoke || args[i] == "--smoke";

  std::unique_ptr<QApplication> own_app;
  if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
    own_app = std::make_unique<QApplication>(argc, argv);

  if (smoke) return smoke_run();

  // A second start hands its link (or nothing, to bring the window forward) to the first.
  const std::optional<std::string> link = maroven::find_link(args);
  const QString link_text = link ? QString::fromStdString(*link) : QString();
  if (maroven::send_to_running(link_text)) return 0;

  if (offer_move(link.value_or(std::string()))) return 0;

  int code;
  {
    maroven::AppController controller(maroven::prepare_app_dir());
    maroven::MarovenWindow window(controller);

    // macOS delivers a link clicked while the app runs as a file-open event.
    maroven::OpenUrlFilter url_filter(
        [&window](const QString& url) { maroven::receive_link(window, url); });
    qApp->installEventFilter(&url_filter);

    maroven::InstanceServer instance_server;
    maroven::route_links(instance_server, window);
    instance_server.listen();  // without the channel the app still runs

    window.show();
    if (link) window.apply_invite(link_text);
    code = QApplication::exec();
    qApp->removeEventFilter(&url_filter);
    // Workers may still hold the controller or the window: let them finish first.
    maroven::drain_runner();
  }
  return code;
}
