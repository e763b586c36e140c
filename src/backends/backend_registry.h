#pragma once
// Every backend this program has, one row each, in order of preference within a session kind.

#include <span>

#include "injector/backend.h"

std::span<const Backend> backend_rows();
