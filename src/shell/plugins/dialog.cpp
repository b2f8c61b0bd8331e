/*
 * Shows GTK message boxes and file choosers for the page without blocking the thread that asks.
 * The arguments are read first, then a dialog is built and shown, and the call returns with the
 * reply still open. A heap-allocated record travels with the dialog as signal data; the response
 * handler settles the reply from it, then frees both. Bad arguments are rejected before either
 * exists.
 */
#include <gtk/gtk.h>

#include <utility>

#include "shell/plugins/plugins.h"

namespace velkor::shell {

namespace {

// What a dialog call asks for; every field optional but the message text.
struct DialogArgs {
  std::string title;
  std::string message;
  std::string kind;
  std::string default_path;
  bool directory = false;
  bool multiple = false;
};

// Stops at the first argument of the wrong type and returns its error. Absent strings become empty
// and absent flags false, which the caller takes as "not given"; only the `message` command
// requires its text.
Result<DialogArgs> read_dialog_args(std::string_view command, const Invocation& inv) {
  auto args = plugin_args(command, inv);
  if (!args) return Err(args.error());
  DialogArgs out;
  // The pairs hold pointers into `out`, so each pass fills one field; only the first pair spells
  // out the type, which the others then take.
  for (auto [key, target] : {std::pair<const char*, std::string*>{"title", &out.title},
                             {"kind", &out.kind},
                             {"defaultPath", &out.default_path}}) {
    auto text = args->optional_string(key);
    if (!text) return Err(text.error());
    *target = text->value_or("");
  }
  for (auto [key, target] :
       {std::pair<const char*, bool*>{"directory", &out.directory}, {"multiple", &out.multiple}}) {
    auto flag = args->optional_bool(key);
    if (!flag) return Err(flag.error());
    *target = flag->value_or(false);
  }
  if (command == "message") {
    auto message = args->string("message");
    if (!message) return Err(message.error());
    out.message = std::move(*message);
  }
  return out;
}

// Owns the pending reply until the dialog answers.
struct PendingDialog {
  Reply reply;
  bool multiple = false;
  bool is_message = false;
};

// Runs when the user answers or closes the dialog, and takes ownership of `data`. A message box
// yields true for OK or Yes and false otherwise; a chooser yields null unless accepted.
void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<PendingDialog*>(data);
  // Must be tested before the chooser calls below, since a message dialog is not a
  // `GtkFileChooser`.
  if (pending->is_message) {
    pending->reply.resolve(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
  } else if (response != GTK_RESPONSE_ACCEPT) {
    pending->reply.resolve(nullptr);
  } else {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    nlohmann::json chosen = nlohmann::json::array();
    for (GSList* f = files; f; f = f->next) {
      // The JSON array copies the name, so the string GTK allocated can be freed right after; the
      // list cells go separately below.
      chosen.push_back(static_cast<const char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
    // The shape follows the request, not the number picked: with `multiple`, one file `/tmp/a`
    // gives `["/tmp/a"]`, without it `"/tmp/a"`.
    if (pending->multiple) {
      pending->reply.resolve(chosen);
    } else {
      pending->reply.resolve(chosen.empty() ? nlohmann::json() : chosen[0]);
    }
  }
  delete pending;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

class DialogPlugin final : public CommandTablePlugin {
 public:
  DialogPlugin()
      : CommandTablePlugin("dialog", {{"open", "dialog:allow-open"},
                                      {"save", "dialog:allow-save"},
                                      {"message", "dialog:allow-message"}}) {}
  void invoke(std::string_view command, Invocation inv) override {
    auto args = read_dialog_args(command, inv);
    if (!args) return inv.reply.reject(args.error());
    const std::string& title = args->title;
    GtkWidget* dialog = nullptr;
    // Allocated only after the arguments have been read, so the rejection above has nothing to
    // free. From here on `on_response` is what deletes it.
    auto* pending = new PendingDialog{inv.reply, args->multiple, command == "message"};
    if (command == "message") {
      const std::string& kind = args->kind;
      GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                            : kind == "warning" ? GTK_MESSAGE_WARNING
                                                : GTK_MESSAGE_INFO;
      // The text goes through `"%s"` because GTK expects a printf format here; a message such as
      // `50%s` would otherwise read an argument that is not there.
      dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s",
                                      args->message.c_str());
      if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    } else {
      bool save = command == "save";
      GtkFileChooserAction action = save              ? GTK_FILE_CHOOSER_ACTION_SAVE
                                    : args->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                      : GTK_FILE_CHOOSER_ACTION_OPEN;
      // The button list is variadic and must end with a null pointer. `on_response` relies on the
      // confirming button sending `GTK_RESPONSE_ACCEPT`.
      dialog = gtk_file_chooser_dialog_new(title.empty() ? nullptr : title.c_str(), nullptr, action,
                                           "_Cancel", GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open",
                                           GTK_RESPONSE_ACCEPT, nullptr);
      auto* chooser = GTK_FILE_CHOOSER(dialog);
      gtk_file_chooser_set_select_multiple(chooser, !save && pending->multiple);
      if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      const std::string& start = args->default_path;
      if (!start.empty()) {
        // An existing folder is where the chooser starts. Anything else is a suggested name when
        // saving, as that file need not exist yet, and a file to preselect when opening.
        if (g_file_test(start.c_str(), G_FILE_TEST_IS_DIR)) {
          gtk_file_chooser_set_current_folder(chooser, start.c_str());
        } else if (save) {
          gtk_file_chooser_set_current_name(chooser, start.c_str());
        } else {
          gtk_file_chooser_set_filename(chooser, start.c_str());
        }
      }
    }
    // Connected before the dialog is shown, so no answer can be missed; the reply is sent from the
    // handler, after this method has returned.
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
    gtk_widget_show_all(dialog);
  }
};

}  // namespace

std::unique_ptr<Plugin> make_dialog_plugin() { return std::make_unique<DialogPlugin>(); }

}  // namespace velkor::shell
