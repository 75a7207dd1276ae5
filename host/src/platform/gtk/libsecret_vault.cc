#include "platform/gtk/libsecret_vault.h"

#include <libsecret/secret.h>

namespace orvel {
namespace {

// One call in flight: the callback, the cancellable that the timeout trips, and the timeout.
template <typename Done>
struct Call {
  Done done;
  GCancellable* cancellable = g_cancellable_new();
  guint timeout = 0;

  explicit Call(Done d, int timeout_ms) : done(std::move(d)) {
    timeout = g_timeout_add(static_cast<guint>(timeout_ms), timeout_cb, this);
  }
  ~Call() {
    if (timeout != 0) g_source_remove(timeout);
    g_object_unref(cancellable);
  }
  static gboolean timeout_cb(gpointer data) {
    auto* call = static_cast<Call*>(data);
    call->timeout = 0;
    g_cancellable_cancel(call->cancellable);
    return G_SOURCE_REMOVE;
  }
};

std::string error_text(GError* error, const char* what) {
  std::string text = error == nullptr ? "unknown error"
                     : g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)
                         ? "no secret service answered in time"
                         : error->message;
  if (error != nullptr) g_error_free(error);
  return std::string(what) + ": " + text;
}

class LibsecretVault final : public SecretVault {
 public:
  LibsecretVault(std::string identifier, int timeout_ms)
      : schema_name_(identifier + ".Secret"), timeout_ms_(timeout_ms) {
    schema_ = secret_schema_new(schema_name_.c_str(), SECRET_SCHEMA_NONE, "name",
                                SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
  }
  ~LibsecretVault() override { secret_schema_unref(schema_); }

  void lookup(const std::string& name,
              std::function<void(Result<std::optional<std::string>>)> done) override {
    using Lookup = Call<std::function<void(Result<std::optional<std::string>>)>>;
    auto* call = new Lookup(std::move(done), timeout_ms_);
    secret_password_lookup(
        schema_, call->cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Lookup> call(static_cast<Lookup*>(data));
          GError* error = nullptr;
          gchar* secret = secret_password_lookup_finish(result, &error);
          if (error != nullptr) {
            call->done(MakeError(error_text(error, "secret lookup")));
            return;
          }
          if (secret == nullptr) {
            call->done(std::optional<std::string>());
            return;
          }
          std::string value(secret);
          secret_password_free(secret);
          call->done(std::optional<std::string>(std::move(value)));
        },
        call, "name", name.c_str(), nullptr);
  }

  void store(const std::string& name, const std::string& label, const std::string& secret,
             std::function<void(Status)> done) override {
    using Store = Call<std::function<void(Status)>>;
    auto* call = new Store(std::move(done), timeout_ms_);
    secret_password_store(
        schema_, SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), call->cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Store> call(static_cast<Store*>(data));
          GError* error = nullptr;
          if (!secret_password_store_finish(result, &error)) {
            call->done(MakeError(error_text(error, "secret store")));
            return;
          }
          call->done(Status::Ok());
        },
        call, "name", name.c_str(), nullptr);
  }

 private:
  std::string schema_name_;
  int timeout_ms_;
  SecretSchema* schema_;
};

}  // namespace

std::unique_ptr<SecretVault> make_libsecret_vault(std::string identifier, int timeout_ms) {
  return std::make_unique<LibsecretVault>(std::move(identifier), timeout_ms);
}

}  // namespace orvel
