// JSON text for the --json reports of the tool: strings quoted and escaped,
// so any name or path (blanks, quotes, control characters) stays one value.
#pragma once
#include <cstdio>
#include <string>

namespace orv {

inline std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

// A string, or null when it is empty.
inline std::string JsonStringOrNull(const std::string& text) { return text.empty() ? "null" : JsonString(text); }

inline const char* JsonBool(bool value) { return value ? "true" : "false"; }

}  // namespace orv
