#pragma once
// Errors are values: a message plus the error that caused it. Only main prints the chain.

#include <expected>
#include <memory>
#include <string>
#include <utility>

struct Error {
  std::string message;
  std::shared_ptr<const Error> cause{};  // `{}` keeps -Wextra quiet on Error{"msg"}

  /// Wraps this error as the cause of a new, outer error.
  [[nodiscard]] Error context(std::string outer) && {
    return Error{std::move(outer), std::make_shared<const Error>(std::move(*this))};
  }
  [[nodiscard]] Error context(std::string outer) const& {
    return Error(*this).context(std::move(outer));
  }
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

/// The fatal-error report: "Error: " and the message; then, when there are causes, a blank line,
/// "Caused by:" and each cause indented by four spaces. Every line ends with a newline.
std::string render_fatal(const Error& error);
