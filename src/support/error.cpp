#include "support/error.h"

std::string render_fatal(const Error& error) {
  std::string out = "Error: " + error.message + "\n";
  if (error.cause) {
    out += "\nCaused by:\n";
    for (const Error* cause = error.cause.get(); cause != nullptr; cause = cause->cause.get()) {
      out += "    " + cause->message + "\n";
    }
  }
  return out;
}
