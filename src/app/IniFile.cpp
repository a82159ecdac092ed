// INI reading (see IniFile.h).
#include "app/IniFile.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <string_view>

#include "paradox/format/CodePage.h"
#include "paradox/format/Format.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/platform/Paths.h"
#include "paradox/platform/Utf8.h"

namespace kalvon {
namespace {

// The length of the UTF-8 sequence at s[i], or 0 when it is not valid there.
// With `cut` a sequence that the end of s interrupts counts as valid (the
// line was cut short at the byte limit).
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i, bool cut) {
  const paradox::Utf8Sequence d = paradox::decodeUtf8(s, i);
  if (cut && d.fault == paradox::Utf8Fault::CutShort) return s.size() - i;
  return d.length;
}

bool IsUtf8(std::string_view s, bool cut) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = Utf8SequenceLength(s, i, cut);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The value as UTF-8, at most kIniValueMaxChars characters.
std::string DecodeValue(std::string_view raw, bool cut) {
  std::string out;
  std::size_t chars = 0;
  if (IsUtf8(raw, cut)) {
    for (std::size_t i = 0; i < raw.size() && chars < kIniValueMaxChars; ++chars) {
      const std::size_t n = Utf8SequenceLength(raw, i, cut);
      if (i + n > raw.size()) break;  // a sequence cut by the line limit
      out.append(raw.substr(i, n));
      i += n;
    }
    return out;
  }
  // Not UTF-8: code page 1250, one character a byte.
  return paradox::decodeText(raw.substr(0, kIniValueMaxChars), paradox::kCodePageHungarian);
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

class Scanner {
 public:
  Scanner(std::string_view section, std::string_view key) : section_(section), key_(key) {}

  // Feeds one line (without its line break); true when the key was found.
  bool Line(std::string_view line, bool cut) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = Trim(line);
    if (line.empty() || line.front() == ';') return false;
    if (line.front() == '[') {
      line.remove_prefix(1);
      const std::size_t close = line.find(']');
      inSection_ = EqualsIgnoringCase(Trim(line.substr(0, close)), section_);
      return false;
    }
    if (!inSection_) return false;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || !EqualsIgnoringCase(Trim(line.substr(0, eq)), key_))
      return false;
    std::string_view value = Trim(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    value_ = DecodeValue(value, cut);
    return true;
  }

  std::string value_;

 private:
  std::string_view section_, key_;
  bool inSection_ = false;
};

}  // namespace

std::string ReadIniString(const std::string& path, const std::string& section,
                          const std::string& key, const std::string& defaultValue) {
  // Through the engine's file system, which opens only a regular file (a
  // FIFO would block the window's start, a device be read without end).
  std::unique_ptr<paradox::ReadableFile> in;
  std::uint64_t size = 0;
  try {
    in = paradox::FileSystem::real().openRead(path);
    size = std::min<std::uint64_t>(in->size(), kIniMaxFileBytes);
  } catch (const std::exception&) {
    return defaultValue;
  }
  Scanner scanner(section, key);
  std::string line;
  bool cut = false;  // the current line went past kIniMaxLineBytes
  bool first = true;
  char buf[16 * 1024];
  auto finishLine = [&]() {
    std::string_view l = line;
    if (first && l.substr(0, 3) == "\xEF\xBB\xBF") l.remove_prefix(3);
    first = false;
    const bool found = scanner.Line(l, cut);
    line.clear();
    cut = false;
    return found;
  };
  for (std::uint64_t at = 0; at < size;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, size - at));
    try {
      in->readAt(at, buf, n);
    } catch (const std::exception&) {
      return defaultValue;  // cut short meanwhile, or unreadable
    }
    at += n;
    const std::string_view chunk(buf, n);
    std::size_t pos = 0;
    while (pos < chunk.size()) {
      const std::size_t nl = chunk.find('\n', pos);
      const std::size_t end = nl == std::string_view::npos ? chunk.size() : nl;
      const std::size_t room = kIniMaxLineBytes - line.size();
      if (end - pos > room) cut = true;
      line.append(chunk.substr(pos, std::min(end - pos, room)));
      if (nl == std::string_view::npos) break;
      if (finishLine()) return scanner.value_;
      pos = nl + 1;
    }
  }
  if (!line.empty() && finishLine()) return scanner.value_;
  return defaultValue;
}

std::string ReadDefaultDatabaseFolder(const std::string& appDir) {
  const char sep = paradox::kPathSeparator;  // '\\' on Windows
  return ReadIniString(appDir + sep + kIniFileName, kIniSection, kIniFolderKey,
                       appDir + sep + "Data");
}

}  // namespace kalvon
