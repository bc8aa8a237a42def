/*
 * Converts between an argument vector and the single string that starts a Windows process, and
 * screens arguments meant for batch files. windowsCommandLine writes the program name by one rule
 * and hands each argument to quoteWindowsArg, which follows another; splitWindowsCommandLine reads
 * the line back with the matching pair of rules. The batch checks are not part of that path: a
 * caller has to use isBatchFile and checkBatchArgs itself before building the line.
 */
#include "platform/windows_args.h"

#include "base/quote.h"
#include "base/strings.h"

namespace plr::platform {

std::string quoteWindowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  // Length of the backslash run not yet written. It is held back because the character after it
  // decides how many to write: one backslash before a quote becomes three, one before a letter
  // stays one.
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes in front of a quote escape each other; one more
      // escapes the quote itself.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // The closing quote must not be escaped by trailing backslashes.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

base::Result<std::string> windowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  if (program.find('"') != std::string_view::npos) {
    return base::failf("program name {} contains a double quote", base::quote(program));
  }
  if (program.find('\0') != std::string_view::npos) return base::fail("program name contains a NUL byte");
  std::string line;
  if (program.empty() || program.find_first_of(" \t") != std::string_view::npos) {
    line = "\"" + std::string(program) + "\"";
  } else {
    line = std::string(program);
  }
  for (const std::string& a : args) {
    if (a.find('\0') != std::string::npos) return base::failf("argument {} contains a NUL byte", base::quote(a));
    line += ' ';
    line += quoteWindowsArg(a);
  }
  return line;
}

std::vector<std::string> splitWindowsCommandLine(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };

  // The program name: up to the closing quote, or to the first blank.
  std::string program;
  bool quoted = false;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '"') {
      quoted = !quoted;
      ++i;
      continue;
    }
    if (!quoted && blank(c)) break;
    program += c;
    ++i;
  }
  // Only a wholly empty line gives no program name; one that starts with a blank gives an empty
  // name.
  if (line.empty()) return out;
  out.push_back(std::move(program));

  while (true) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool inQuotes = false;
    while (i < line.size()) {
      const char c = line[i];
      if (c == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') {
          ++n;
          ++i;
        }
        // Three backslashes and a quote give one backslash and a literal quote; two give one
        // backslash and a quote that toggles inQuotes.
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
          // An even count leaves the quote to the branch below.
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        // Inside quotes, a doubled quote is a literal one.
        if (inQuotes && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        inQuotes = !inQuotes;
        ++i;
        continue;
      }
      if (!inQuotes && blank(c)) break;
      arg += c;
      ++i;
    }
    // Also reached at the end of the line, so an unclosed quote still yields its argument.
    out.push_back(std::move(arg));
  }
  return out;
}

bool isBatchFile(std::string_view path) {
  const std::string lower = base::toLowerAscii(path);
  return lower.ends_with(".bat") || lower.ends_with(".cmd");
}

base::Status checkBatchArgs(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a.find_first_of("\"%!^&|<>()\r\n") != std::string::npos) {
      return base::failf("argument {} cannot be passed safely to a batch file", base::quote(a));
    }
  }
  return {};
}

}  // namespace plr::platform
