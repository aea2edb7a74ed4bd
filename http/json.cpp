/*
 * Turns a JSON value into compact text by walking it recursively. appendJson writes the
 * punctuation of objects and arrays itself, passes strings and member names through appendEscaped,
 * and leaves the remaining kinds to the library's dump. The calls append to one string that
 * jsonText owns, so the pieces land in document order.
 */
#include "http/json.h"

#include "http/text.h"

namespace reelkite {

namespace {

// Reads by character, not by byte, because U+2028 and U+2029 take three bytes each in UTF-8. With
// <, > and & escaped, no "</script>" can appear in the result.
void appendEscaped(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length;
    const auto c = decodeUtf8(text, i, length);
    if (!c) {
      out += "\\ufffd";
    } else if (*c == '"' || *c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(*c));
    } else if (*c == '<') {
      out += "\\u003c";
    } else if (*c == '>') {
      out += "\\u003e";
    } else if (*c == '&') {
      out += "\\u0026";
    } else if (*c == 0x2028) {
      out += "\\u2028";
    } else if (*c == 0x2029) {
      out += "\\u2029";
    } else if (*c < 0x20) {
      switch (*c) {
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(hexDigit(*c >> 4));
          out.push_back(hexDigit(*c));
      }
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  out.push_back('"');
}

void appendJson(std::string& out, const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string: appendEscaped(out, value.get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        appendEscaped(out, key);
        out.push_back(':');
        appendJson(out, member);
      }
      out.push_back('}');
      break;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        appendJson(out, item);
      }
      out.push_back(']');
      break;
    }
    default:
      // Numbers, booleans and null carry no text to escape.
      out += value.dump();
  }
}

}  // namespace

std::string jsonText(const nlohmann::ordered_json& value) {
  std::string out;
  appendJson(out, value);
  return out;
}

}  // namespace reelkite
