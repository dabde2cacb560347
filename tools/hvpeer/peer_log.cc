/*
 * Turns log calls into text lines. CallbackLog formats and hands each line to a function at once.
 * BufferedFileLog queues unformatted entries in pending_ under mu_. Its thread wakes every
 * kWriteInterval and runs Drain, which swaps the queue out and writes it with one fwrite under
 * write_mu_. Flush and the destructor run that same Drain on the calling thread.
 */
#include "tools/hvpeer/peer_log.h"

#include <chrono>
#include <utility>

namespace vt::hvpeer {

namespace {

// Peer text longer than this is cut to its first 64 bytes and marked with a trailing "...", so a
// 100-byte note logs as 64 characters plus three dots.
constexpr size_t kMaxLoggedText = 64;
// How long a line may wait before it is written.
constexpr auto kWriteInterval = std::chrono::milliseconds(20);

}  // namespace

std::string PrintableText(std::string_view text) {
  std::string out;
  out.reserve(text.size() < kMaxLoggedText ? text.size() : kMaxLoggedText + 3);
  for (char c : text.substr(0, kMaxLoggedText)) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Each byte outside 0x20..0x7E becomes '?', including control characters and every byte of a
    // multibyte UTF-8 sequence, so peer text cannot split a log line.
    out.push_back(u >= 0x20 && u < 0x7F ? c : '?');
  }
  if (text.size() > kMaxLoggedText) out += "...";
  return out;
}

std::string RequestLogLine(int32_t connection_id, const RequestOutcome& outcome) {
  std::string line = "[conn " + std::to_string(connection_id) + "] request " +
                     std::to_string(outcome.code) + " id " + std::to_string(outcome.id) + ": " +
                     PrintableText(outcome.note);
  line += outcome.replied ? " -> " + std::to_string(outcome.completion_code) : " (no reply)";
  return line;
}

void CallbackLog::Line(std::string line) {
  if (write_) write_(line);
}

void CallbackLog::Request(int32_t connection_id, RequestOutcome&& outcome) {
  if (write_) write_(RequestLogLine(connection_id, outcome));
}

BufferedFileLog::BufferedFileLog(FILE* file, std::string prefix)
    : file_(file), prefix_(std::move(prefix)) {
  thread_ = std::thread([this] { Run(); });
}

BufferedFileLog::~BufferedFileLog() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  // The thread has stopped by now, so this last drain writes lines added after its final pass.
  Drain();
}

void BufferedFileLog::Line(std::string line) {
  Entry entry;
  entry.line = std::move(line);
  Add(std::move(entry));
}

void BufferedFileLog::Request(int32_t connection_id, RequestOutcome&& outcome) {
  Entry entry;
  entry.connection_id = connection_id;
  entry.outcome = std::move(outcome);
  Add(std::move(entry));
}

void BufferedFileLog::Add(Entry&& entry) {
  std::lock_guard<std::mutex> lock(mu_);
  // At the cap, new entries are only counted; Drain reports the count as one extra line after its
  // batch.
  if (pending_.size() >= kMaxPendingLines) {
    ++dropped_;
    return;
  }
  pending_.push_back(std::move(entry));
}

void BufferedFileLog::Flush() { Drain(); }

void BufferedFileLog::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    // A timed wait, not a wake-up per line: the connections never pay for
    // waking the writer.
    wake_.wait_for(lock, kWriteInterval, [this] { return stopping_; });
    lock.unlock();
    Drain();
    lock.lock();
  }
}

void BufferedFileLog::Drain() {
  // Held from the swap until the write ends, so a Flush and the writer thread cannot each take a
  // batch and write them in the wrong order.
  std::lock_guard<std::mutex> writing(write_mu_);
  std::vector<Entry> entries;
  size_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    entries.swap(pending_);
    std::swap(dropped, dropped_);
  }
  if (dropped > 0) {
    Entry note;
    note.line =
        std::to_string(dropped) + " log lines dropped (the log was not written fast enough)";
    entries.push_back(std::move(note));
  }
  if (!entries.empty()) Write(entries);
}

void BufferedFileLog::Write(std::vector<Entry>& entries) {
  text_.clear();
  for (const Entry& entry : entries) {
    text_ += prefix_;
    text_ +=
        entry.connection_id != 0 ? RequestLogLine(entry.connection_id, entry.outcome) : entry.line;
    text_ += '\n';
  }
  std::fwrite(text_.data(), 1, text_.size(), file_);
  std::fflush(file_);
  // The buffer of a burst is not kept for the quiet hours after it.
  if (text_.capacity() > (size_t{1} << 20)) text_ = std::string();
}

}  // namespace vt::hvpeer
