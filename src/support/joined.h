#pragma once
// Names listed in a sentence: "a", "a and b", "a, b and c".

#include <span>
#include <string>

std::string joined_with_and(std::span<const std::string> names);
