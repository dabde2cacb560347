// Everything this process shows of itself while a test runs: the debug
// output, the message log (every level) and the names of the statistics
// counters, plus texts the test caught itself (exception messages), so that
// a test can look for a secret in all of them at once.
//
// Sets up the message log and the statistics when nothing else has, and
// takes them down again. Thread-safety: made and read by the test's thread;
// the debug output and the message log may be written from any thread.
#ifndef VT_TESTS_SERVER_CLIENT_SECRET_OUTPUTS_H_
#define VT_TESTS_SERVER_CLIENT_SECRET_OUTPUTS_H_

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/lib/app_stats.h"
#include "diagnostics/messages.h"
#include "platform/debug_output.h"

namespace vt::testing {

inline std::string JoinLines(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

class SecretOutputs {
 public:
  SecretOutputs() {
    SetDebugOutputObserver([this](std::string_view line) { Add("debug: " + std::string(line)); });
    if (!GlobalMessages()) {
      InitMessagesModuleDeferred();
      own_messages_ = true;
    }
    GlobalMessages()->SetLogLevel(tmsProgress);
    GlobalMessages()->SetOnMessage([this](TMessagesList&, const TMessageItem& item) {
      Add("log: " + item.Source + ": " + item.Msg);
    });
    if (!TAppStatRegistry::Available()) {
      InitAppStatistics();
      own_statistics_ = true;
    }
  }
  ~SecretOutputs() {
    SetDebugOutputObserver(nullptr);
    if (TMessagesList* messages = GlobalMessages()) messages->SetOnMessage(nullptr);
    if (own_messages_) DoneMessagesModule();
    if (own_statistics_) DoneAppStatistics();
  }
  SecretOutputs(const SecretOutputs&) = delete;
  SecretOutputs& operator=(const SecretOutputs&) = delete;

  void Add(std::string text) {
    std::lock_guard<std::mutex> lock(mu_);
    texts_.push_back(std::move(text));
  }

  // Every text so far, the counters' names ("counter: ...") last.
  std::vector<std::string> All() {
    std::vector<std::string> all;
    {
      std::lock_guard<std::mutex> lock(mu_);
      all = texts_;
    }
    for (const TAppStatCounterRec& rec : TAppStatRegistry::CheckData())
      all.push_back("counter: " + rec.Name);
    return all;
  }
  std::vector<std::string> With(std::string_view text) {
    std::vector<std::string> found;
    for (std::string& line : All())
      if (line.find(text) != std::string::npos) found.push_back(std::move(line));
    return found;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> texts_;
  bool own_messages_ = false;
  bool own_statistics_ = false;
};

}  // namespace vt::testing

#endif  // VT_TESTS_SERVER_CLIENT_SECRET_OUTPUTS_H_
