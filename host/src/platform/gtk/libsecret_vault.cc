/*
 * Keeps named secrets in the desktop's secret service, without blocking the main loop. lookup()
 * and store() both go through reach_service(), which connects under a time limit, and then start a
 * second asynchronous call on the service they were given. The caller's `done` moves along this
 * chain, first inside the lambda and then in a heap copy that the last callback frees, and it gets
 * one result, whether the chain ends in success or at an earlier error.
 */
#include "platform/gtk/libsecret_vault.h"

#include <libsecret/secret.h>

#include <memory>
#include <utility>

namespace orvel {
namespace {

// Reaching the service: the callback, the cancellable that the time limit trips, and the
// time limit itself. The limit covers only getting an answer from the secret service (its
// session opened); what the service then does may include a prompt of the desktop's own
// (create or unlock the keyring), which waits for the member as long as they take.
struct Reach {
  std::function<void(Result<SecretService*>)> done;
  // Created before the constructor body starts the timer, so the timer always has something to
  // cancel.
  GCancellable* cancellable = g_cancellable_new();
  guint timeout = 0;

  Reach(std::function<void(Result<SecretService*>)> d, int timeout_ms) : done(std::move(d)) {
    timeout = g_timeout_add(static_cast<guint>(timeout_ms), timeout_cb, this);
  }
  ~Reach() {
    if (timeout != 0) g_source_remove(timeout);
    g_object_unref(cancellable);
  }
  static gboolean timeout_cb(gpointer data) {
    auto* reach = static_cast<Reach*>(data);
    // Returning G_SOURCE_REMOVE destroys the source, so the id is cleared to keep the destructor
    // from removing it a second time.
    reach->timeout = 0;
    g_cancellable_cancel(reach->cancellable);
    return G_SOURCE_REMOVE;
  }
};

// Takes ownership of `error` and frees it, so callers must not use it afterwards. A cancelled call
// is worded as a timeout, since the time limit is what trips the cancellable.
std::string error_text(GError* error, const char* what) {
  std::string text = error == nullptr ? "unknown error"
                     : g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)
                         ? "no secret service answered in time"
                         : error->message;
  if (error != nullptr) g_error_free(error);
  return std::string(what) + ": " + text;
}

// Gets the session's secret service with a session opened on it, or an error when none
// answers within `timeout_ms`. `done` runs on the main thread and owns a reference to the
// service it is given.
void reach_service(int timeout_ms, std::function<void(Result<SecretService*>)> done) {
  // Owned by the pending call: the callback takes it into a unique_ptr, which stops the timer and
  // drops the cancellable on either outcome. A timeout does not call `done` itself; it cancels the
  // call, which then finishes here with an error.
  auto* reach = new Reach(std::move(done), timeout_ms);
  secret_service_get(
      SECRET_SERVICE_OPEN_SESSION, reach->cancellable,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Reach> reach(static_cast<Reach*>(data));
        GError* error = nullptr;
        SecretService* service = secret_service_get_finish(result, &error);
        if (service == nullptr) {
          reach->done(MakeError(error_text(error, "secret service")));
          return;
        }
        // The reference from the finish call passes to `done`, which has to release it.
        reach->done(service);
      },
      reach);
}

// The attributes that find a secret of this program: its "name".
GHashTable* attributes_for(const std::string& name) {
  // The table frees its keys and values with g_free, so both are inserted as copies.
  GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(attributes, g_strdup("name"), g_strdup(name.c_str()));
  return attributes;
}

class LibsecretVault final : public SecretVault {
 public:
  LibsecretVault(std::string identifier, int timeout_ms)
      : schema_name_(identifier + ".Secret"), timeout_ms_(timeout_ms) {
    // The schema name is part of what a lookup matches, so an item that merely has the same "name"
    // under another schema is not found. An identifier "a.b" gives the schema "a.b.Secret".
    schema_ = secret_schema_new(schema_name_.c_str(), SECRET_SCHEMA_NONE, "name",
                                SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
  }
  ~LibsecretVault() override { secret_schema_unref(schema_); }

  void lookup(const std::string& name,
              std::function<void(Result<std::optional<std::string>>)> done) override {
    using Done = std::function<void(Result<std::optional<std::string>>)>;
    SecretSchema* schema = schema_;
    reach_service(timeout_ms_,
                  [schema, name, done = std::move(done)](Result<SecretService*> reached) mutable {
                    if (!reached.ok()) {
                      done(MakeError(reached.error().message));
                      return;
                    }
                    SecretService* service = reached.value();
                    GHashTable* attributes = attributes_for(name);
                    secret_service_lookup(
                        service, schema, attributes, nullptr,
                        [](GObject* source, GAsyncResult* result, gpointer data) {
                          std::unique_ptr<Done> done(static_cast<Done*>(data));
                          GError* error = nullptr;
                          SecretValue* value =
                              secret_service_lookup_finish(SECRET_SERVICE(source), result, &error);
                          // The error is tested before the value because a null value alone is no
                          // failure: it means that nothing is stored under this name, and the
                          // caller gets an empty optional. A stored empty secret gives an optional
                          // holding "" instead.
                          if (error != nullptr) {
                            (*done)(MakeError(error_text(error, "secret lookup")));
                            return;
                          }
                          if (value == nullptr) {
                            (*done)(std::optional<std::string>());
                            return;
                          }
                          gsize length = 0;
                          const gchar* bytes = secret_value_get(value, &length);
                          // Built from the explicit length, so a secret containing NUL bytes comes
                          // back whole. The copy is made before the value that owns the bytes is
                          // released.
                          std::string text(bytes, length);
                          secret_value_unref(value);
                          (*done)(std::optional<std::string>(std::move(text)));
                        },
                        new Done(std::move(done)));
                    // The started operation holds what it still needs, so the references taken
                    // here can be dropped before it finishes.
                    g_hash_table_unref(attributes);
                    g_object_unref(service);
                  });
  }

  void store(const std::string& name, const std::string& label, const std::string& secret,
             std::function<void(Status)> done) override {
    using Done = std::function<void(Status)>;
    SecretSchema* schema = schema_;
    // The strings are captured by value because this runs after store() has returned, when the
    // caller's references may no longer be valid.
    reach_service(timeout_ms_, [schema, name, label, secret,
                                done = std::move(done)](Result<SecretService*> reached) mutable {
      if (!reached.ok()) {
        done(MakeError(reached.error().message));
        return;
      }
      SecretService* service = reached.value();
      GHashTable* attributes = attributes_for(name);
      // The size is passed explicitly, so the secret need not end at a NUL byte.
      SecretValue* value =
          secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
      // No cancellable: a keyring prompt this raises waits for the member's answer.
      secret_service_store(
          service, schema, attributes, SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Done> done(static_cast<Done*>(data));
            GError* error = nullptr;
            // A prompt that the member dismisses also ends here, as a failed store.
            if (!secret_service_store_finish(SECRET_SERVICE(source), result, &error)) {
              (*done)(MakeError(error_text(error, "secret store")));
              return;
            }
            (*done)(Status::Ok());
          },
          new Done(std::move(done)));
      secret_value_unref(value);
      g_hash_table_unref(attributes);
      g_object_unref(service);
    });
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
