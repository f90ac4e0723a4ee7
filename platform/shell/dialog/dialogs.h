#pragma once
// Native message, confirmation and file dialogs. The GTK implementation must
// be called on the GTK main thread; its calls run a modal loop and return the
// user's answer.

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kavrel::platform::shell {

enum class MessageKind { info, warning, error };
enum class ConfirmButtons { ok_cancel, yes_no };

struct MessageRequest {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::info;
};

struct ConfirmRequest {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::info;
  ConfirmButtons buttons = ConfirmButtons::ok_cancel;
};

struct FileFilter {
  std::string name;                     // "Images"
  std::vector<std::string> extensions;  // {"png", "jpg"}
};

enum class FileMode { open, open_many, open_folder, save };

struct FileRequest {
  std::string title;
  FileMode mode = FileMode::open;
  std::vector<FileFilter> filters;
  std::filesystem::path start_folder;  // empty: the toolkit's choice
  std::string suggested_name;          // save only
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void message(const MessageRequest& request) = 0;
  // True when the user accepted (OK / Yes).
  virtual bool confirm(const ConfirmRequest& request) = 0;
  // The chosen paths; nothing when the user cancelled.
  virtual std::optional<std::vector<std::filesystem::path>> choose_files(const FileRequest& request) = 0;
};

// GTK dialogs without a parent window (the main thread only).
std::unique_ptr<Dialogs> make_gtk_dialogs();

// The test double: records every request and answers from scripted queues;
// with nothing scripted a confirmation is declined and a file choice cancelled.
class ScriptedDialogs final : public Dialogs {
 public:
  using Request = std::variant<MessageRequest, ConfirmRequest, FileRequest>;
  std::vector<Request> asked;
  std::deque<bool> confirm_answers;
  std::deque<std::optional<std::vector<std::filesystem::path>>> file_answers;

  void message(const MessageRequest& request) override { asked.emplace_back(request); }
  bool confirm(const ConfirmRequest& request) override {
    asked.emplace_back(request);
    if (confirm_answers.empty()) return false;
    bool a = confirm_answers.front();
    confirm_answers.pop_front();
    return a;
  }
  std::optional<std::vector<std::filesystem::path>> choose_files(const FileRequest& request) override {
    asked.emplace_back(request);
    if (file_answers.empty()) return std::nullopt;
    auto a = std::move(file_answers.front());
    file_answers.pop_front();
    return a;
  }
};

}  // namespace kavrel::platform::shell
