/*
 * Starts children through GSubprocess and drives their pipes with asynchronous GIO calls. Launch
 * sets up the environment and the child's hook, then starts one read per output stream and one
 * wait; each completion callback either starts the next read or marks its part as ended. Writes go
 * through a queue that sends one entry at a time. The handle and the pending calls share one
 * reference-counted state, so dropping the handle leaves the reads, the wait and the exit report
 * running. A separate function finds the folder of the running executable.
 */
#include "platform/gtk/gio_child_launcher.h"

#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>

#include "platform/engine_environment.h"

namespace orvel {
namespace {

constexpr gsize kReadChunk = 64 * 1024;

// Runs in the child between fork and exec (async-signal-safe calls only). The child leads a
// process group of its own, so that ending it also ends what it started; and it is killed
// when the program ends, however the program ends.
void child_setup_cb(gpointer parent) {
  setpgid(0, 0);
  // Set before the parent check: a parent that ends earlier is caught by the check, one that ends
  // later by the signal. The kernel ties the signal to the thread that forked, so Launch belongs
  // on a thread that lasts as long as the program.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The program may have ended between fork and prctl.
  if (getppid() != static_cast<pid_t>(reinterpret_cast<std::intptr_t>(parent))) _exit(127);
}

// The state of one child, shared by the handle the plug-in holds and the pending I/O
// callbacks (each holds a reference), so that neither outlives the other's needs.
struct ChildState {
  GSubprocess* process = nullptr;
  GCancellable* cancel = nullptr;
  ChildEvents events;
  int pid = 0;
  int open_streams = 2;  // stdout and stderr, until their end
  // Also set when the wait failed, so that the exit is still reported.
  bool waited = false;
  bool exited = false;  // the exit has been reported
  ChildExit exit;
  struct PendingWrite {
    GBytes* bytes;
    std::function<void(Status)> done;
  };
  // The front entry is the one being written; it stays queued until write_done_cb because GIO
  // reads from its bytes meanwhile.
  std::deque<PendingWrite> writes;
  bool writing = false;

  ~ChildState() {
    for (auto& w : writes) g_bytes_unref(w.bytes);
    g_object_unref(cancel);
    g_object_unref(process);
  }
};

using StateRef = std::shared_ptr<ChildState>;

// One per stream, reused for each of its reads and deleted at the stream's end. The stream pointer
// is borrowed from the process, which the state reference keeps alive.
struct ReadContext {
  StateRef state;
  GInputStream* stream;
  bool is_stdout;
};

// Called at the end of each stream and of the wait; whichever comes last reports. If the wait
// finishes while stdout is still open, open_streams is 1 and nothing happens; the end of stdout
// makes it 0 and the exit goes out. A descendant that holds a pipe open therefore delays the
// report.
void maybe_report_exit(const StateRef& s) {
  if (s->exited || !s->waited || s->open_streams > 0) return;
  s->exited = true;
  if (s->events.on_exit) s->events.on_exit(s->exit);
}

void read_next(ReadContext* ctx);

void read_done_cb(GObject* source, GAsyncResult* result, gpointer data) {
  auto* ctx = static_cast<ReadContext*>(data);
  GError* error = nullptr;
  GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
  // Its own reference, since the one in ctx goes with the delete below.
  StateRef s = ctx->state;
  if (bytes != nullptr && g_bytes_get_size(bytes) > 0) {
    gsize size = 0;
    auto* p = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string piece(p, size);
    g_bytes_unref(bytes);
    auto& sink = ctx->is_stdout ? s->events.on_stdout : s->events.on_stderr;
    if (sink) sink(std::move(piece));
    // The next read starts only after the sink has returned, so a stream has one read pending at a
    // time and its pieces stay in order.
    read_next(ctx);
    return;
  }
  if (bytes != nullptr) g_bytes_unref(bytes);
  if (error != nullptr) {
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) && s->events.on_error) {
      s->events.on_error(std::string("reading the child's output failed: ") + error->message);
    }
    g_error_free(error);
  }
  // End of this stream.
  delete ctx;
  // A read error counts as the end of the stream too; otherwise the exit would never be reported.
  s->open_streams--;
  maybe_report_exit(s);
}

void read_next(ReadContext* ctx) {
  g_input_stream_read_bytes_async(ctx->stream, kReadChunk, G_PRIORITY_DEFAULT, ctx->state->cancel,
                                  read_done_cb, ctx);
}

void wait_done_cb(GObject* source, GAsyncResult* result, gpointer data) {
  auto* holder = static_cast<StateRef*>(data);
  StateRef s = *holder;
  delete holder;
  GError* error = nullptr;
  if (!g_subprocess_wait_finish(G_SUBPROCESS(source), result, &error)) {
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) && s->events.on_error) {
      s->events.on_error(std::string("waiting for the child failed: ") + error->message);
    }
    g_error_free(error);
  } else if (g_subprocess_get_if_exited(s->process)) {
    s->exit.code = g_subprocess_get_exit_status(s->process);
  } else if (g_subprocess_get_if_signaled(s->process)) {
    s->exit.signal = g_subprocess_get_term_sig(s->process);
  }
  // After a failed wait both fields of the exit are empty.
  s->waited = true;
  maybe_report_exit(s);
}

void write_next(const StateRef& s);

void write_done_cb(GObject* source, GAsyncResult* result, gpointer data) {
  auto* holder = static_cast<StateRef*>(data);
  StateRef s = *holder;
  delete holder;
  GError* error = nullptr;
  gsize written = 0;
  gboolean ok = g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, &written, &error);
  // The entry leaves the queue and writing is cleared before done runs, because done may call
  // Write again. That call can then start the next write itself, and the write_next below finds
  // writing set and returns.
  ChildState::PendingWrite w = std::move(s->writes.front());
  s->writes.pop_front();
  g_bytes_unref(w.bytes);
  s->writing = false;
  Status status;
  if (!ok) {
    status = MakeError(std::string("writing to the child's standard input failed: ") +
                       (error != nullptr ? error->message : "unknown error"));
  }
  if (error != nullptr) g_error_free(error);
  if (w.done) w.done(status);
  write_next(s);
}

// Does nothing while a write is in flight or the queue is empty, so it can be called after every
// push and every completion. A GIO stream accepts only one pending operation at a time.
void write_next(const StateRef& s) {
  if (s->writing || s->writes.empty()) return;
  s->writing = true;
  GOutputStream* in = g_subprocess_get_stdin_pipe(s->process);
  gsize size = 0;
  const void* data = g_bytes_get_data(s->writes.front().bytes, &size);
  g_output_stream_write_all_async(in, data, size, G_PRIORITY_DEFAULT, nullptr, write_done_cb,
                                  new StateRef(s));
}

class GioChildProcess final : public ChildProcess {
 public:
  explicit GioChildProcess(StateRef state) : state_(std::move(state)) {}

  int pid() const override { return state_->pid; }

  void Write(std::string bytes, std::function<void(Status)> done) override {
    if (state_->exited || state_->waited) {
      if (done) done(MakeError("the child process " + std::to_string(state_->pid) + " has ended"));
      return;
    }
    // The string moves to the heap and the GBytes points into it, freeing it with the last
    // reference; the bytes themselves need no second copy.
    auto* copy = new std::string(std::move(bytes));
    GBytes* b = g_bytes_new_with_free_func(
        copy->data(), copy->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, copy);
    state_->writes.push_back({b, std::move(done)});
    write_next(state_);
  }

  Status Kill() override {
    // Once the child has been waited for, its pid may belong to another process.
    if (state_->waited) {
      return MakeError("the child process " + std::to_string(state_->pid) + " has ended");
    }
    // The whole group first (what the child started), then the child itself in case it left
    // the group.
    ::kill(-state_->pid, SIGKILL);
    // ESRCH means the child is already gone, which counts as success. The exit itself arrives
    // later, through wait_done_cb.
    if (::kill(state_->pid, SIGKILL) != 0 && errno != ESRCH) {
      return MakeError("kill " + std::to_string(state_->pid) + ": " + std::strerror(errno));
    }
    return {};
  }

 private:
  StateRef state_;
};

}  // namespace

GioChildLauncher::GioChildLauncher() {
  // A write to the standard input of a child that has ended must fail with an error, not
  // end the program.
  struct sigaction current {};
  // Only the default action is replaced; a handler installed elsewhere stays.
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    signal(SIGPIPE, SIG_IGN);
  }
}

Result<std::unique_ptr<ChildProcess>> GioChildLauncher::Launch(const ChildSpec& spec,
                                                               ChildEvents events) {
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                    G_SUBPROCESS_FLAGS_STDERR_PIPE));
  // Removed before spec.env is applied, so a caller can still give the child one of these names on
  // purpose.
  for (const std::string& name : engine_environment_names()) {
    g_subprocess_launcher_unsetenv(launcher, name.c_str());
  }
  for (const auto& [name, value] : spec.env) {
    g_subprocess_launcher_setenv(launcher, name.c_str(), value.c_str(), TRUE);
  }
  g_subprocess_launcher_set_child_setup(
      launcher, child_setup_cb, reinterpret_cast<gpointer>(static_cast<std::intptr_t>(getpid())),
      nullptr);
  // The pointers borrow from spec, and the list must end with a null.
  std::vector<const char*> argv;
  argv.push_back(spec.program.c_str());
  for (const std::string& a : spec.args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  GError* error = nullptr;
  GSubprocess* process = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
  g_object_unref(launcher);
  if (process == nullptr) {
    std::string text = "failed to start " + spec.program + ": " +
                       (error != nullptr ? error->message : "unknown error");
    if (error != nullptr) g_error_free(error);
    return MakeError(text);
  }

  auto state = std::make_shared<ChildState>();
  state->process = process;
  state->cancel = g_cancellable_new();
  state->events = std::move(events);
  const char* id = g_subprocess_get_identifier(process);
  state->pid = id != nullptr ? std::atoi(id) : 0;

  // Each of the three calls holds its own reference to the state, and maybe_report_exit needs all
  // three to have ended.
  read_next(new ReadContext{state, g_subprocess_get_stdout_pipe(process), true});
  read_next(new ReadContext{state, g_subprocess_get_stderr_pipe(process), false});
  g_subprocess_wait_async(process, nullptr, wait_done_cb, new StateRef(state));
  return std::unique_ptr<ChildProcess>(std::make_unique<GioChildProcess>(state));
}

Result<std::string> ProgramDirectory() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return MakeError(std::string("find the program's folder: ") + std::strerror(errno));
  // readlink writes no terminating null, so the length comes from its result.
  std::string path(buf, static_cast<std::size_t>(n));
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return MakeError("find the program's folder: " + path);
  // "/opt/app/bin" gives "/opt/app"; "/app" has its slash at 0 and gives "/" instead of an empty
  // string.
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace orvel
