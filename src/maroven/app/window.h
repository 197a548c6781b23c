// The desktop app's only window: the sign-up, folders and status pages. It forwards clicks to
// the controller and shows what comes back; slow calls go through the runner, so the window
// never blocks. Touched on the GUI thread only, except stop_requested(), which workers poll.
#pragma once

#include <QMainWindow>
#include <QTimer>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "maroven/app/runner.h"
#include "maroven/controller.h"
#include "maroven/invite_link.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QStackedWidget;

namespace maroven {

inline constexpr int SYNC_INTERVAL_MS = 300000;

using FolderChooser = std::function<QString()>;
using Confirm = std::function<bool(const QString& question)>;
using InviteParser = std::function<std::optional<Invite>(const std::string& url)>;

class MarovenWindow : public QMainWindow {
  Q_OBJECT

 public:
  MarovenWindow(AppController& controller, Runner runner = default_runner,
                FolderChooser choose_folder = {}, Confirm confirm = {},
                InviteParser parse_invite = {});

  bool apply_invite(const QString& url);
  void bring_to_front();
  QString current_page() const;
  bool stop_requested() const { return stop_.load(); }
  void show_page(const QString& name);
  void start_sync();
  bool busy() const { return busy_; }
  QTimer& sync_timer() { return timer_; }

 signals:
  void progress(qint64 done, qint64 total);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void on_sign_up();
  void on_add_folder();
  void on_remove_folder();
  void on_done();
  void refill_folders();

  AppController& controller_;
  Runner runner_;
  FolderChooser choose_folder_;
  Confirm confirm_;
  InviteParser parse_invite_;
  std::atomic<bool> stop_{false};
  bool busy_ = false;
  QTimer timer_;

  QStackedWidget* stack_;
  QLineEdit* key_edit_;
  QLineEdit* email_edit_;
  QPushButton* sign_up_button_;
  QLabel* sign_up_error_;
  QListWidget* folder_list_;
  QLabel* folder_message_;
  QLabel* status_label_;
  QLabel* progress_label_;
  QPushButton* sync_now_button_;
};

}  // namespace maroven
