#pragma once
// Every backend this program has, one row each, in order of preference within a session kind.

#include <span>

#include "injector/backend.h"

/// The rows, each row's process_setup run on the first call (the calling thread's: start-up's,
/// before the process has any connection to a desktop).
std::span<const Backend> backend_rows();
