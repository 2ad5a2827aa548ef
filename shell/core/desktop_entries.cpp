/*
 * Composes the text of the two desktop entries, works out their places under the XDG directories,
 * and writes or removes entry files. Both texts begin with common_lines, which stops in the middle
 * of the Exec line, so what each entry function appends first still belongs to that line. The
 * passed Environment determines the directories, and enable_launch_at_login joins text, place and
 * write_file_atomic.
 */
#include "core/desktop_entries.hpp"

#include <unistd.h>

#include <cctype>
#include <fstream>

namespace pexora::shell {
namespace {

namespace fs = std::filesystem;

// An unset or empty variable means the fallback under the home directory. Without a home the
// result is relative to the current directory, such as ./.config.
fs::path xdg_dir(const Environment& env, const char* var, const char* fallback) {
  if (auto dir = env.nonempty(var)) return fs::path(*dir);
  return home_dir(env).value_or(".") / fallback;
}

// A string value of a desktop entry: backslash and control characters escaped.
std::string string_value(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Ends right after the program argument, without a newline, so that scheme_handler_entry can still
// add %u. TryExec gets value escaping only, because the quoting rules of exec_argument apply to
// Exec alone.
std::string common_lines(const fs::path& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Pexora Companion\n"
         "Comment=Connects the Pexora web app to your iPhone\n"
         "Icon=pexora-companion\n"
         "Terminal=false\n"
         "TryExec=" +
         string_value(program.string()) +
         "\n"
         "Exec=" +
         exec_argument(program);
}

// Returns at most the first 64 KiB. A file that cannot be opened leaves gcount at 0 and so gives
// an empty string.
std::string read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text(64 * 1024, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

}  // namespace

std::string exec_argument(const fs::path& program) {
  std::string text = program.string();
  // An empty path is not plain: it is written as a pair of quotes, so it still forms an argument.
  bool plain = !text.empty();
  for (char c : text) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '-' ||
          c == '_' || c == '+')) {
      plain = false;
    }
  }
  if (plain) return text;
  // Quoted: ", `, $ and \ take a backslash; the value escaping of the file doubles
  // every backslash once more.
  std::string out = "\"";
  // The path a$b is written as "a\\$b": reading the value leaves \$, and undoing the quotes leaves
  // $. One backslash becomes four for the same reason. A percent sign is doubled because Exec
  // takes a single one as the start of a field code.
  for (char c : text) {
    if (c == '"' || c == '`' || c == '$') {
      out += "\\\\";
      out += c;
    } else if (c == '\\') {
      out += "\\\\\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  out += "\"";
  return out;
}

std::string autostart_entry(const fs::path& program) {
  return common_lines(program) + "\nX-GNOME-Autostart-enabled=true\n";
}

std::string scheme_handler_entry(const fs::path& program) {
  return common_lines(program) +
         " %u\n"
         "NoDisplay=true\n"
         "MimeType=x-scheme-handler/pexora;\n";
}

fs::path autostart_file(const Environment& env) {
  return xdg_dir(env, "XDG_CONFIG_HOME", ".config") / "autostart" / kDesktopFileName;
}

fs::path user_applications_file(const Environment& env) {
  return xdg_dir(env, "XDG_DATA_HOME", ".local/share") / "applications" / kSchemeHandlerFileName;
}

bool remove_legacy_scheme_handler(const Environment& env) {
  const fs::path legacy =
      xdg_dir(env, "XDG_DATA_HOME", ".local/share") / "applications" / kDesktopFileName;
  const std::string text = read_small_file(legacy);
  // The newlines on both sides make each pattern match a whole line only. A missing file reads as
  // empty and ends here with false.
  if (text.find("\nName=Pexora Companion\n") == std::string::npos ||
      text.find("\nNoDisplay=true\n") == std::string::npos ||
      text.find("\nMimeType=x-scheme-handler/pexora;\n") == std::string::npos) {
    return false;
  }
  std::error_code ec;
  return fs::remove(legacy, ec);
}

bool write_file_atomic(const fs::path& path, const std::string& text) {
  std::error_code ec;
  // An error here is not examined: if the directory is missing, opening the temporary file fails
  // and gives false.
  fs::create_directories(path.parent_path(), ec);
  fs::path tmp = path;
  // The temporary file lies beside the target, so the rename stays within one directory and
  // readers see either the old file or the new one. The pid keeps two processes from sharing a
  // temporary name.
  tmp += ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    // Buffered text may fail to reach the file only at this point, so the stream is flushed before
    // its state is tested and the target is replaced.
    out.flush();
    if (!out) {
      fs::remove(tmp, ec);
      return false;
    }
  }
  fs::rename(tmp, path, ec);
  if (!ec) return true;
  std::error_code ignored;
  fs::remove(tmp, ignored);
  return false;
}

bool enable_launch_at_login(const Environment& env, const fs::path& program) {
  return write_file_atomic(autostart_file(env), autostart_entry(program));
}

}  // namespace pexora::shell
