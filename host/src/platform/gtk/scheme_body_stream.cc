#include "platform/gtk/scheme_body_stream.h"

#include <algorithm>
#include <cstring>

namespace orvel {
namespace {

// How many reads are answered inside one another before the stream yields to the main loop.
// Each level is a few frames of the engine's read callback.
constexpr unsigned kMaxNesting = 32;
// How much of a file is read at once: the engine then takes it in pieces of kSchemeBodyPiece.
constexpr std::size_t kFileBlock = 256 * 1024;

// ---- the result of one read ------------------------------------------------------------

struct OrvelBodyReadResult {
  GObject parent;
  GObject* source;  // the stream, kept alive until the read is delivered
  GAsyncReadyCallback callback;
  gpointer user_data;
  gssize count;  // bytes read, or -1 with `error`
  GError* error;
};

struct OrvelBodyReadResultClass {
  GObjectClass parent;
};

GType orvel_body_read_result_get_type();
void orvel_body_read_result_iface_init(GAsyncResultIface* iface);

G_DEFINE_TYPE_WITH_CODE(OrvelBodyReadResult, orvel_body_read_result, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_ASYNC_RESULT,
                                              orvel_body_read_result_iface_init))

void orvel_body_read_result_finalize(GObject* object) {
  auto* self = reinterpret_cast<OrvelBodyReadResult*>(object);
  g_clear_object(&self->source);
  g_clear_error(&self->error);
  G_OBJECT_CLASS(orvel_body_read_result_parent_class)->finalize(object);
}

void orvel_body_read_result_class_init(OrvelBodyReadResultClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = orvel_body_read_result_finalize;
}

void orvel_body_read_result_init(OrvelBodyReadResult*) {}

gpointer result_user_data(GAsyncResult* result) {
  return reinterpret_cast<OrvelBodyReadResult*>(result)->user_data;
}

GObject* result_source_object(GAsyncResult* result) {
  auto* self = reinterpret_cast<OrvelBodyReadResult*>(result);
  return self->source != nullptr ? G_OBJECT(g_object_ref(self->source)) : nullptr;
}

gboolean result_is_tagged(GAsyncResult*, gpointer) { return FALSE; }

void orvel_body_read_result_iface_init(GAsyncResultIface* iface) {
  iface->get_user_data = result_user_data;
  iface->get_source_object = result_source_object;
  iface->is_tagged = result_is_tagged;
}

// ---- the stream ---------------------------------------------------------------------------

struct OrvelSchemeBodyStream {
  GInputStream parent;
  std::string* body;                    // the whole body, or the block of `file` being handed out
  std::shared_ptr<ReadableFile>* file;  // null for a body held whole
  std::size_t offset;
  unsigned nesting;  // reads being delivered right now, one inside the other
};

struct OrvelSchemeBodyStreamClass {
  GInputStreamClass parent;
};

GType orvel_scheme_body_stream_get_type();

G_DEFINE_TYPE(OrvelSchemeBodyStream, orvel_scheme_body_stream, G_TYPE_INPUT_STREAM)

OrvelSchemeBodyStream* as_body_stream(gpointer stream) {
  return reinterpret_cast<OrvelSchemeBodyStream*>(stream);
}

gssize body_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                 GError** error) {
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  OrvelSchemeBodyStream* self = as_body_stream(stream);
  if (self->file != nullptr && self->offset == self->body->size()) {
    self->body->resize(kFileBlock);
    Result<std::size_t> got = (*self->file)->read(self->body->data(), self->body->size());
    if (!got.ok()) {
      self->body->clear();
      self->offset = 0;
      g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, got.error().message.c_str());
      return -1;
    }
    self->body->resize(*got);
    self->offset = 0;
  }
  std::size_t n = std::min({count, kSchemeBodyPiece, self->body->size() - self->offset});
  std::memcpy(buffer, self->body->data() + self->offset, n);
  self->offset += n;
  return static_cast<gssize>(n);
}

void deliver(OrvelBodyReadResult* result) {
  OrvelSchemeBodyStream* self = as_body_stream(result->source);
  ++self->nesting;
  result->callback(result->source, G_ASYNC_RESULT(result), result->user_data);
  --self->nesting;
}

gboolean deliver_later_cb(gpointer data) {
  deliver(static_cast<OrvelBodyReadResult*>(data));
  return G_SOURCE_REMOVE;
}

// A read is answered at once only from inside the callback of an earlier read, where the
// engine is ready for it; the first read, and every read past the nesting limit, is
// answered on a later turn of the main loop, like any asynchronous read.
void body_read_async(GInputStream* stream, void* buffer, gsize count, int io_priority,
                     GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
  auto* result =
      static_cast<OrvelBodyReadResult*>(g_object_new(orvel_body_read_result_get_type(), nullptr));
  result->source = G_OBJECT(g_object_ref(stream));
  result->callback = callback;
  result->user_data = user_data;
  result->count = body_read(stream, buffer, count, cancellable, &result->error);
  OrvelSchemeBodyStream* self = as_body_stream(stream);
  if (self->nesting > 0 && self->nesting < kMaxNesting) {
    deliver(result);
    g_object_unref(result);
    return;
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, io_priority);
  g_source_set_callback(source, deliver_later_cb, result, g_object_unref);
  g_source_attach(source, g_main_context_get_thread_default());
  g_source_unref(source);
}

gssize body_read_finish(GInputStream*, GAsyncResult* result, GError** error) {
  auto* self = reinterpret_cast<OrvelBodyReadResult*>(result);
  if (self->error != nullptr) {
    g_propagate_error(error, g_error_copy(self->error));
    return -1;
  }
  return self->count;
}

void orvel_scheme_body_stream_finalize(GObject* object) {
  delete as_body_stream(object)->body;
  delete as_body_stream(object)->file;
  G_OBJECT_CLASS(orvel_scheme_body_stream_parent_class)->finalize(object);
}

void orvel_scheme_body_stream_class_init(OrvelSchemeBodyStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = orvel_scheme_body_stream_finalize;
  GInputStreamClass* input = G_INPUT_STREAM_CLASS(klass);
  input->read_fn = body_read;
  input->read_async = body_read_async;
  input->read_finish = body_read_finish;
}

void orvel_scheme_body_stream_init(OrvelSchemeBodyStream* self) {
  self->body = nullptr;
  self->file = nullptr;
  self->offset = 0;
  self->nesting = 0;
}

}  // namespace

GInputStream* scheme_body_stream_new(std::string body) {
  auto* self = static_cast<OrvelSchemeBodyStream*>(
      g_object_new(orvel_scheme_body_stream_get_type(), nullptr));
  self->body = new std::string(std::move(body));
  return G_INPUT_STREAM(self);
}

GInputStream* scheme_body_stream_new_from_file(std::shared_ptr<ReadableFile> file) {
  auto* self = static_cast<OrvelSchemeBodyStream*>(
      g_object_new(orvel_scheme_body_stream_get_type(), nullptr));
  self->body = new std::string();
  self->body->reserve(kFileBlock);
  self->file = new std::shared_ptr<ReadableFile>(std::move(file));
  return G_INPUT_STREAM(self);
}

}  // namespace orvel
