/*
 * Writes the engine's log by passing records from two loggers through one shared redacting sink to
 * a rotating file and, if asked, to standard error. The loggers, that sink and the configured flag
 * live in one lazily built object, and until configure_logging installs outputs the sink finds
 * none and drops what it receives. log_failure turns an exception into text and leaves a pointer
 * to it in a thread-local variable, which the sink reads while handling the record on the same
 * thread. The sink works on a snapshot of its outputs, so they can be replaced while other threads
 * are logging.
 */
#include "base/log.hpp"

#include <cxxabi.h>
#include <spdlog/pattern_formatter.h>

#include <cstdlib>
#include <mutex>
#include <typeinfo>

#include "base/log_sinks.hpp"
#include "base/text_util.hpp"

namespace pexora::logging {

namespace fs = std::filesystem;

namespace {

// With the five numbered copies this comes to six files, or about 12 MB on disk in ordinary use.
constexpr std::size_t kMaxBytes = 2000000;
constexpr int kBackups = 5;
// The %* flag is not built into spdlog; make_formatter registers it, so this pattern works only
// with formatters made there.
constexpr const char* kPattern = "%Y-%m-%d %H:%M:%S %* %n: %v";

// The failure lines that log_failure attaches to the record it is writing on this thread.
thread_local const std::string* t_failure_lines = nullptr;

// Level names in capitals, as the log has always shown them.
class UpperLevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const std::string_view name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  // spdlog clones the flag whenever the formatter holding it is cloned, as
  // RedactingSink::set_formatter does for each output.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<UpperLevelFlag>();
  }

 private:
  static std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace:
        return "TRACE";
      case spdlog::level::debug:
        return "DEBUG";
      case spdlog::level::info:
        return "INFO";
      case spdlog::level::warn:
        return "WARNING";
      case spdlog::level::err:
        return "ERROR";
      case spdlog::level::critical:
        return "CRITICAL";
      default:
        return "NOTSET";
    }
  }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local,
                                                               std::string("\n"));
  // The flag has to be registered before set_pattern, which compiles the pattern and looks up
  // custom flags at that moment.
  formatter->add_flag<UpperLevelFlag>('*');
  formatter->set_pattern(kPattern);
  return formatter;
}

// Both loggers hold the same sink, so one set_outputs call switches them together. configure_lock
// guards the configured flag and keeps configuring and resetting from overlapping.
struct State {
  std::shared_ptr<RedactingSink> shared = std::make_shared<RedactingSink>();
  std::shared_ptr<spdlog::logger> root;
  std::shared_ptr<spdlog::logger> companion;
  std::mutex configure_lock;
  bool configured = false;

  State() {
    root = std::make_shared<spdlog::logger>("pexora", shared);
    companion = std::make_shared<spdlog::logger>("pexora.companion", shared);
    for (const auto& logger : {root, companion}) {
      logger->flush_on(spdlog::level::trace);
      try {
        spdlog::register_logger(logger);
      } catch (const spdlog::spdlog_ex&) {
        // A logger of that name exists already; ours still works unregistered.
      }
    }
  }
};

State& state() {
  // Built on first use, which the language makes thread-safe, so log() also works during the
  // static initialisation of other code.
  static State s;
  return s;
}

std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || !out) return name;
  std::string result(out);
  // __cxa_demangle allocates its result with malloc, so it is copied into a string first and then
  // released with free.
  std::free(out);
  return result;
}

// Appends "type: text" for the exception, then calls itself for each nested cause. A runtime_error
// "open failed" wrapping another failure gives one line for itself and a "Caused by: " line for
// the inner one. rethrow_if_nested does nothing when there is no cause, which ends the recursion.
void describe(const std::exception& e, std::string& out) {
  out += demangle(typeid(e).name());
  out += ": ";
  out += e.what();
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& cause) {
    out += "\nCaused by: ";
    describe(cause, out);
  } catch (...) {
    out += "\nCaused by: an exception of unknown type";
  }
}

std::string describe(const std::exception_ptr& failure) {
  if (!failure) return "no failure recorded";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::string out;
    describe(e, out);
    return out;
  } catch (...) {
    return "an exception of unknown type";
  }
}

void write_with_failure(spdlog::level::level_enum level, std::string_view message,
                        const std::string& lines) {
  // The pointer refers to the caller's string, so it must be cleared on both ways out, or a later
  // record on this thread would read a dead string. It also relies on the sink running on the
  // calling thread; an asynchronous logger would not see it.
  t_failure_lines = &lines;
  try {
    // The message goes in as an argument, so braces inside it are not taken for format
    // placeholders.
    log().log(level, "{}", message);
  } catch (...) {
    t_failure_lines = nullptr;
    throw;
  }
  t_failure_lines = nullptr;
}

}  // namespace

// ---- outputs ---------------------------------------------------------------------------------

RotatingFileSink::RotatingFileSink(fs::path path, std::size_t max_bytes, int backups)
    : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups) {
  open_file();
  if (!file_)
    throw std::system_error(errno, std::generic_category(), "open log file " + path_.string());
}

RotatingFileSink::~RotatingFileSink() {
  if (file_) std::fclose(file_);
}

void RotatingFileSink::open_file() {
#if defined(_WIN32)
  file_ = ::_wfopen(path_.c_str(), L"ab");  // the path is wide there
#else
  file_ = std::fopen(path_.c_str(), "ab");
#endif
  if (!file_) return;
  std::error_code ec;
  // Append mode keeps earlier content, so the count starts from the size on disk and the limit
  // holds across restarts.
  const auto size = fs::file_size(path_, ec);
  size_ = ec ? 0 : static_cast<std::size_t>(size);
}

// Moves copies from the oldest down so that no rename lands on one still needed: with five
// backups, .5 is deleted, .4 becomes .5, and so on until the current file becomes .1. Errors are
// ignored; if the current file could not be moved, open_file appends to it and reads its real size
// again.
void RotatingFileSink::rotate_file() {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  std::error_code ec;
  const auto numbered = [&](int n) { return fs::path(path_.string() + "." + std::to_string(n)); };
  fs::remove(numbered(backups_), ec);
  for (int n = backups_ - 1; n >= 1; --n) {
    if (fs::exists(numbered(n), ec)) fs::rename(numbered(n), numbered(n + 1), ec);
  }
  if (backups_ > 0)
    fs::rename(path_, numbered(1), ec);
  else
    fs::remove(path_, ec);
  open_file();
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  // A rotation may have failed to reopen the file; each later record tries again, and is dropped
  // if that fails too.
  if (!file_) open_file();
  if (!file_) return;
  // An empty file is never rotated: that would only push an older copy out.
  if (size_ > 0 && size_ + line.size() >= max_bytes_) {
    // With 1,999,900 bytes in the file and the 2,000,000 limit, a 100-byte line rotates first,
    // while a 99-byte line still fits.
    rotate_file();
    if (!file_) return;
  }
  const std::size_t written = std::fwrite(line.data(), 1, line.size(), file_);
  size_ += written;
  std::fflush(file_);
}

void RotatingFileSink::flush_() {
  if (file_) std::fflush(file_);
}

void StderrSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void StderrSink::flush_() {
  std::fflush(stderr);
}

// ---- redaction -------------------------------------------------------------------------------

bool is_sensitive(std::string_view message) {
  // Only the message is folded, so the listed words must be lower case to match. They match as
  // substrings: "Tokenizer ready" counts as sensitive.
  const std::string folded = text::lower(message);
  for (const auto& word : kSensitiveWords)
    if (folded.find(word) != std::string::npos) return true;
  return false;
}

void RedactingSink::log(const spdlog::details::log_msg& msg) {
  const auto outputs = outputs_snapshot();
  if (outputs.empty()) return;
  const std::string_view message(msg.payload.data(), msg.payload.size());
  std::string text(is_sensitive(message) ? std::string_view(kRedacted) : message);
  if (t_failure_lines && !t_failure_lines->empty()) {
    text += '\n';
    text += *t_failure_lines;
  }
  spdlog::details::log_msg record(msg);
  // The payload is only a view, so text must outlive the loop that hands the record to the
  // outputs.
  record.payload = spdlog::string_view_t(text.data(), text.size());
  for (const auto& output : outputs)
    if (output->should_log(record.level)) output->log(record);
}

void RedactingSink::flush() {
  for (const auto& output : outputs_snapshot()) output->flush();
}

void RedactingSink::set_pattern(const std::string& pattern) {
  for (const auto& output : outputs_snapshot()) output->set_pattern(pattern);
}

void RedactingSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
  for (const auto& output : outputs_snapshot()) output->set_formatter(formatter->clone());
}

void RedactingSink::set_outputs(std::vector<spdlog::sink_ptr> outputs) {
  std::unique_lock lock(outputs_lock_);
  outputs_ = std::move(outputs);
}

std::vector<spdlog::sink_ptr> RedactingSink::outputs_snapshot() const {
  // Copying the shared pointers keeps outputs alive for a writer even if set_outputs replaces them
  // meanwhile, and no lock is held during slow writes.
  std::shared_lock lock(outputs_lock_);
  return outputs_;
}

// ---- configuration ---------------------------------------------------------------------------

void configure_logging(spdlog::level::level_enum level, bool also_stderr, const fs::path& file) {
  State& s = state();
  std::lock_guard guard(s.configure_lock);
  if (s.configured) return;

  s.root->set_level(level);
  s.shared->set_outputs({});

  std::vector<spdlog::sink_ptr> outputs;
  // Throws when the file cannot be opened; configured is then still false, so a later call can try
  // again.
  auto file_output = std::make_shared<RotatingFileSink>(file, kMaxBytes, kBackups);
  file_output->set_formatter(make_formatter());
  outputs.push_back(std::move(file_output));
  if (also_stderr) {
    auto err_output = std::make_shared<StderrSink>();
    // Each output gets its own formatter because it formats under its own lock and the formatter
    // keeps state between records.
    err_output->set_formatter(make_formatter());
    outputs.push_back(std::move(err_output));
  }
  s.shared->set_outputs(std::move(outputs));

  s.companion->set_level(level);
  s.configured = true;
}

spdlog::logger& log() {
  return *state().companion;
}

void log_failure(spdlog::level::level_enum level, std::string_view message,
                 const std::exception& failure) {
  std::string lines;
  describe(failure, lines);
  write_with_failure(level, message, lines);
}

void log_failure(spdlog::level::level_enum level, std::string_view message,
                 const std::exception_ptr& failure) {
  write_with_failure(level, message, describe(failure));
}

void reset_logging_for_tests() {
  State& s = state();
  std::lock_guard guard(s.configure_lock);
  s.shared->set_outputs({});
  s.configured = false;
}

}  // namespace pexora::logging
