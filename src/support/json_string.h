#pragma once
#include <string>
#include <string_view>

/// Appends `text` as a JSON string: \" \\ \b \f \n \r \t, other controls as \u00xx (lower-case
/// hex), everything else (DEL and non-ASCII included) as itself.
void append_json_string(std::string& out, std::string_view text);
