// The desktop program's entry: a self-check run, or the window over the controller.
#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "maroven/app/runner.h"
#include "maroven/app/window.h"
#include "maroven/controller.h"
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  bool smoke = false;
  for (size_t i = 1; i < args.size(); ++i) smoke = smoke || args[i] == "--smoke";

  std::unique_ptr<QApplication> own_app;
  if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
    own_app = std::make_unique<QApplication>(argc, argv);

  if (smoke) return smoke_run();

  int code;
  {
    maroven::AppController controller(maroven::prepare_app_dir());
    maroven::MarovenWindow window(controller);
    window.show();
    code = QApplication::exec();
    // Workers may still hold the controller or the window: let them finish first.
    maroven::drain_runner();
  }
  return code;
}
