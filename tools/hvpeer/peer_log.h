// Where the substitute server's log lines go. A request's line is handed
// over as its parts and formatted by the log itself, so that a log which
// writes later (BufferedFileLog) keeps the text work off the connection's
// thread.
//
// Thread-safety: Line and Request are called from every connection's thread
// at once; each implementation guards itself. Nothing here throws but
// std::bad_alloc.
#ifndef VT_TOOLS_HVPEER_PEER_LOG_H_
#define VT_TOOLS_HVPEER_PEER_LOG_H_

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "tools/hvpeer/peer_requests.h"

namespace vt::hvpeer {

// Text from a peer in a log line: printable ASCII only, at most 64 bytes.
std::string PrintableText(std::string_view text);

// "[conn N] request CODE id ID: NOTE -> CC" (or "(no reply)").
std::string RequestLogLine(int32_t connection_id, const RequestOutcome& outcome);

class PeerLog {
 public:
  virtual ~PeerLog() = default;
  // One line, without its line end.
  virtual void Line(std::string line) = 0;
  virtual void Request(int32_t connection_id, RequestOutcome&& outcome) = 0;
};

// Hands every line to a function at once, on the caller's thread (tests
// read the lines as they happen).
class CallbackLog : public PeerLog {
 public:
  explicit CallbackLog(std::function<void(const std::string&)> write) : write_(std::move(write)) {}
  void Line(std::string line) override;
  void Request(int32_t connection_id, RequestOutcome&& outcome) override;

 private:
  std::function<void(const std::string&)> write_;
};

// Collects lines and writes them to a file from a thread of its own, every
// few milliseconds in one piece: logging a request costs the connection a
// lock and a move. Lines keep the order in which they were handed over;
// each is written as "<prefix><line>\n". Flush writes everything handed over
// so far before it returns; the destructor flushes and ends the thread.
// While the file takes nothing (a pipe nobody reads), lines past
// kMaxPendingLines are dropped and counted in a line of their own, rather
// than held without limit.
class BufferedFileLog : public PeerLog {
 public:
  BufferedFileLog(FILE* file, std::string prefix);
  ~BufferedFileLog() override;
  BufferedFileLog(const BufferedFileLog&) = delete;
  BufferedFileLog& operator=(const BufferedFileLog&) = delete;

  static constexpr size_t kMaxPendingLines = 100000;

  void Line(std::string line) override;
  void Request(int32_t connection_id, RequestOutcome&& outcome) override;
  void Flush();

 private:
  struct Entry {
    int32_t connection_id = 0;  // 0: `line` is the whole line
    RequestOutcome outcome;
    std::string line;
  };
  void Add(Entry&& entry);
  void Run();
  // Formats and writes `entries`; on the writer's thread or under flush_mu_.
  void Write(std::vector<Entry>& entries);
  void Drain();

  FILE* const file_;
  const std::string prefix_;
  Mutex mu_;
  std::condition_variable wake_;
  std::vector<Entry> pending_;
  size_t dropped_ = 0;
  bool stopping_ = false;
  // One writer at a time, so that lines leave in order.
  Mutex write_mu_;
  std::string text_;
  std::thread thread_;
};

}  // namespace vt::hvpeer

#endif  // VT_TOOLS_HVPEER_PEER_LOG_H_
