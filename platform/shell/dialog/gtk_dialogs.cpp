/*
 * Shows GTK dialogs one at a time: each call builds a widget from the request, blocks in
 * gtk_dialog_run until the user responds, turns the response into a plain return value and
 * destroys the widget. Message and confirmation dialogs share one builder, while file choices set
 * up a chooser of their own. No state is kept between calls.
 */
#include <gtk/gtk.h>

#include "platform/shell/dialog/dialogs.h"

namespace kavrel::platform::shell {
namespace {

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::warning: return GTK_MESSAGE_WARNING;
    case MessageKind::error: return GTK_MESSAGE_ERROR;
    case MessageKind::info: break;
  }
  return GTK_MESSAGE_INFO;
}

// The message is set as plain text (never markup), so outside text cannot
// change the dialog's layout.
GtkWidget* message_dialog(const std::string& title, const std::string& text, MessageKind kind, GtkButtonsType buttons) {
  // The text is an argument of "%s", so a percent sign in it is shown as it is and not read as a
  // format.
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(kind), buttons, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  return d;
}

class GtkDialogs final : public Dialogs {
 public:
  void message(const MessageRequest& r) override {
    GtkWidget* d = message_dialog(r.title, r.message, r.kind, GTK_BUTTONS_OK);
    gtk_dialog_run(GTK_DIALOG(d));
    gtk_widget_destroy(d);
  }

  bool confirm(const ConfirmRequest& r) override {
    GtkWidget* d = message_dialog(r.title, r.message, r.kind,
                                  r.buttons == ConfirmButtons::yes_no ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK_CANCEL);
    int answer = gtk_dialog_run(GTK_DIALOG(d));
    gtk_widget_destroy(d);
    // Closing the dialog by its window frame gives another response code, so it counts as
    // declined, like Cancel or No.
    return answer == GTK_RESPONSE_OK || answer == GTK_RESPONSE_YES;
  }

  std::optional<std::vector<std::filesystem::path>> choose_files(const FileRequest& r) override {
    GtkFileChooserAction action = r.mode == FileMode::save          ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : r.mode == FileMode::open_folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkWidget* d = gtk_file_chooser_dialog_new(r.title.c_str(), nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                               r.mode == FileMode::save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT,
                                               nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
    gtk_file_chooser_set_select_multiple(chooser, r.mode == FileMode::open_many);
    if (r.mode == FileMode::save) {
      // In save mode GTK itself asks before it accepts the name of an existing file.
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!r.suggested_name.empty()) gtk_file_chooser_set_current_name(chooser, r.suggested_name.c_str());
    }
    if (!r.start_folder.empty()) gtk_file_chooser_set_current_folder(chooser, r.start_folder.c_str());
    for (const auto& f : r.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      // Extensions come without a dot: "png" becomes the pattern "*.png".
      for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      // The chooser takes over the new filter's floating reference, so it is not released here.
      gtk_file_chooser_add_filter(chooser, filter);
    }
    // Stays empty unless the user accepts, which is how the caller tells a cancelled dialog from a
    // choice.
    std::optional<std::vector<std::filesystem::path>> result;
    if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
      result.emplace();
      // Both the list and its strings belong to the caller: each name is copied into a path before
      // it is freed, then the list nodes go.
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      for (GSList* n = names; n != nullptr; n = n->next) {
        result->emplace_back(static_cast<const char*>(n->data));
        g_free(n->data);
      }
      g_slist_free(names);
    }
    // Destroyed only now, because the chosen names are read from the live widget.
    gtk_widget_destroy(d);
    return result;
  }
};

}  // namespace

std::unique_ptr<Dialogs> make_gtk_dialogs() { return std::make_unique<GtkDialogs>(); }

}  // namespace kavrel::platform::shell
