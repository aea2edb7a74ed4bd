/*
 * Parses the command line into one boolean setting, or into a text and an exit status when the
 * process has to end. parseOptions walks the arguments from left to right and returns at the first
 * bad one. fail joins the message with the usage text, and quoteValue makes a rejected value
 * readable inside that message. Nothing is printed here: the text travels back in the outcome for
 * the caller to write.
 */
#include "server/options.h"

#include <array>
#include <string_view>

#include "http/text.h"

namespace reelkite {

namespace {

constexpr std::string_view optionName = "no-browser";

std::string usage(const std::string& program) {
  return "Usage of " + program + ":\n  -" + std::string{optionName} + "\n    \t不自动打开浏览器\n";
}

// Matches these exact spellings and nothing else. "yes", "tRue" and an empty value give nullopt,
// so "-no-browser=" is reported as an error.
std::optional<bool> parseBool(std::string_view value) {
  constexpr std::array<std::string_view, 6> yes = {"1", "t", "T", "TRUE", "true", "True"};
  constexpr std::array<std::string_view, 6> no = {"0", "f", "F", "FALSE", "false", "False"};
  for (const auto word : yes)
    if (value == word) return true;
  for (const auto word : no)
    if (value == word) return false;
  return std::nullopt;
}

// Code points shown as they are inside a quoted value; the rest is escaped.
bool printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return false;
  if (c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F)) return false;
  if ((c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF) return false;
  if ((c >= 0xE000 && c <= 0xF8FF) || (c >= 0xFFF0 && c <= 0xFFFB) || c == 0xFFFE || c == 0xFFFF) return false;
  // Planes 15 and 16 are private use, so everything from here up is escaped.
  if (c >= 0xF0000) return false;
  return true;
}

optionsOutcome fail(const std::string& program, const std::string& message) {
  return {std::nullopt, 2, message + "\n" + usage(program)};
}

}  // namespace

std::string quoteValue(const std::string& value) {
  std::string out = "\"";
  for (std::size_t i = 0; i < value.size();) {
    std::size_t length;
    const auto c = decodeUtf8(value, i, length);
    const auto hexByte = [&](unsigned b) {
      out += "\\x";
      out.push_back(hexDigit(b >> 4));
      out.push_back(hexDigit(b));
    };
    if (!c) {
      // An invalid byte is escaped alone. Its length is 1, so decoding resumes at the very next
      // byte.
      hexByte(static_cast<unsigned char>(value[i]));
    } else if (*c == '"' || *c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(*c));
    } else if (printable(*c)) {
      out.append(value, i, length);
    } else {
      switch (*c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: {
          if (isAsciiControl(*c)) {
            hexByte(*c);
            break;
          }
          const int digits = *c > 0xFFFF ? 8 : 4;
          out += digits == 8 ? "\\U" : "\\u";
          for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(hexDigit(*c >> shift));
        }
      }
    }
    i += length;
  }
  out.push_back('"');
  return out;
}

optionsOutcome parseOptions(const std::vector<std::string>& args) {
  const std::string program = args.empty() ? std::string{} : args.front();
  options parsed;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A plain word or a lone "-" ends the options. What follows is neither parsed nor reported.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options and is dropped
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(program, "bad flag syntax: " + arg);
    }
    std::optional<std::string> value;
    // Splits at the first "=", so "--no-browser=false" gives the name "no-browser" and the value
    // "false".
    if (const std::size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name != optionName) {
      // Tested after the value is cut off, so "-help=x" prints the usage too.
      if (name == "h" || name == "help") return {std::nullopt, 0, usage(program)};
      return fail(program, "flag provided but not defined: -" + name);
    }
    // A bare option means true and never takes the next argument: "-no-browser false" sets it,
    // then stops at "false".
    if (!value) {
      parsed.NoBrowser = true;
      continue;
    }
    const auto flag = parseBool(*value);
    if (!flag) {
      return fail(program, "invalid boolean value " + quoteValue(*value) + " for -" + name + ": parse error");
    }
    // When the option is repeated, the last one wins.
    parsed.NoBrowser = *flag;
  }
  return {parsed, 0, {}};
}

}  // namespace reelkite
