/*
 * Writes and reads the desktop clipboard for the page through GTK; a write is answered at once, a
 * read when the clipboard's owner delivers the text.
 */
#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include "apps/desktop/shell/plugin.hpp"

namespace brisel::shell {

Plugin ClipboardPlugin() {
  return {"clipboard-manager",
          [](PluginHost&, const std::string& cmd, const nlohmann::json& args, const Reply& reply) {
            if (cmd == "write_text") {
              std::string text = StringArg(args, "text");
              GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
              gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
              // Asks for the text to be kept after this program exits, where a clipboard manager
              // runs.
              gtk_clipboard_store(clipboard);
              reply->Send(CommandReply::Value("null"));
              return true;
            }
            if (cmd == "read_text") {
              // The handler returns before the text arrives, so a heap copy of the reply keeps the
              // sink alive until the callback deletes it.
              gtk_clipboard_request_text(
                  gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
                  [](GtkClipboard*, const gchar* text, gpointer data) {
                    auto* r = static_cast<Reply*>(data);
                    (*r)->Send(CommandReply::Value(text != nullptr ? JsonQuote(text) : "null"));
                    delete r;
                  },
                  new Reply(reply));
              return true;
            }
            return false;
          }};
}

}  // namespace brisel::shell
