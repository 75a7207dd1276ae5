/*
 * Sends desktop notifications without making the caller wait. show() queues a job; the pool's
 * thread takes it, calls send() and passes the resulting status to `done`, which therefore runs on
 * that thread and not on the caller's.
 */
#include "platform/gtk/libnotify_notifier.h"

#include <libnotify/notify.h>

namespace orvel {
namespace {

struct Job {
  DesktopNotification n;
  std::function<void(Status)> done;
};

class LibnotifyNotifier final : public Notifier {
 public:
  LibnotifyNotifier(std::string app_name, std::string desktop_entry)
      : app_name_(std::move(app_name)), desktop_entry_(std::move(desktop_entry)) {
    // One worker: the service's calls block, and notifications keep their order.
    pool_ = g_thread_pool_new(run_cb, this, 1, FALSE, nullptr);
  }
  ~LibnotifyNotifier() override {
    // The flags mean that queued jobs are still carried out and waited for, so no job uses this
    // object after it is gone. Only then can libnotify be shut down.
    g_thread_pool_free(pool_, FALSE, TRUE);
    if (notify_is_initted()) notify_uninit();
  }

  void show(DesktopNotification n, std::function<void(Status)> done) override {
    g_thread_pool_push(pool_, new Job{std::move(n), std::move(done)}, nullptr);
  }

 private:
  static void run_cb(gpointer data, gpointer user) {
    std::unique_ptr<Job> job(static_cast<Job*>(data));
    Status s = static_cast<LibnotifyNotifier*>(user)->send(job->n);
    if (job->done) job->done(s);
  }

  Status send(const DesktopNotification& n) {
    // Connecting is left to the first notification; if it fails, the next one tries again.
    if (!notify_is_initted() && !notify_init(app_name_.c_str())) {
      return MakeError("the notification service cannot be reached");
    }
    NotifyNotification* note = notify_notification_new(
        n.title.c_str(), n.body.empty() ? nullptr : n.body.c_str(), nullptr);
    // The new variant is floating and the notification takes it over, so it is not released here.
    notify_notification_set_hint(note, "desktop-entry",
                                 g_variant_new_string(desktop_entry_.c_str()));
    GError* error = nullptr;
    gboolean shown = notify_notification_show(note, &error);
    g_object_unref(note);
    // A failure may come without error details, hence the null checks.
    if (!shown) {
      std::string text = error != nullptr ? error->message : "unknown error";
      if (error != nullptr) g_error_free(error);
      return MakeError("the notification service refused: " + text);
    }
    return {};
  }

  std::string app_name_;
  std::string desktop_entry_;
  GThreadPool* pool_;
};

}  // namespace

std::unique_ptr<Notifier> make_libnotify_notifier(std::string app_name, std::string desktop_entry) {
  return std::make_unique<LibnotifyNotifier>(std::move(app_name), std::move(desktop_entry));
}

}  // namespace orvel
