#include "backends/portal/restore_token_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/unique_fd.h"

namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

bool token_text(std::string_view text) {
  return !text.empty() && text.size() <= RestoreTokenStore::kMaxTokenSize &&
         std::ranges::all_of(text, [](char c) { return c > ' ' && c < 0x7f; });
}

std::string errno_text(std::string_view what, const std::filesystem::path& path) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(errno));
}

// Makes `path` a directory of ours, mode 0700, unless it is one already; a link is refused.
Result<void> own_directory(const std::filesystem::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return {};
  if (errno != EEXIST) return fail(errno_text("cannot create", path));
  struct stat st = {};
  if (::lstat(path.c_str(), &st) != 0) return fail(errno_text("cannot inspect", path));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a directory", path.string()));
  if (st.st_uid != ::geteuid()) return fail(fmt::format("{} is not ours", path.string()));
  return {};
}

bool write_fully(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<RestoreTokenStore> RestoreTokenStore::from_environment() {
  if (auto state = absolute_env("XDG_STATE_HOME")) {
    return RestoreTokenStore(*state / "quorvane-rc-stub");
  }
  if (auto home = absolute_env("HOME")) {
    return RestoreTokenStore(*home / ".local" / "state" / "quorvane-rc-stub");
  }
  return std::nullopt;
}

std::optional<std::string> RestoreTokenStore::load() const {
  const std::filesystem::path path = file();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st = {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_size > static_cast<off_t>(kMaxTokenSize + 1)) {
    return std::nullopt;
  }
  std::string text(kMaxTokenSize + 2, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  if (text.ends_with('\n')) text.pop_back();
  if (!token_text(text)) return std::nullopt;
  return text;
}

Result<void> RestoreTokenStore::save(std::string_view token) const {
  if (!token_text(token)) return fail("the portal's restore token is not a token");
  // The state directory above ours is the user's to shape; only ours must be 0700.
  std::error_code ignored;
  std::filesystem::create_directories(directory_.parent_path(), ignored);
  if (auto dir = own_directory(directory_, 0700); !dir) return fail(std::move(dir).error());
  const std::filesystem::path path = file();
  const std::filesystem::path temporary = directory_ / fmt::format(".token.{}", ::getpid());
  (void)::unlink(temporary.c_str());
  UniqueFd fd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(errno_text("cannot create", temporary));
  std::string text(token);
  text += '\n';
  if (!write_fully(fd.get(), text) || ::fsync(fd.get()) != 0) {
    (void)::unlink(temporary.c_str());
    return fail(errno_text("cannot write", temporary));
  }
  // rename() replaces a link at the destination rather than writing through it.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    (void)::unlink(temporary.c_str());
    return fail(errno_text("cannot replace", path));
  }
  return {};
}

void RestoreTokenStore::forget() const { (void)::unlink(file().c_str()); }
