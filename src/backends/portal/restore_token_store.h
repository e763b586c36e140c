#pragma once
// The portal's restore token: what lets a later start resume the user's grant without a dialog.
// Kept in one small file that only the user can read, in a directory only the user can enter.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

class RestoreTokenStore {
 public:
  /// $XDG_STATE_HOME/quorvane-rc-stub, else ~/.local/state/quorvane-rc-stub; nullopt when
  /// neither variable gives an absolute path.
  static std::optional<RestoreTokenStore> from_environment();
  explicit RestoreTokenStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

  /// The token kept, or nullopt when there is none or the file is not one we would have written
  /// (a link, not a regular file, too large, not text of a token).
  [[nodiscard]] std::optional<std::string> load() const;
  /// Replaces the kept token: written to a fresh file (mode 0600) and renamed over the old one,
  /// the directory made (mode 0700) when missing. A link in place of the directory or the file is
  /// refused, never followed.
  Result<void> save(std::string_view token) const;
  /// Forgets the kept token (a stale one, or a grant the user took back).
  void forget() const;

  [[nodiscard]] std::filesystem::path file() const { return directory_ / "portal-restore-token"; }

  /// Tokens are short: the portal hands out a UUID. Anything longer is not one.
  static constexpr std::size_t kMaxTokenSize = 512;

 private:
  std::filesystem::path directory_;
};
