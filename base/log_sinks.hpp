// Internal to logging_setup: the outputs of the engine's log.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/sink.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace pexora::logging {

// "companion.log" with its size rule: before a record is written, the file is rotated when its
// size plus the record's bytes would reach or pass the limit. Old copies are ".1" (newest)
// to ".<backups>"; the oldest is deleted. Each record is flushed as soon as it is written.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingFileSink(std::filesystem::path path, std::size_t max_bytes, int backups);
  ~RotatingFileSink() override;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void open_file();
  void rotate_file();

  std::filesystem::path path_;
  std::size_t max_bytes_;
  int backups_;
  std::FILE* file_ = nullptr;
  std::size_t size_ = 0;
};

// The standard error copy, flushed after every record, under its own lock.
class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;
};

// The sink both loggers share. It applies the redaction to each record once, appends the
// failure's lines attached by log_failure, and hands the result to every output; each output
// writes under its own lock. Without outputs (before configuration) records are dropped.
class RedactingSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override;
  void flush() override;
  void set_pattern(const std::string& pattern) override;
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

  void set_outputs(std::vector<spdlog::sink_ptr> outputs);

 private:
  std::vector<spdlog::sink_ptr> outputs_snapshot() const;

  mutable std::shared_mutex outputs_lock_;
  std::vector<spdlog::sink_ptr> outputs_;
};

// The words that make a line sensitive, in order.
inline const std::vector<std::string> kSensitiveWords = {"token", "authorization", "pairing",
                                                         "private_key", "bearer"};
inline constexpr const char* kRedacted = "[redacted sensitive log line]";

// Whether a filled-in message carries one of the kSensitiveWords words, in any letter case.
bool is_sensitive(std::string_view message);

// Test hook: forgets the configuration so a test can configure again (into another file).
void reset_logging_for_tests();

}  // namespace pexora::logging
