/*
 * Shows message, open and save dialogs without blocking: each method returns with its dialog still
 * open, and the answer reaches the callback later, from the main loop. GTK must therefore be
 * initialised, and the main loop must run on the calling thread for an answer to arrive. The
 * callback waits in a heap holder that the dialog's response handler frees after calling it. In
 * test builds each method first tries the scripted answer and, when it gets one, returns before
 * creating a dialog.
 */
#include "platform/gtk/gtk_native_dialogs.h"

#include <gtk/gtk.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace orvel {
namespace {

// The program's window for the dialog to stay above: the focused one, else the first shown.
GtkWindow* parent_window() {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l != nullptr; l = l->next) {
    // Skips popup windows such as menus and tooltips, and hidden windows, as neither can serve as
    // a visible parent.
    GtkWindow* w = GTK_WINDOW(l->data);
    if (gtk_window_get_window_type(w) != GTK_WINDOW_TOPLEVEL ||
        !gtk_widget_get_visible(GTK_WIDGET(w)))
      continue;
    if (gtk_window_is_active(w)) {
      found = w;
      break;
    }
    // The loop goes on after this, since a later window may be the active one. With no visible
    // window the result stays null and the dialog opens without a parent.
    if (found == nullptr) found = w;
  }
  // Frees only the list's own cells; the windows in it belong to GTK.
  g_list_free(all);
  return found;
}

// The part after the last slash: "/a/b.txt" gives "b.txt", a bare "b.txt" comes back whole, and
// "/a/" gives an empty name.
std::string basename_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The part before the last slash: "/a/b.txt" gives "/a". "/b.txt" has its slash at 0, where the
// cut would leave nothing, so the root is returned explicitly. A name without a slash gives an
// empty string.
std::string dirname_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Keeps a callback alive after the method that opened the dialog has returned. A signal handler
// carries just one plain pointer, so the callback is moved into this heap object, which the
// response handler deletes.
template <typename T>
struct Pending {
  T done;
};

#if ORVEL_TEST_BUILD
// Answers a dialog from the test folder, or returns false when none is configured.
bool test_answer(const nlohmann::json& shown, nlohmann::json* answer) {
  const char* dir = g_getenv("ORVEL_TEST_DIALOGS");
  if (dir == nullptr || *dir == '\0') return false;
  std::string base(dir);
  std::ofstream(base + "/shown.jsonl", std::ios::app) << shown.dump() << "\n";
  nlohmann::json answers = nlohmann::json::array();
  {
    // The inner block closes the file before it is opened again for writing below.
    std::ifstream in(base + "/answers.json");
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions turned off, a missing or malformed file yields a discarded value that is not
    // an array, so the answer stays null.
    answers = nlohmann::json::parse(text.str(), nullptr, false);
  }
  *answer = nullptr;
  if (answers.is_array() && !answers.empty()) {
    *answer = answers.front();
    // Uses up the answer, so that the next dialog gets the following one: ["/a", null] answers
    // "/a" now and leaves [null] in the file.
    answers.erase(answers.begin());
    std::ofstream(base + "/answers.json", std::ios::trunc) << answers.dump();
  }
  return true;
}

// Calls `fn` from the event loop, as a real dialog's answer would come.
void later(std::function<void()> fn) {
  // Returning G_SOURCE_REMOVE makes the source run once, so the heap copy of the function is
  // called and deleted exactly once.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto* f = static_cast<std::function<void()>*>(data);
        (*f)();
        delete f;
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), nullptr);
}

// Accepts both answer forms: "/a" gives one path, ["/a", "/b"] gives two. Null gives an empty
// list, which callers treat as cancelled, and list entries that are not strings are skipped.
std::vector<std::string> answer_paths(const nlohmann::json& answer) {
  std::vector<std::string> paths;
  if (answer.is_string()) paths.push_back(answer.get<std::string>());
  if (answer.is_array()) {
    for (const auto& p : answer) {
      if (p.is_string()) paths.push_back(p.get<std::string>());
    }
  }
  return paths;
}

const char* kind_name(MessageKind kind) {
  switch (kind) {
    case MessageKind::kWarning:
      return "warning";
    case MessageKind::kError:
      return "error";
    default:
      return "info";
  }
}
#endif

class GtkNativeDialogs final : public NativeDialogs {
 public:
  void ShowMessage(const MessageDialogSpec& spec, std::function<void()> done) override {
#if ORVEL_TEST_BUILD
    nlohmann::json answer;
    if (test_answer({{"dialog", "message"},
                     {"message", spec.message},
                     {"title", spec.title},
                     {"kind", kind_name(spec.kind)}},
                    &answer)) {
      // The content of the answer is ignored, as a message has only one outcome, but an entry is
      // still taken from the file for it.
      later(std::move(done));
      return;
    }
#endif
    GtkMessageType type = spec.kind == MessageKind::kWarning ? GTK_MESSAGE_WARNING
                          : spec.kind == MessageKind::kError ? GTK_MESSAGE_ERROR
                                                             : GTK_MESSAGE_INFO;
    // The message goes in as an argument to "%s", so a percent sign in it is shown as text and not
    // read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(parent_window(), GTK_DIALOG_MODAL, type,
                                               GTK_BUTTONS_NONE, "%s", spec.message.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), spec.ok_label.empty() ? "_OK" : spec.ok_label.c_str(),
                          GTK_RESPONSE_OK);
    if (!spec.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
    auto* pending = new Pending<std::function<void()>>{std::move(done)};
    // Escape and the window's close button emit "response" too, so the response id is ignored and
    // the callback runs however the message is dismissed.
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
                       auto* p = static_cast<Pending<std::function<void()>>*>(data);
                       // The dialog goes first, so that it is already off the screen if the
                       // callback opens another one.
                       gtk_widget_destroy(GTK_WIDGET(d));
                       p->done();
                       delete p;
                     }),
                     pending);
    gtk_widget_show(dialog);
  }

  void ChooseOpen(const OpenDialogSpec& spec,
                  std::function<void(std::vector<std::string>)> done) override {
#if ORVEL_TEST_BUILD
    nlohmann::json answer;
    if (test_answer({{"dialog", "open"},
                     {"title", spec.title},
                     {"directory", spec.directory},
                     {"multiple", spec.multiple}},
                    &answer)) {
      later([done = std::move(done), paths = answer_paths(answer)] { done(paths); });
      return;
    }
#endif
    GtkFileChooserAction action =
        spec.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    // A native chooser is a plain object, not a widget owned by GTK: this reference keeps it alive
    // while shown, and the response handler releases it. Null labels select the default button
    // texts.
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(spec.title.empty() ? nullptr : spec.title.c_str(),
                                    parent_window(), action, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), spec.multiple);
    // Restricts the choice to local files, because the result is passed on as file system paths.
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    if (!spec.default_path.empty() && g_path_is_absolute(spec.default_path.c_str())) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), spec.default_path.c_str());
    }
    using Done = std::function<void(std::vector<std::string>)>;
    auto* pending = new Pending<Done>{std::move(done)};
    g_signal_connect(chooser, "response",
                     G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       auto* p = static_cast<Pending<Done>*>(data);
                       std::vector<std::string> paths;
                       // Any other response means cancelled: the list stays empty and the callback
                       // is still called.
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                         for (GSList* l = files; l != nullptr; l = l->next) {
                           paths.emplace_back(static_cast<char*>(l->data));
                         }
                         // The caller owns both the list and its strings, which have been copied
                         // into the vector by now.
                         g_slist_free_full(files, g_free);
                       }
                       g_object_unref(d);
                       p->done(std::move(paths));
                       delete p;
                     }),
                     pending);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  void ChooseSave(const SaveDialogSpec& spec,
                  std::function<void(std::optional<std::string>)> done) override {
#if ORVEL_TEST_BUILD
    nlohmann::json answer;
    if (test_answer({{"dialog", "save"}, {"title", spec.title}, {"defaultPath", spec.default_path}},
                    &answer)) {
      std::vector<std::string> paths = answer_paths(answer);
      std::optional<std::string> path;
      // A save has a single target, so of a list of paths only the first counts.
      if (!paths.empty()) path = paths.front();
      later([done = std::move(done), path] { done(path); });
      return;
    }
#endif
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        spec.title.empty() ? nullptr : spec.title.c_str(), parent_window(),
        GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    gtk_file_chooser_set_local_only(fc, TRUE);
    // A bare name is suggested in the downloads folder; an absolute path in its own folder.
    std::string folder;
    // "/home/u/a.pdf" suggests "a.pdf" in "/home/u". A relative "docs/a.pdf" keeps only its name,
    // and its folder part is dropped.
    std::string name = basename_of(spec.default_path);
    if (g_path_is_absolute(spec.default_path.c_str())) {
      folder = dirname_of(spec.default_path);
    } else if (const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) {
      folder = downloads;
    } else {
      // The downloads folder may not be configured, in which case the lookup returns null and the
      // home folder is used.
      folder = g_get_home_dir();
    }
    // A folder that no longer exists is not set, leaving the starting place to the chooser; the
    // name is still suggested.
    if (!folder.empty() && g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(fc, folder.c_str());
    }
    if (!name.empty()) gtk_file_chooser_set_current_name(fc, name.c_str());
    using Done = std::function<void(std::optional<std::string>)>;
    auto* pending = new Pending<Done>{std::move(done)};
    g_signal_connect(chooser, "response",
                     G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       auto* p = static_cast<Pending<Done>*>(data);
                       std::optional<std::string> path;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         // Null when the choice has no local path; the callback then gets no
                         // value, just as for a cancelled dialog.
                         if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                           path = f;
                           g_free(f);
                         }
                       }
                       g_object_unref(d);
                       p->done(std::move(path));
                       delete p;
                     }),
                     pending);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }
};

}  // namespace

std::unique_ptr<NativeDialogs> make_gtk_native_dialogs() {
  return std::make_unique<GtkNativeDialogs>();
}

}  // namespace orvel
