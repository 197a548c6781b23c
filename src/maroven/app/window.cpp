/*
 * Builds the three pages of a stacked widget in the order of PAGES and connects their buttons to
 * handlers. Sign-up, folder preview, adding a folder and sync go through runner_: the first lambda
 * runs on a worker, the second on the GUI thread, and it reads the value with an any_cast to the
 * type the controller call returns. The timer runs only while the status page is shown. busy_
 * keeps sync runs from overlapping. closeEvent sets stop_, which the running workers poll.
 */
#include "maroven/app/window.h"

#include <QCloseEvent>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "maroven/sync_result.h"

namespace maroven {
namespace {

// Must follow the order in which the constructor calls column(), since page names map to stack
// indices.
const QStringList PAGES = {"signup", "folders", "status"};

QString q(const std::string& s) { return QString::fromStdString(s); }

// The page is parented to the stack, and the layout reparents each widget to the page; the stretch
// keeps the widgets at the top.
QWidget* column(QStackedWidget* stack, std::initializer_list<QWidget*> widgets) {
  auto* page = new QWidget(stack);
  auto* layout = new QVBoxLayout(page);
  for (QWidget* w : widgets) layout->addWidget(w);
  layout->addStretch();
  stack->addWidget(page);
  return page;
}

// Returns the same pointer so that naming can be nested inside a widget list.
template <typename W>
W* named(W* w, const char* name) {
  w->setObjectName(name);
  return w;
}

QLabel* wrapped(QLabel* label) {
  label->setWordWrap(true);
  return label;
}

}  // namespace

// An empty runner falls back to default_runner.
MarovenWindow::MarovenWindow(AppController& controller, Runner runner,
                             FolderChooser choose_folder, Confirm confirm,
                             InviteParser parse_invite)
    : controller_(controller),
      runner_(runner ? std::move(runner) : Runner(default_runner)),
      choose_folder_(std::move(choose_folder)),
      confirm_(std::move(confirm)),
      parse_invite_(std::move(parse_invite)) {
  // The default dialogs use this window as their parent.
  if (!choose_folder_)
    choose_folder_ = [this] { return QFileDialog::getExistingDirectory(this, "Choose a folder"); };
  if (!parse_invite_) parse_invite_ = [](const std::string& url) { return parse(url); };
  if (!confirm_)
    confirm_ = [this](const QString& question) {
      return QMessageBox::question(this, "Maroven", question, QMessageBox::Yes | QMessageBox::No) ==
             QMessageBox::Yes;
    };
  setWindowTitle("Maroven");
  stack_ = new QStackedWidget(this);
  setCentralWidget(stack_);

  // Widgets are made without a parent here; column() gives them one.
  key_edit_ = named(new QLineEdit, "keyEdit");
  key_edit_->setPlaceholderText("HK1....");
  email_edit_ = named(new QLineEdit, "emailEdit");
  email_edit_->setPlaceholderText("name@yourfirm.com");
  sign_up_button_ = named(new QPushButton("Sign up"), "signUpButton");
  sign_up_error_ = wrapped(named(new QLabel, "signUpError"));
  column(stack_, {new QLabel("Enter the sign-up key from IT and your work email."), key_edit_,
                  email_edit_, sign_up_button_, sign_up_error_});

  folder_list_ = named(new QListWidget, "folderList");
  auto* add = named(new QPushButton("Add folder..."), "addFolderButton");
  auto* remove = named(new QPushButton("Remove"), "removeFolderButton");
  folder_message_ = wrapped(named(new QLabel, "folderMessage"));
  auto* done = named(new QPushButton("Done"), "doneButton");
  column(stack_,
         {wrapped(new QLabel("Choose the folders Maroven should keep in sync with your firm's server.")),
          folder_list_, add, remove, folder_message_, done});

  status_label_ = wrapped(named(new QLabel, "statusLabel"));
  progress_label_ = named(new QLabel, "progressLabel");
  sync_now_button_ = named(new QPushButton("Sync now"), "syncNowButton");
  auto* change = named(new QPushButton("Change folders"), "changeFoldersButton");
  column(stack_, {status_label_, progress_label_, sync_now_button_, change});

  // The timer is only configured here; show_page starts it.
  timer_.setInterval(SYNC_INTERVAL_MS);
  connect(&timer_, &QTimer::timeout, this, &MarovenWindow::start_sync);
  connect(sign_up_button_, &QPushButton::clicked, this, &MarovenWindow::on_sign_up);
  connect(add, &QPushButton::clicked, this, &MarovenWindow::on_add_folder);
  connect(remove, &QPushButton::clicked, this, &MarovenWindow::on_remove_folder);
  connect(done, &QPushButton::clicked, this, &MarovenWindow::on_done);
  connect(change, &QPushButton::clicked, this, [this] { show_page("folders"); });
  connect(sync_now_button_, &QPushButton::clicked, this, &MarovenWindow::start_sync);
  // progress is emitted on a worker thread, so this connection to the window is queued and the
  // label changes on the GUI thread.
  connect(this, &MarovenWindow::progress, this, [this](qint64 d, qint64 t) {
    progress_label_->setText(q(progress_text(d, t)));
  });

  show_page(q(controller_.page()));
}

// An index outside the list yields an empty string.
QString MarovenWindow::current_page() const { return PAGES.value(stack_->currentIndex()); }

void MarovenWindow::show_page(const QString& name) {
  int index = PAGES.indexOf(name);
  // An unknown name changes nothing.
  if (index < 0) return;
  stack_->setCurrentIndex(index);
  refill_folders();
  if (name == "status") {
    status_label_->setText(q(controller_.status_line()));
    // Restarting also pushes back a run that was already due.
    timer_.start();  // the next automatic run comes a full interval from now
  } else {
    timer_.stop();
  }
}

void MarovenWindow::refill_folders() {
  folder_list_->clear();
  auto s = controller_.settings();
  if (!s) return;
  for (const Folder& f : s->folders) {
    // The item text is the folder label that on_remove_folder later passes to the controller; the
    // path shows only as a tooltip.
    auto* item = new QListWidgetItem(q(f.label), folder_list_);
    item->setToolTip(q(f.path));
  }
}

void MarovenWindow::on_sign_up() {
  QString key = key_edit_->text().trimmed();
  QString email = email_edit_->text().trimmed();
  if (key.isEmpty() || email.isEmpty()) {
    sign_up_error_->setText("Enter both the key and your email.");
    return;
  }
  // The button stays disabled until the done callback runs, so only one sign-up runs at a time.
  sign_up_button_->setEnabled(false);
  sign_up_error_->setText("Finish signing in in your browser. This window will move on by itself.");
  runner_(
      [this, key = key.toStdString(), email = email.toStdString()]() -> std::any {
        return controller_.sign_up(key, email, [this] { return stop_requested(); });
      },
      [this](const Outcome& o) {
        sign_up_button_->setEnabled(true);
        // A null pointer means no value of this type, as when the work threw; a held nullopt means
        // success, and a held string is the controller's sentence.
        const auto* result = std::any_cast<std::optional<std::string>>(&o.value);
        if (o.failed() || !result) {
          sign_up_error_->setText("Sign-up did not finish. Try again.");
        } else if (*result) {
          sign_up_error_->setText(q(**result));
        } else {
          key_edit_->clear();
          sign_up_error_->clear();
          show_page(q(controller_.page()));
        }
      });
}

void MarovenWindow::on_add_folder() {
  // An empty path means the chooser was cancelled.
  QString path = choose_folder_();
  if (path.isEmpty()) return;
  std::string p = path.toStdString();
  // Preview runs on a worker, the question is asked on the GUI thread, and only a yes starts
  // add_folder on a second worker.
  runner_([this, p]() -> std::any { return controller_.preview_folder(p); },
          [this, p](const Outcome& o) {
            const auto* preview = std::any_cast<Preview>(&o.value);
            if (o.failed() || !preview) {
              folder_message_->setText("Could not check that folder. Try again.");
              return;
            }
            if (preview->error) {
              folder_message_->setText(q(*preview->error));
              return;
            }
            QString question = "Add \"" + q(preview->folder->label) + "\" (" + q(preview->text) +
                               ")? Its files will be copied to your firm's Maroven server.";
            if (!confirm_(question)) return;
            runner_([this, p]() -> std::any { return controller_.add_folder(p); },
                    [this](const Outcome& added) {
                      const auto* text = std::any_cast<std::optional<std::string>>(&added.value);
                      // A sentence from add_folder is shown and anything else clears the message;
                      // the list is refilled either way.
                      if (!added.failed() && text && *text)
                        folder_message_->setText(q(**text));
                      else
                        folder_message_->clear();
                      refill_folders();
                    });
          });
}

void MarovenWindow::on_remove_folder() {
  QListWidgetItem* item = folder_list_->currentItem();
  if (!item) return;
  // Runs directly on the GUI thread and does not go through the runner.
  controller_.remove_folder(item->text().toStdString());
  refill_folders();
  folder_message_->clear();
}

void MarovenWindow::on_done() {
  // With no folders chosen, Done stays on this page.
  if (folder_list_->count() > 0) show_page("status");
}

void MarovenWindow::start_sync() {
  // A timer tick or click during a run is ignored, not queued.
  if (busy_) return;
  busy_ = true;
  sync_now_button_->setEnabled(false);
  runner_(
      [this]() -> std::any {
        return controller_.sync([this] { return stop_requested(); },
                                [this](int64_t d, int64_t t) { emit progress(d, t); });
      },
      [this](const Outcome& o) {
        busy_ = false;
        sync_now_button_->setEnabled(true);
        const auto* result = std::any_cast<SyncResult>(&o.value);
        if (o.failed() || !result) {
          status_label_->setText("Sync did not finish. Maroven will try again later.");
          return;
        }
        // Only an ok run changes the progress label; otherwise it keeps its last text.
        if (result->state == "ok") progress_label_->setText("Up to date");
        // When the controller is back on sign-up after the run, that page is shown with the run's
        // message.
        if (controller_.page() == "signup") {
          show_page("signup");
          sign_up_error_->setText(q(result->message));
        } else {
          status_label_->setText(q(controller_.status_line()));
        }
      });
}

bool MarovenWindow::apply_invite(const QString& url) {
  // A link that does not parse returns false and changes nothing.
  auto invite = parse_invite_(url.toStdString());
  if (!invite) return false;
  // Once signed up, a link is not applied; the note appears only while the status page is visible.
  if (controller_.page() != "signup") {
    if (current_page() == "status") status_label_->setText("Maroven is already set up on this computer.");
    return false;
  }
  show_page("signup");
  key_edit_->setText(q(invite->key));
  email_edit_->setText(q(invite->email));
  sign_up_error_->clear();
  sign_up_button_->setFocus();
  return true;
}

void MarovenWindow::bring_to_front() {
  // Clears only the minimized bit and keeps the other state flags.
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  show();
  raise();
  activateWindow();
}

void MarovenWindow::closeEvent(QCloseEvent* event) {
  // Running sign-up and sync work stop at their next stop_requested check; the close is accepted
  // without waiting for them.
  stop_.store(true);
  timer_.stop();
  event->accept();
}

}  // namespace maroven
