// Per-user directories and the engine's files. Directories are computed on every call and
// created (with missing parents) when absent.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "companion/system.hpp"

namespace pexora::paths {

// "macos", "windows", or the raw system identifier (for example "linux").
std::string platform_id(const System& sys = System::host());

std::filesystem::path app_support_dir(const System& sys = System::host());
std::filesystem::path logs_dir(const System& sys = System::host());
std::filesystem::path auth_file(const System& sys = System::host());  // "auth.json"
std::filesystem::path lock_file(const System& sys = System::host());  // "companion.lock"
std::filesystem::path log_file(const System& sys = System::host());   // "companion.log"

// Owner-only permissions (0600 / 0700) everywhere but Windows; failures are ignored.
void ensure_private_file(const std::filesystem::path& path, const System& sys = System::host());
void ensure_private_dir(const std::filesystem::path& path, const System& sys = System::host());

// Writes a file atomically and owner-only from its first byte: a temporary file in the same
// directory created with mode 0600, written, flushed to disk, then renamed over the target.
// Throws std::system_error on failure; the old file is then left as it was.
void write_private_atomic(const std::filesystem::path& path, std::string_view bytes);
// Removes the temporaries that write_private_atomic left beside the target when its writer was
// killed mid-write: only names of exactly its pattern, and only when the writing process is
// gone (or is this process, whose own writes have all finished by then). A temporary of a live
// process may be a write under way and stays.
void remove_stale_temporaries(const std::filesystem::path& target);

// Flushes a file's written data to disk; a file that cannot be opened is left alone.
void sync_file(const std::filesystem::path& path);

}  // namespace pexora::paths
